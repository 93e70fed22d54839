/*
 * Compares the energies reported by parent steps. Each parent's result view that has a numeric
 * "energy" becomes an entry, with n_atoms defaulting to 0. Entries are sorted from lowest to
 * highest energy and each is reported relative to a reference energy, along with the spread and
 * the lowest step. The reference is the lowest energy unless the "reference" parameter names a
 * collected step. When no parent has an energy, a "no_energies" status is returned instead of an
 * error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tools/native/native_tools.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

// "{:.6}" of a float: six digits after the point; NaN and the infinities as words.
std::string six_digits(double v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.6f}", v);
}

}  // namespace

ToolOutcome run_energy_compare(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* ref_param = as_text(tool_inputs::param(ctx, inputs, "reference"));
  const std::string reference = ref_param ? *ref_param : "lowest";

  struct Entry {
    std::string step_id;
    double energy;
    uint64_t n_atoms;
  };
  std::vector<Entry> entries;
  for (const auto& [step_id, outputs] : tool_inputs::parent_outputs(ctx, inputs)) {
    const Json& view = result_view(*outputs);
    auto energy = as_number(member(view, "energy"));
    // A parent whose view has no numeric energy is skipped, so it affects neither the reference
    // nor the spread.
    if (!energy) continue;
    entries.push_back({std::string(step_id), *energy, as_u64(member(view, "n_atoms")).value_or(0)});
  }
  if (entries.empty())
    return tool_result(Json{{"analysis_type", "energy_compare"}, {"status", "no_energies"}},
                       {"No parent steps with energy values found"});

  // The sort is stable, so equal energies keep their parent order. For example, A=-3.2, B=-5.1 and
  // C=-5.1 sort to B, C, A, which gives lowest_step B and a spread of 1.9.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.energy < b.energy; });
  double ref = entries.front().energy;
  // A reference that names no collected step leaves ref at the lowest energy, so every relative_eV
  // is then zero or positive.
  if (reference != "lowest") {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.step_id == reference; });
    if (it != entries.end()) ref = it->energy;
  }
  const double spread = entries.back().energy - entries.front().energy;

  Json list = Json::array();
  for (const Entry& e : entries)
    list.push_back(Json{{"energy_eV", float_value(e.energy)},
                        {"n_atoms", e.n_atoms},
                        {"relative_eV", float_value(e.energy - ref)},
                        {"step_id", e.step_id}});
  Json outputs = {{"analysis_type", "energy_compare"},
                  {"entries", std::move(list)},
                  {"lowest_step", entries.front().step_id},
                  {"reference_energy_eV", float_value(ref)},
                  {"spread_eV", float_value(spread)},
                  {"status", "completed"}};
  return tool_result(std::move(outputs),
                     {fmt::format("Compared {} energies, spread={} eV", entries.size(), six_digits(spread))});
}

}  // namespace vemro
