#include <fmt/format.h>

#include <unordered_map>

#include "core/text.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

bool excluded_host(const std::string& e) { return e == "H" || e == "N" || e == "O" || e == "F" || e == "Cl"; }

// The most frequent element that is not H, N, O, F or Cl; when every site holds one of those,
// the most frequent of all; "" without sites. Ties go to the element whose first site comes first.
std::string auto_detect_host(const PymatgenStructure& s) {
  std::unordered_map<std::string, uint64_t> counts;
  std::vector<std::string> order;  // elements by their first site
  for (size_t i = 0; i < s.sites.size(); ++i) {
    const std::string& e = s.element_at(i);
    if (counts[e]++ == 0) order.push_back(e);
  }
  auto best_of = [&](bool candidates_only) -> const std::string* {
    const std::string* best = nullptr;
    uint64_t best_count = 0;
    for (const auto& e : order) {
      if (candidates_only && excluded_host(e)) continue;
      if (!best || counts[e] > best_count) best = &e, best_count = counts[e];
    }
    return best;
  };
  if (const std::string* e = best_of(true)) return *e;
  if (const std::string* e = best_of(false)) return *e;
  return "";
}

}  // namespace

ToolOutcome run_doping_gen(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* dopant_param = as_text(tool_inputs::param(ctx, inputs, "dopant"));
  const std::string dopant = dopant_param ? *dopant_param : "Fe";
  const std::string* target = as_text(tool_inputs::param(ctx, inputs, "target_element"));
  if (target && target->empty()) target = nullptr;
  const uint64_t count = as_u64(tool_inputs::param(ctx, inputs, "count")).value_or(1);

  auto parent = extract_parent_structure(ctx, inputs);
  if (!parent) return Err(parent_structure_error(ctx, std::move(parent).error()));
  PymatgenStructure structure = std::move(parent).value();
  const std::string host = target ? *target : auto_detect_host(structure);
  std::vector<size_t> indices;
  for (size_t i = 0; i < structure.sites.size(); ++i)
    if (structure.element_at(i) == host) indices.push_back(i);
  if (indices.empty()) {
    Json available = Json::object();
    for (const auto& [e, c] : structure.element_counts()) available[e] = c;
    const std::string shown = text::short_text(host);
    return Err(validation_error("NO_TARGET_ATOMS", fmt::format("No {} atoms found in structure for doping", shown),
                                {{"available", std::move(available)}, {"target", shown}}));
  }
  const size_t k = std::min<uint64_t>(count, indices.size());

  // One structure, as a value and as text, sized before it is changed: each doped site holds the
  // dopant twice (its species and label) in the value and in the text; the note and the log
  // line each hold the host and the dopant.
  PlannedOutputs plan;
  plan.sites_each = structure.sites.size();
  plan.each = structure_extent(structure).add(appended_site_extent(dopant), k);
  plan.texts = 1;
  plan.more.add(text_size({host, dopant}, 32), 2);
  if (auto e = check_planned_outputs(ctx, plan)) return Err(std::move(*e));

  for (size_t j = 0; j < k; ++j) structure.replace_element(indices[j], dopant);

  std::string label = fmt::format("Doped: {}x {}->{}", k, host, dopant);
  Json outputs = Json::object();
  outputs["note"] = label;
  outputs["structure"] = structure.to_value();
  outputs["structure_json"] = structure.to_json();
  return tool_result(std::move(outputs), {std::move(label)});
}

}  // namespace vemro
