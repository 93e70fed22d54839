#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "core/text.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

// One defect to make from the (optionally expanded) structure.
struct Plan {
  std::string label;
  enum class Change { Remove, Replace, Append } change;
  size_t index = 0;
  std::string element;  // Replace, Append
  Vec3 position{};      // Append
};

}  // namespace

ToolOutcome run_defect_gen(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* type_param = as_text(tool_inputs::param(ctx, inputs, "defect_type"));
  const std::string defect_type = type_param ? *type_param : "vacancy";
  const int64_t site_index = as_i64(tool_inputs::param(ctx, inputs, "site_index")).value_or(0);
  const std::string* substitute = as_text(tool_inputs::param(ctx, inputs, "substitute_element"));
  if (substitute && substitute->empty()) substitute = nullptr;
  const std::string* supercell = as_text(tool_inputs::param(ctx, inputs, "supercell"));

  auto parent = extract_parent_structure(ctx, inputs);
  if (!parent) return Err(parent_structure_error(ctx, std::move(parent).error()));
  PymatgenStructure structure = std::move(parent).value();

  bool expand = false;
  uint64_t na = 1, nb = 1, nc = 1;
  if (supercell) {
    auto nums = whole_numbers(split_white_space(*supercell));
    bool grows = false;
    for (uint64_t v : nums) grows = grows || v > 1;
    if (nums.size() >= 3 && grows) {
      expand = true;
      na = nums[0] ? nums[0] : 1, nb = nums[1] ? nums[1] : 1, nc = nums[2] ? nums[2] : 1;
    }
  }
  const uint64_t src_n = structure.sites.size();
  const std::optional<uint64_t> cells = checked_product({na, nb, nc});
  // Sites after the expansion (nothing: beyond 64 bits, which no plan fits).
  const std::optional<uint64_t> expanded = cells ? checked_product({src_n, *cells}) : std::nullopt;
  const Json size_details = {{"na", na}, {"nb", nb}, {"nc", nc}, {"original_atoms", src_n}};
  if (!expanded && src_n > 0) {
    PlannedOutputs beyond;
    beyond.sites_each.reset();
    return Err(*check_planned_outputs(ctx, beyond, size_details));
  }

  // What to make, decided on the source structure: the site at index i of the expansion is the
  // image of source site i % n, so elements and coordinates can be read before it is built.
  const uint64_t n = expanded.value_or(0);
  auto source_of = [&](uint64_t i) { return static_cast<size_t>(i % src_n); };
  auto element_of = [&](uint64_t i) { return structure.element_at(source_of(i)); };
  std::vector<Plan> plans;
  if (defect_type == "vacancy" && site_index == -1) {
    // The first site of each element comes from the first cell, which holds the source sites in order.
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < src_n; ++i)
      if (seen.insert(structure.element_at(i)).second)
        plans.push_back({fmt::format("Vacancy: {} site {}", structure.element_at(i), i), Plan::Change::Remove, i, {}, {}});
  } else if (defect_type == "vacancy") {
    if (site_index < 0 || static_cast<uint64_t>(site_index) >= n)
      return Err(validation_error("INVALID_SITE_INDEX",
                                  fmt::format("site_index {} out of range (0..{})", site_index, n),
                                  {{"n_sites", n}, {"site_index", site_index}}));
    const uint64_t i = static_cast<uint64_t>(site_index);
    plans.push_back({fmt::format("Vacancy: {} site {}", element_of(i), i), Plan::Change::Remove, i, {}, {}});
  } else if (defect_type == "substitution") {
    if (!substitute)
      return Err(validation_error("MISSING_SUBSTITUTE", "substitute_element required for substitution defect"));
    const uint64_t i = site_index < 0 ? 0 : static_cast<uint64_t>(site_index);
    if (i >= n) return Err(validation_error("INVALID_SITE_INDEX", fmt::format("site_index {} out of range", i)));
    plans.push_back({fmt::format("Substitution: {}\u2192{} at site {}", element_of(i), *substitute, i),
                     Plan::Change::Replace, i, *substitute, {}});
  } else if (defect_type == "interstitial") {
    const uint64_t i = site_index < 0 ? 0 : static_cast<uint64_t>(site_index);
    if (i >= n) return Err(validation_error("INVALID_SITE_INDEX", fmt::format("site_index {} out of range", i)));
    // The image's fractional coordinates, as make_supercell computes them.
    const Vec3& src = structure.sites[source_of(i)].abc;
    const uint64_t cell = i / src_n;
    const uint64_t ci = cell / (nb * nc), cj = cell / nc % nb, ck = cell % nc;
    const Vec3 abc = !expand ? src
                                : Vec3{(src[0] + static_cast<double>(ci)) / static_cast<double>(na),
                                       (src[1] + static_cast<double>(cj)) / static_cast<double>(nb),
                                       (src[2] + static_cast<double>(ck)) / static_cast<double>(nc)};
    std::string element = substitute ? *substitute : element_of(i);
    const Vec3 position = {std::fmod(abc[0] + 0.5, 1.0), std::fmod(abc[1] + 0.5, 1.0), std::fmod(abc[2] + 0.5, 1.0)};
    plans.push_back({fmt::format("Interstitial: {} near site {}", element, i), Plan::Change::Append, i,
                     std::move(element), position});
  } else {
    const std::string shown = text::short_text(defect_type);
    return Err(validation_error("UNKNOWN_DEFECT_TYPE", "Unknown defect type: " + shown, {{"defect_type", shown}}));
  }

  // The outputs are sized before the expansion and the defects are built: each structure with
  // the site its defect adds or changes (its element twice, as species and label), each label in
  // "labels", "label" and the logs, the new element also kept in the plan.
  PlannedOutputs plan;
  plan.count = plans.size();
  plan.sites_each = expanded;
  plan.each = structure_extent(structure, expand ? cells.value_or(UINT64_MAX) : 1, expand);
  plan.values = plans.size() == 1 ? 2 : 1;
  plan.texts = plans.size() == 1 ? 1 : 0;
  for (const Plan& p : plans) {
    plan.more.add(text_size({p.label}), plans.size() == 1 ? 3 : 2);
    if (p.change != Plan::Change::Remove) {
      plan.more.add(OutputSize{json_string_bytes(p.element.size()), 0});
      plan.each.add(appended_site_extent(p.element));
    }
  }
  if (auto e = check_planned_outputs(ctx, plan, size_details)) return Err(std::move(*e));

  if (expand) structure.make_supercell(na, nb, nc);
  // Each defect is made from a fresh copy and kept only as the value the outputs hold.
  Json structures = Json::array();
  std::string text;
  std::vector<std::string> labels;
  for (Plan& p : plans) {
    PymatgenStructure d = structure.clone();
    switch (p.change) {
      case Plan::Change::Remove: d.remove_site(p.index); break;
      case Plan::Change::Replace: d.replace_element(p.index, p.element); break;
      case Plan::Change::Append: d.append_site(p.element, p.position); break;
    }
    if (plans.size() == 1) text = d.to_json();
    structures.push_back(d.to_value());
    labels.push_back(std::move(p.label));
  }

  Json outputs = Json::object();
  outputs["count"] = static_cast<uint64_t>(labels.size());
  outputs["labels"] = labels;
  if (labels.size() == 1) {
    outputs["label"] = labels[0];
    outputs["structure"] = structures[0];
    outputs["structure_json"] = std::move(text);
  }
  outputs["structures"] = std::move(structures);
  return tool_result(std::move(outputs), std::move(labels));
}

}  // namespace vemro
