/*
 * Builds the supercell tool. It reads three scaling factors and the parent structure, then checks
 * that the repeated structure's outputs would fit the node's value bound. Only after that does it
 * repeat the cell and report the label, the atom counts before and after, and the structure as
 * JSON text and as a value. parse_scaling reads the factors from a "scaling" text or array,
 * falling back to separate na, nb and nc parameters. The sizing check must come before
 * make_supercell, so an oversized request fails before anything is built.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

struct Factors {
  uint64_t na, nb, nc;
};

// "scaling" as text (white space, then commas) or as an array, else "na", "nb", "nc".
// A factor of 0 becomes 1.
Factors parse_scaling(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  // Every return path below goes through this, so no factor is ever zero: 0 is read as 1.
  auto nonzero = [](uint64_t v) { return v == 0 ? uint64_t{1} : v; };
  const Json* scaling = tool_inputs::param(ctx, inputs, "scaling");
  if (const std::string* text = as_text(scaling)) {
    // White-space pieces come first, and pieces that are not whole numbers are dropped. For
    // example, "2, 1, 1" splits into "2,", "1," and "1", and only the last of these parses.
    auto nums = whole_numbers(split_white_space(*text));
    // With fewer than three numbers the same text is split again on commas. "2, 1, 1" then gives
    // the trimmed pieces 2, 1 and 1.
    if (nums.size() < 3) {
      std::vector<std::string_view> pieces;
      std::string_view rest = *text;
      while (true) {
        size_t comma = rest.find(',');
        pieces.push_back(text::trim(rest.substr(0, comma)));
        // At npos, substr takes the rest, so the last piece is pushed before the loop ends; an
        // empty text yields one empty piece.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      nums = whole_numbers(pieces);
    }
    // Only the first three numbers count. A text with fewer than three in either form falls
    // through to na, nb and nc rather than failing.
    if (nums.size() >= 3) return {nonzero(nums[0]), nonzero(nums[1]), nonzero(nums[2])};
  } else if (scaling && scaling->is_array() && scaling->size() >= 3) {
    // An element that is not a non-negative integer counts as 1, and elements past the third are
    // ignored.
    auto factor = [&](size_t k) { return nonzero(as_u64(&(*scaling)[k]).value_or(1)); };
    return {factor(0), factor(1), factor(2)};
  }
  // Each missing or non-integer factor takes its own default: 2, 2 and 1.
  return {nonzero(as_u64(tool_inputs::param(ctx, inputs, "na")).value_or(2)),
          nonzero(as_u64(tool_inputs::param(ctx, inputs, "nb")).value_or(2)),
          nonzero(as_u64(tool_inputs::param(ctx, inputs, "nc")).value_or(1))};
}

}  // namespace

ToolOutcome run_supercell_gen(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const Factors f = parse_scaling(ctx, inputs);
  auto parent = extract_parent_structure(ctx, inputs);
  if (!parent) return Err(parent_structure_error(ctx, std::move(parent).error()));
  PymatgenStructure structure = std::move(parent).value();
  const uint64_t before = structure.sites.size();
  // The supercell is sized before it is built: as a value and as text.
  const std::optional<uint64_t> cells = checked_product({f.na, f.nb, f.nc});
  PlannedOutputs plan;
  // Sites equal before times cells. If the cell count overflowed, the result is unknown (nullopt),
  // unless the parent has no sites, in which case any factors still give 0.
  plan.sites_each = cells ? checked_product({before, *cells}) : before == 0 ? std::optional<uint64_t>(0) : std::nullopt;
  // An overflowed cell count is passed as UINT64_MAX, the largest count the estimate can take.
  plan.each = structure_extent(structure, cells.value_or(UINT64_MAX), true);
  // One text copy (structure_json) besides the single value copy that values defaults to.
  plan.texts = 1;
  // The factors and parent size become the error's details. For example, "1000000 1000000 1000000"
  // on 5 sites plans 5e18 sites and fails here, without building anything.
  if (auto e = check_planned_outputs(ctx, plan, {{"na", f.na}, {"nb", f.nb}, {"nc", f.nc}, {"original_atoms", before}}))
    return Err(std::move(*e));

  structure.make_supercell(f.na, f.nb, f.nc);
  // The count is read back from the built structure, not taken from the plan.
  const uint64_t after = structure.sites.size();
  std::string label = fmt::format("Supercell {}\u00d7{}\u00d7{}", f.na, f.nb, f.nc);
  // Scaling 2×1×1 on a 5-site cell logs "Supercell 2×1×1: 5 → 10 atoms".
  std::string log = fmt::format("{}: {} \u2192 {} atoms", label, before, after);

  Json outputs = Json::object();
  outputs["label"] = std::move(label);
  outputs["original_atoms"] = before;
  outputs["structure_json"] = structure.to_json();
  outputs["structure"] = structure.to_value();
  outputs["supercell_atoms"] = after;
  return tool_result(std::move(outputs), {std::move(log)});
}

}  // namespace vemro
