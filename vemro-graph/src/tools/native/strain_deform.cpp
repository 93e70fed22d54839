#include <fmt/format.h>

#include <cmath>

#include "core/text.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

// The strain left finite every number of the lattice and coordinates that was finite before it
// (an overflow would be written as null). A lattice whose volume or lengths had passed the largest
// number already is carried as the other tools carry it, with null there. The angles of a lattice
// squashed flat are not looked at: that strain is finite.
bool kept_finite(const PymatgenStructure& before, const PymatgenStructure& after) {
  const Lattice was = lattice_params(before.lattice.matrix);
  const Lattice& is = after.lattice;
  auto lost = [](double a, double b) { return std::isfinite(a) && !std::isfinite(b); };
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      if (lost(was.matrix[i][j], is.matrix[i][j])) return false;
  if (lost(was.a, is.a) || lost(was.b, is.b) || lost(was.c, is.c) || lost(was.volume, is.volume)) return false;
  for (size_t k = 0; k < after.sites.size(); ++k) {
    const Vec3 xyz = frac_to_cart(was.matrix, before.sites[k].abc);
    for (size_t d = 0; d < 3; ++d)
      if (lost(xyz[d], after.sites[k].xyz[d])) return false;
  }
  return true;
}

}  // namespace

ToolOutcome run_strain_deform(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* type_param = as_text(tool_inputs::param(ctx, inputs, "strain_type"));
  const std::string strain_type = type_param ? *type_param : "uniaxial";
  const std::string* axis_param = as_text(tool_inputs::param(ctx, inputs, "axis"));
  const std::string axis = axis_param ? *axis_param : "c";
  const double magnitude = as_number(tool_inputs::param(ctx, inputs, "magnitude")).value_or(0.05);
  const uint64_t n_steps = as_u64(tool_inputs::param(ctx, inputs, "n_steps")).value_or(1);

  auto parent = extract_parent_structure(ctx, inputs);
  if (!parent) return Err(parent_structure_error(ctx, std::move(parent).error()));
  const PymatgenStructure structure = std::move(parent).value();

  enum class Kind { Uniaxial, Biaxial, Hydrostatic, Shear };
  Kind kind;
  if (strain_type == "uniaxial") kind = Kind::Uniaxial;
  else if (strain_type == "biaxial") kind = Kind::Biaxial;
  else if (strain_type == "hydrostatic") kind = Kind::Hydrostatic;
  else if (strain_type == "shear") kind = Kind::Shear;
  else {
    const std::string shown = text::short_text(strain_type);
    return Err(validation_error("UNKNOWN_STRAIN_TYPE", "Unknown strain type: " + shown, {{"strain_type", shown}}));
  }

  // The series is sized before any strain is computed: each structure a value (the one of a
  // single strain three times), each label with the axis text in it, as long as the largest
  // strain's percentage is written.
  const uint64_t count = n_steps > 1 ? n_steps : 1;
  PlannedOutputs plan;
  plan.count = count;
  plan.sites_each = structure.sites.size();
  plan.each = structure_extent(structure);
  plan.values = count == 1 ? 3 : 1;
  const size_t percent = fmt::formatted_size("{:+.1f}%", -100 * std::fabs(magnitude));
  plan.more.add(text_size({strain_type, axis}, 2 + percent), count);
  if (auto e = check_planned_outputs(ctx, plan, {{"n_steps", n_steps}})) return Err(std::move(*e));

  std::vector<double> strains;
  if (n_steps > 1) {
    const double m = std::fabs(magnitude);
    const double last = static_cast<double>(n_steps - 1);
    for (uint64_t i = 0; i < n_steps; ++i) strains.push_back(static_cast<double>(i) / last * (2.0 * m) - m);
  } else {
    strains.push_back(magnitude);
  }

  // A huge magnitude gives strains (or percentages for the labels) that are not finite numbers,
  // and a large one lattices that are not: refused, rather than answered with "nan" labels and
  // null lattices.
  auto not_finite = [&](std::string what) {
    return validation_error("INVALID_MAGNITUDE",
                            fmt::format("A magnitude of {} gives {} that is not finite", magnitude, what),
                            {{"magnitude", magnitude}, {"n_steps", n_steps}});
  };
  for (double s : strains)
    if (!std::isfinite(s) || !std::isfinite(100 * s)) return Err(not_finite("a strain"));

  const size_t k = axis == "a" ? 0 : axis == "b" ? 1 : 2;
  Json structures = Json::array();
  std::vector<std::string> labels;
  for (double s : strains) {
    Mat3 f = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    switch (kind) {
      case Kind::Uniaxial: f[k][k] = 1 + s; break;
      case Kind::Biaxial: f[0][0] = f[1][1] = 1 + s; break;
      case Kind::Hydrostatic: f[0][0] = f[1][1] = f[2][2] = 1 + s; break;
      case Kind::Shear: f[0][1] = s; break;
    }
    PymatgenStructure strained = structure.clone();
    strained.apply_deformation(f);
    if (!kept_finite(structure, strained)) return Err(not_finite(fmt::format("a strained structure (strain {})", s)));
    labels.push_back(fmt::format("{} {} {:+.1f}%", strain_type, axis, 100 * s));
    structures.push_back(strained.to_value());
  }

  std::string log = fmt::format("Applied {} strain: {} structures generated", strain_type, strains.size());
  Json outputs = Json::object();
  outputs["count"] = static_cast<uint64_t>(strains.size());
  outputs["labels"] = std::move(labels);
  if (strains.size() == 1) {
    outputs["structure"] = structures[0];
    outputs["structure_json"] = structures[0];
  }
  outputs["structures"] = std::move(structures);
  return tool_result(std::move(outputs), {std::move(log)});
}

}  // namespace vemro
