// The structure argument of db_save_structure read into a structure row, from a value or from its
// JSON text. The text is read in one pass, in document order, while the checks keep the order of
// the value's: the lattice before the sites, a site's species before its coordinates. Each
// site's number and coordinates go into the blobs at once, so a structure of a million sites
// takes its text and its blobs, nothing per site besides.
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <optional>

#include "core/large_pages.hpp"
#include "core/text.hpp"
#include "db/util_elements.hpp"
#include "db/util_structure.hpp"

namespace vemro::db {

namespace {

using Error = std::string;

// Little-endian bytes appended to a blob (a copy where the machine is little-endian itself).
template <class T>
void put(uint8_t* out, T v) {
  using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  Bits u = 0;
  std::memcpy(&u, &v, sizeof u);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &u, sizeof u);
  } else {
    for (size_t i = 0; i < sizeof u; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

double triple_product(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The lattice of nine matrix values: periodic, with its volume. A cell so large that its volume
// is no finite number cannot be stored as ASE stores it, nor read back.
std::optional<Error> set_lattice(StructureRow& row, const std::array<double, 9>& cell) {
  row.cell = cell;
  row.pbc = 7;
  row.volume = std::fabs(triple_product(cell));
  if (!std::isfinite(row.volume)) return Error("lattice.matrix too large: the volume of the cell is not a finite number");
  return std::nullopt;
}

// The sites taken so far go into the row's blobs a few thousand at a time (one append each, not
// one per value); flush() puts the last ones in.
class SiteWriter {
 public:
  explicit SiteWriter(StructureRow& row) : row_(row) {}
  void add(int z, const double* xyz) {
    if (count_ == kSites) flush();
    put<int32_t>(numbers_ + 4 * count_, z);
    for (int k = 0; k < 3; ++k) put<double>(positions_ + 24 * count_ + 8 * k, xyz[k]);
    ++count_;
    ++row_.counts[static_cast<size_t>(z)];
    ++row_.natoms;
  }
  void flush() {
    row_.numbers.insert(row_.numbers.end(), numbers_, numbers_ + 4 * count_);
    row_.positions.insert(row_.positions.end(), positions_, positions_ + 24 * count_);
    count_ = 0;
  }

 private:
  static constexpr size_t kSites = 2048;
  StructureRow& row_;
  size_t count_ = 0;
  uint8_t numbers_[4 * kSites];
  uint8_t positions_[24 * kSites];
};

// Room for `bytes` in a blob, in large pages where the system grants them: a million sites'
// blobs then cost a few dozen page faults instead of thousands.
void reserve_blob(sqlite::Blob& b, size_t bytes) {
  b.reserve(bytes);
  advise_large_pages(b.data(), b.capacity());
}

// A site's parts as they were found, judged in the order of the checks once the site is read.
struct SiteParts {
  enum class Species { Missing, NoElement, Element } species = Species::Missing;
  // Where it lies in the structure's text or value, or in `decoded` (a text with escapes): an
  // element of many megabytes is refused without a copy.
  std::string_view element;
  std::string decoded;
  enum class Xyz { Missing, NotNumbers, Numbers } xyz = Xyz::Missing;
  size_t count = 0;
  double values[3] = {0, 0, 0};
};

std::optional<Error> take_site(SiteWriter& row, const SiteParts& p) {
  if (p.species == SiteParts::Species::Missing) return Error("site missing species");
  if (p.species == SiteParts::Species::NoElement) return Error("species missing element");
  const int z = atomic_number(p.element);
  if (z < 0) return "unknown element: " + text::short_text(p.element);
  if (p.xyz == SiteParts::Xyz::Missing) return Error("site missing xyz");
  if (p.xyz == SiteParts::Xyz::NotNumbers) return Error("xyz value not f64");
  // A site of another length would shift every later site in the positions blob.
  if (p.count != 3) return Error("site xyz must have 3 values");
  row.add(z, p.values);
  return std::nullopt;
}

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------- from text

// Where the text cannot say what a value holds without reading it, it is skipped whole.
void skip(JsonReader& r) { r.skip_value(); }

bool next_is(JsonReader& r, JsonReader::Kind kind) { return r.peek_kind() == kind; }

// The matrix member: its values in order, or the first error.
std::optional<Error> read_matrix(JsonReader& r, std::array<double, 9>& cell) {
  if (!next_is(r, JsonReader::Kind::Array)) {
    skip(r);
    return Error("missing lattice.matrix");
  }
  std::optional<Error> error;
  size_t n = 0;
  r.begin_array("a sequence");
  while (r.next_element()) {
    if (error) {
      skip(r);
      continue;
    }
    if (!next_is(r, JsonReader::Kind::Array)) {
      error = "lattice.matrix row not array";
      skip(r);
      continue;
    }
    r.begin_array("a sequence");
    while (r.next_element()) {
      if (error) {
        skip(r);
      } else if (!next_is(r, JsonReader::Kind::Number)) {
        error = "lattice value not f64";
        skip(r);
      } else {
        const double v = r.read_f64();
        if (n < 9) cell[n] = v;
        ++n;
      }
    }
  }
  if (!error && n != 9) error = "lattice.matrix must be 3x3";
  return error;
}

// The lattice member: nothing for null, else the matrix's outcome (its last "matrix" counts).
std::optional<Error> read_lattice(JsonReader& r, StructureRow& row) {
  row.cell = {};
  row.pbc = 0;
  row.volume = 0;
  if (r.take_null()) return std::nullopt;
  if (!next_is(r, JsonReader::Kind::Object)) {
    skip(r);
    return Error("missing lattice.matrix");
  }
  std::optional<std::optional<Error>> matrix;  // the last "matrix" member's outcome
  std::array<double, 9> cell{};
  r.begin_object("a map");
  std::string key;
  while (r.next_key(key)) {
    if (key == "matrix")
      matrix = read_matrix(r, cell);
    else
      skip(r);
  }
  if (!matrix) return Error("missing lattice.matrix");
  if (*matrix) return *matrix;
  return set_lattice(row, cell);
}

// The first entry of a species list: whether it is an object with a text "element" (the last
// one counts).
void read_species(JsonReader& r, SiteParts& p) {
  p.element = {};
  if (!next_is(r, JsonReader::Kind::Array)) {
    p.species = SiteParts::Species::Missing;
    skip(r);
    return;
  }
  p.species = SiteParts::Species::NoElement;
  r.begin_array("a sequence");
  bool first = true;
  while (r.next_element()) {
    if (!first || !next_is(r, JsonReader::Kind::Object)) {
      first = false;
      skip(r);
      continue;
    }
    first = false;
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      if (key != "element") {
        skip(r);
      } else if (next_is(r, JsonReader::Kind::String)) {
        p.element = r.read_string_view(p.decoded);
        p.species = SiteParts::Species::Element;
      } else {
        p.species = SiteParts::Species::NoElement;
        skip(r);
      }
    }
  }
}

void read_xyz(JsonReader& r, SiteParts& p) {
  p.count = 0;
  if (!next_is(r, JsonReader::Kind::Array)) {
    p.xyz = SiteParts::Xyz::Missing;
    skip(r);
    return;
  }
  p.xyz = SiteParts::Xyz::Numbers;
  r.begin_array("a sequence");
  while (r.next_element()) {
    if (p.xyz == SiteParts::Xyz::NotNumbers || !next_is(r, JsonReader::Kind::Number)) {
      p.xyz = SiteParts::Xyz::NotNumbers;
      skip(r);
      continue;
    }
    const double v = r.read_f64();
    if (p.count < 3) p.values[p.count] = v;
    ++p.count;
  }
}

// The sites member: every site taken in order until the first that fails.
std::optional<Error> read_sites(JsonReader& r, StructureRow& row, size_t text_left) {
  row.numbers.clear();
  row.positions.clear();
  row.counts = {};
  row.natoms = 0;
  if (!next_is(r, JsonReader::Kind::Array)) {
    skip(r);
    return Error("missing sites array");
  }
  // No site is written in fewer than 40 bytes ({"species":[{"element":""}],"xyz":[0,0,0]}): room for
  // as many is asked for at once (address space; memory is taken as the blobs fill).
  const size_t most = text_left / 40 + 1;
  reserve_blob(row.numbers, 4 * most);
  reserve_blob(row.positions, 24 * most);
  std::optional<Error> error;
  SiteParts p;
  SiteWriter sites(row);
  r.begin_array("a sequence");
  while (r.next_element()) {
    if (error || !next_is(r, JsonReader::Kind::Object)) {
      if (!error) error = "site missing species";
      skip(r);
      continue;
    }
    p.species = SiteParts::Species::Missing;
    p.xyz = SiteParts::Xyz::Missing;
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      if (key == "species")
        read_species(r, p);
      else if (key == "xyz")
        read_xyz(r, p);
      else
        skip(r);
    }
    error = take_site(sites, p);
  }
  sites.flush();
  return error;
}

}  // namespace

Result<StructureRow, std::string> structure_row_from_text(std::string_view text) {
  StructureRow row;
  try {
    JsonReader r(text, false);
    if (!next_is(r, JsonReader::Kind::Object)) return Err(std::string("missing sites array"));
    // Each member's outcome; a member given twice counts with its last value.
    std::optional<Error> lattice_error;
    std::optional<std::optional<Error>> sites;
    StructureRow lattice_row;
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      if (key == "lattice")
        lattice_error = read_lattice(r, lattice_row);
      else if (key == "sites")
        sites = read_sites(r, row, text.size() - r.offset());
      else
        skip(r);
    }
    if (lattice_error) return Err(std::move(*lattice_error));
    if (!sites) return Err(std::string("missing sites array"));
    if (*sites) return Err(std::move(**sites));
    row.cell = lattice_row.cell;
    row.pbc = lattice_row.pbc;
    row.volume = lattice_row.volume;
    return row;
  } catch (const JsonErrorException& e) {
    // Only a text that is not the one well-formed value it was said to be.
    return Err("structure: " + e.error.to_string());
  }
}

// ---------------------------------------------------------------- from a value

Result<StructureRow, std::string> structure_row_from_value(const Json& structure) {
  StructureRow row;
  const Json* lattice = member(structure, "lattice");
  if (lattice && !lattice->is_null()) {
    const Json* matrix = member(*lattice, "matrix");
    if (!matrix || !matrix->is_array()) return Err(std::string("missing lattice.matrix"));
    std::array<double, 9> cell{};
    size_t n = 0;
    for (const Json& r : *matrix) {
      if (!r.is_array()) return Err(std::string("lattice.matrix row not array"));
      for (const Json& v : r) {
        if (!v.is_number()) return Err(std::string("lattice value not f64"));
        if (n < 9) cell[n] = v.get<double>();
        ++n;
      }
    }
    if (n != 9) return Err(std::string("lattice.matrix must be 3x3"));
    if (auto e = set_lattice(row, cell)) return Err(std::move(*e));
  }
  const Json* sites = member(structure, "sites");
  if (!sites || !sites->is_array()) return Err(std::string("missing sites array"));
  reserve_blob(row.numbers, 4 * sites->size());
  reserve_blob(row.positions, 24 * sites->size());
  SiteParts p;
  SiteWriter writer(row);
  for (const Json& site : *sites) {
    p.species = SiteParts::Species::Missing;
    p.xyz = SiteParts::Xyz::Missing;
    p.count = 0;
    if (const Json* species = member(site, "species"); species && species->is_array()) {
      p.species = SiteParts::Species::NoElement;
      const Json* element = species->empty() ? nullptr : member((*species)[0], "element");
      if (element && element->is_string()) {
        p.species = SiteParts::Species::Element;
        p.element = element->get_ref<const std::string&>();
      }
    }
    if (const Json* xyz = member(site, "xyz"); xyz && xyz->is_array()) {
      p.xyz = SiteParts::Xyz::Numbers;
      for (const Json& v : *xyz) {
        if (!v.is_number()) {
          p.xyz = SiteParts::Xyz::NotNumbers;
          break;
        }
        if (p.count < 3) p.values[p.count] = v.get<double>();
        ++p.count;
      }
    }
    if (auto e = take_site(writer, p)) return Err(std::move(*e));
  }
  writer.flush();
  return row;
}

}  // namespace vemro::db
