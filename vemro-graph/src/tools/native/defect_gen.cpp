#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

struct Defect {
  std::string label;
  PymatgenStructure structure;
};

Json structure_list(const std::vector<Defect>& defects) {
  Json out = Json::array();
  for (const auto& d : defects) out.push_back(d.structure.to_value());
  return out;
}

}  // namespace

ToolOutcome run_defect_gen(const ToolExecutionContext&, const Json& inputs) {
  using namespace native;
  const std::string* type_param = as_text(tool_inputs::param(inputs, "defect_type"));
  const std::string defect_type = type_param ? *type_param : "vacancy";
  const int64_t site_index = as_i64(tool_inputs::param(inputs, "site_index")).value_or(0);
  const std::string* substitute = as_text(tool_inputs::param(inputs, "substitute_element"));
  if (substitute && substitute->empty()) substitute = nullptr;
  const std::string* supercell = as_text(tool_inputs::param(inputs, "supercell"));

  auto parent = extract_parent_structure(inputs);
  if (!parent) return Err(validation_error("NO_STRUCTURE", std::move(parent).error()));
  PymatgenStructure structure = std::move(parent).value();

  if (supercell) {
    auto nums = whole_numbers(split_white_space(*supercell));
    bool grows = false;
    for (uint64_t v : nums) grows = grows || v > 1;
    if (nums.size() >= 3 && grows) {
      const uint64_t na = nums[0] ? nums[0] : 1, nb = nums[1] ? nums[1] : 1, nc = nums[2] ? nums[2] : 1;
      if (auto e = check_site_limit(checked_product({structure.sites.size(), na, nb, nc}),
                                    {{"na", na}, {"nb", nb}, {"nc", nc}, {"original_atoms", structure.sites.size()}}))
        return Err(std::move(*e));
      structure.make_supercell(na, nb, nc);
    }
  }

  const uint64_t n = structure.sites.size();
  // Sites in all of the structures about to be made, refused beyond the limit.
  auto check_total = [&](uint64_t count, uint64_t sites_each) {
    return check_site_limit(checked_product({count, sites_each}), {{"structures", count}, {"sites_each", sites_each}});
  };
  std::vector<Defect> defects;

  if (defect_type == "vacancy" && site_index == -1) {
    std::unordered_set<std::string> seen;
    std::vector<size_t> firsts;
    for (size_t i = 0; i < n; ++i)
      if (seen.insert(structure.element_at(i)).second) firsts.push_back(i);
    if (auto e = check_total(firsts.size(), n - 1)) return Err(std::move(*e));
    for (size_t i : firsts) {
      Defect d{fmt::format("Vacancy: {} site {}", structure.element_at(i), i), structure.clone()};
      d.structure.remove_site(i);
      defects.push_back(std::move(d));
    }
  } else if (defect_type == "vacancy") {
    if (site_index < 0 || static_cast<uint64_t>(site_index) >= n)
      return Err(validation_error("INVALID_SITE_INDEX",
                                  fmt::format("site_index {} out of range (0..{})", site_index, n),
                                  {{"n_sites", n}, {"site_index", site_index}}));
    const size_t i = static_cast<size_t>(site_index);
    if (auto e = check_total(1, n - 1)) return Err(std::move(*e));
    Defect d{fmt::format("Vacancy: {} site {}", structure.element_at(i), i), structure.clone()};
    d.structure.remove_site(i);
    defects.push_back(std::move(d));
  } else if (defect_type == "substitution") {
    if (!substitute)
      return Err(validation_error("MISSING_SUBSTITUTE", "substitute_element required for substitution defect"));
    const uint64_t i = site_index < 0 ? 0 : static_cast<uint64_t>(site_index);
    if (i >= n) return Err(validation_error("INVALID_SITE_INDEX", fmt::format("site_index {} out of range", i)));
    if (auto e = check_total(1, n)) return Err(std::move(*e));
    Defect d{fmt::format("Substitution: {}\u2192{} at site {}", structure.element_at(i), *substitute, i),
             structure.clone()};
    d.structure.replace_element(i, *substitute);
    defects.push_back(std::move(d));
  } else if (defect_type == "interstitial") {
    const uint64_t i = site_index < 0 ? 0 : static_cast<uint64_t>(site_index);
    if (i >= n) return Err(validation_error("INVALID_SITE_INDEX", fmt::format("site_index {} out of range", i)));
    if (auto e = check_total(1, n + 1)) return Err(std::move(*e));
    const std::string element = substitute ? *substitute : structure.element_at(i);
    const Vec3& abc = structure.sites[i].abc;
    const Vec3 position = {std::fmod(abc[0] + 0.5, 1.0), std::fmod(abc[1] + 0.5, 1.0), std::fmod(abc[2] + 0.5, 1.0)};
    Defect d{fmt::format("Interstitial: {} near site {}", element, i), structure.clone()};
    d.structure.append_site(element, position);
    defects.push_back(std::move(d));
  } else {
    return Err(validation_error("UNKNOWN_DEFECT_TYPE", "Unknown defect type: " + defect_type,
                                {{"defect_type", defect_type}}));
  }

  std::vector<std::string> labels;
  for (const auto& d : defects) labels.push_back(d.label);
  Json outputs = Json::object();
  outputs["count"] = static_cast<uint64_t>(defects.size());
  outputs["labels"] = labels;
  outputs["structures"] = structure_list(defects);
  if (defects.size() == 1) {
    outputs["label"] = defects[0].label;
    outputs["structure"] = outputs["structures"][0];
    outputs["structure_json"] = defects[0].structure.to_json();
  }
  return tool_result(std::move(outputs), std::move(labels));
}

}  // namespace vemro
