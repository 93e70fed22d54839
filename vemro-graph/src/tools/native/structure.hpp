// One periodic crystal structure in the pymatgen dictionary layout, as the native structure
// tools read, change and write it, with the operations the tools build on.
//
// Fractional coordinates are the authority for a site's position: Cartesian coordinates and
// the lattice parameters are carried as read, and recomputed whenever the record is written.
// The arithmetic is written out with a fixed summation order (and this folder is compiled
// without floating-point contraction) so that results are the same bits on every build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vemro {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;  // rows

struct Species {
  std::string element;
  double occu = 1.0;
  std::optional<double> oxidation_state;
};

struct Site {
  std::vector<Species> species;
  Vec3 abc{};
  Vec3 xyz{};
  std::string label;
  Json properties;  // any value, null included
};

struct Lattice {
  Mat3 matrix{};  // rows: the lattice vectors a, b, c in Cartesian coordinates
  std::array<bool, 3> pbc{true, true, true};
  double a = 0, b = 0, c = 0;
  double alpha = 0, beta = 0, gamma = 0;  // degrees
  double volume = 0;
};

// Conversion from radians to degrees used for the lattice angles.
inline constexpr double kDegreesPerRadian = 57.29577951308232;

// Why a structure could not be read.
struct StructureReadError {
  std::string message;     // "Failed to parse structure: ..." or "Failed to parse structure JSON: ..."
  bool too_large = false;  // what was read passed the bound on memory the read was given
};

struct PymatgenStructure {
  std::string module = "pymatgen.core.structure";  // "@module"
  std::string class_name = "Structure";            // "@class"
  Lattice lattice;
  std::vector<Site> sites;
  double charge = 0.0;
  Json properties;  // any value, null included

  // Reading: "Failed to parse structure: {}" (a value) or "Failed to parse structure JSON: {}"
  // with the position (text).
  static Result<PymatgenStructure, std::string> from_value(const Json& value);
  static Result<PymatgenStructure, std::string> from_json(std::string_view text);
  // The same within a bound on the memory of the record read (its sites and species, their
  // texts and properties): a short text of many small members stops at the bound, unbuilt.
  static Result<PymatgenStructure, StructureReadError> read_value(const Json& value, size_t max_bytes);
  static Result<PymatgenStructure, StructureReadError> read_text(std::string_view text, size_t max_bytes);

  // Writing: keys in ascending byte order, lattice parameters and Cartesian coordinates
  // computed, non-finite numbers as null. to_json is the compact text of to_value.
  Json to_value() const;
  std::string to_json() const;
  PymatgenStructure clone() const { return *this; }

  // Operations (in place; out-of-range indices are ignored where stated).
  void append_site(std::string_view element, const Vec3& abc);
  void remove_site(size_t index);                               // nothing when out of range
  void replace_element(size_t index, std::string_view element);  // nothing when out of range
  // Element of each site (its first species; "" for a site without species), counted.
  std::map<std::string, uint64_t> element_counts() const;
  // Element of site `index` (its first species, or "" when it has none). index < sites.size().
  const std::string& element_at(size_t index) const;
  // Replaces lattice and sites by the na x nb x nc supercell (images ordered i, j, k, site).
  // The charge is scaled with the number of cells so that the supercell's charge is right.
  void make_supercell(uint64_t na, uint64_t nb, uint64_t nc);
  // Matrix becomes F x M; fractional coordinates stay, Cartesian ones follow.
  void apply_deformation(const Mat3& f);
  void recompute_lattice_params();
};

// What a structure takes as a tool's output, before it is built: its value as to_value builds
// it, in json_extent's count (exact), and the length of its text as to_json writes it (at most:
// every coordinate counted at the longest text a number has). The structure is counted as its
// supercell of `cells` cells would be: each site `cells` times, and with `images` (the sites as
// make_supercell makes them) "orig_unit_cell_idx" in each object of properties. Sums that pass
// SIZE_MAX stay there.
struct StructureExtent {
  size_t value_bytes = 0;
  size_t text_bytes = 0;
  // The text written in turn as a JSON string (as the record and the reply write a structure
  // given as text): quotes and backslashes escaped, its own quotes counted.
  size_t quoted_bytes = 0;
  // Adds `part` (the sites a tool adds or changes) `copies` times.
  StructureExtent& add(const StructureExtent& part, uint64_t copies = 1);
};
StructureExtent structure_extent(const PymatgenStructure& s, uint64_t cells = 1, bool images = false);
// The same for one more site as append_site makes it, or as replace_element leaves a site (its
// coordinates and properties counted with the structure's). `quoted_bytes` holds no quotes of its own.
StructureExtent appended_site_extent(std::string_view element);

// Cartesian coordinates of fractional coordinates abc: abc[0] row0 + abc[1] row1 + abc[2] row2.
Vec3 frac_to_cart(const Mat3& m, const Vec3& abc);
// Lattice parameters of a matrix (the matrix itself copied into the result).
Lattice lattice_params(const Mat3& m);

struct ToolExecutionContext;

// The structure a tool works on: the first parent (by ascending step id) whose outputs carry a
// structure, else params "structure_json", read where the inputs or the run keep it. The first
// candidate found decides; it is read within ctx.max_value_bytes of memory.
Result<PymatgenStructure, StructureReadError> extract_parent_structure(const ToolExecutionContext& ctx,
                                                                       const Json& inputs);

// The record's reader (object and array forms) and its writer (the text of to_value).
template <>
struct JsonCodec<PymatgenStructure> {
  static void read(JsonReader& r, PymatgenStructure& out);
  static void write(JsonWriter& w, const PymatgenStructure& v);
};

}  // namespace vemro
