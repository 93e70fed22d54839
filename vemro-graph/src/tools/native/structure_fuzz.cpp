// The structure reader on arbitrary text: it never crashes, and whatever it accepts is written
// the same way by the text writer and the value writer and survives the tools' operations.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/native/structure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vemro::PymatgenStructure::from_json(text);
  if (!r.ok()) return 0;
  vemro::PymatgenStructure s = std::move(r).value();
  if (s.to_json() != vemro::to_json_text(s.to_value())) std::abort();
  (void)s.element_counts();
  if (!s.sites.empty()) {
    (void)s.element_at(0);
    s.replace_element(0, "X");
    s.remove_site(s.sites.size() - 1);
  }
  if (s.sites.size() < 64) s.make_supercell(2, 1, 2);
  s.apply_deformation({{{1, 0.1, 0}, {0, 1, 0}, {0, 0, 1.05}}});
  s.append_site("H", {0.5, 0.5, 0.5});
  (void)s.to_json();
  return 0;
}
