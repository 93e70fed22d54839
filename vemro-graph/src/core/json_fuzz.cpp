// Fuzz target: the JSON reader and writer. Any input must either fail cleanly or read back,
// write, and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vemro::parse_json(text);
  if (v.ok()) {
    std::string out = vemro::to_json_text(v.value());
    auto again = vemro::parse_json(out);
    if (!again.ok() || !vemro::json_equal(again.value(), v.value())) std::abort();
    (void)vemro::to_json_text(v.value(), true);
  }
  (void)vemro::from_json_text<vemro::StructuredError>(text);
  return 0;
}
