/*
 * Reads and writes pymatgen-style structure JSON (lattice, sites, species) through the
 * JsonReader/JsonWriter codec, and edits structures by appending, removing or replacing sites,
 * building supercells and applying deformations. Lattice lengths, angles and volume, and each
 * site's Cartesian xyz, are derived from the matrix and the fractional abc whenever a structure is
 * written as text or value, so the stored copies of those fields never reach the output.
 * structure_extent and appended_site_extent estimate, before anything is built, the bytes a
 * structure's value, text and quoted text can take. extract_parent_structure takes the first
 * structure found in parent outputs, then in params.
 */
#include "tools/native/structure.hpp"

#include <algorithm>
#include <cmath>

#include "core/json_escape.hpp"
#include "tools/tool.hpp"

namespace vemro {

namespace {

// ---------------------------------------------------------------- reading

constexpr std::string_view kF64 = "f64";
// Descriptions of the expected value, handed to the reader for its error messages.
constexpr std::string_view kString = "a string";
constexpr std::string_view kArray3 = "an array of length 3";

// A fixed array of three values: fewer is "invalid length", more is "trailing characters".
template <class F>
void read_three(JsonReader& r, F&& read_one) {
  r.begin_array(kArray3);
  for (size_t i = 0; i < 3; ++i) {
    // i is the number read so far, so [1,2] fails with "invalid length 2, expected an array of
    // length 3".
    if (!r.next_element())
      r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kArray3));
    read_one(i);
  }
  // A fourth element is reported at its own position, not at the start of the array.
  if (r.next_element()) r.fail_at_next("trailing characters");
}

Vec3 read_vec3(JsonReader& r) {
  Vec3 v{};
  read_three(r, [&](size_t i) { v[i] = r.read_f64(kF64); });
  return v;
}

// What a record read takes beside its own slot is counted against the reader's bound on memory
// (nothing is bounded unless the reader was given one).
void read_species(JsonReader& r, Species& out) {
  // Only "element" is required. Each switch case index matches its position in this array.
  static constexpr FieldDesc fields[] = {
      {"element"}, {"occu", Presence::Defaulted}, {"oxidation_state", Presence::Defaulted}};
  // The Species slot that emplace_back added to the site's list is charged here. The element's
  // text is charged separately once it is known.
  r.charge(sizeof(Species));
  read_record(r, "Species", fields, [&](size_t i) {
    switch (i) {
      case 0:
        out.element = r.read_string(kString);
        r.charge(json_key_bytes(out.element.size()));
        break;
      case 1: out.occu = r.read_f64(kF64); break;
      case 2:
        // An explicit null clears the oxidation state. write_site and site_value then omit the
        // key, and do not write null for it.
        if (r.take_null())
          out.oxidation_state.reset();
        else
          out.oxidation_state = r.read_f64(kF64);
        break;
    }
  });
}

void read_site(JsonReader& r, Site& out) {
  static constexpr FieldDesc fields[] = {{"species"},
                                         {"abc"},
                                         {"xyz", Presence::Defaulted},
                                         {"label", Presence::Defaulted},
                                         {"properties", Presence::Defaulted}};
  r.charge(sizeof(Site));
  read_record(r, "Site", fields, [&](size_t i) {
    switch (i) {
      case 0:
        // The list is cleared first, so it holds exactly the elements of this array.
        out.species.clear();
        r.begin_array("a sequence");
        while (r.next_element()) read_species(r, out.species.emplace_back());
        break;
      case 1: out.abc = read_vec3(r); break;
      // A stored xyz is read but never written back: both writers derive xyz from abc and the
      // lattice matrix.
      case 2: out.xyz = read_vec3(r); break;
      case 3:
        out.label = r.read_string(kString);
        r.charge(json_key_bytes(out.label.size()));
        break;
      // Properties are kept as an arbitrary JSON value. make_supercell adds to them only when they
      // are an object.
      case 4: out.properties = r.read_value(); break;
    }
  });
}

void read_lattice(JsonReader& r, Lattice& out) {
  // Only the matrix is required. a through volume are accepted, but the writers recompute them
  // from the matrix.
  static constexpr FieldDesc fields[] = {
      {"matrix"},
      {"pbc", Presence::Defaulted},
      {"a", Presence::Defaulted},
      {"b", Presence::Defaulted},
      {"c", Presence::Defaulted},
      {"alpha", Presence::Defaulted},
      {"beta", Presence::Defaulted},
      {"gamma", Presence::Defaulted},
      {"volume", Presence::Defaulted},
  };
  read_record(r, "Lattice", fields, [&](size_t i) {
    switch (i) {
      // Each matrix row is one lattice vector, as lattice_params and frac_to_cart treat them.
      case 0: read_three(r, [&](size_t k) { out.matrix[k] = read_vec3(r); }); break;
      case 1: read_three(r, [&](size_t k) { out.pbc[k] = r.read_bool("a boolean"); }); break;
      case 2: out.a = r.read_f64(kF64); break;
      case 3: out.b = r.read_f64(kF64); break;
      case 4: out.c = r.read_f64(kF64); break;
      case 5: out.alpha = r.read_f64(kF64); break;
      case 6: out.beta = r.read_f64(kF64); break;
      case 7: out.gamma = r.read_f64(kF64); break;
      case 8: out.volume = r.read_f64(kF64); break;
    }
  });
}

// ---------------------------------------------------------------- arithmetic

double dot(const Vec3& x, const Vec3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

// arccos of the clamped cosine, in degrees; a not-a-number cosine stays so.
double angle_degrees(double cosine) {
  // Clamping absorbs rounding: a cosine of 1.0000000000000002 would make acos return NaN. A NaN
  // cosine fails both comparisons and so passes through unchanged.
  if (cosine < -1.0) cosine = -1.0;
  else if (cosine > 1.0) cosine = 1.0;
  return std::acos(cosine) * kDegreesPerRadian;
}

// NaN and the infinities become JSON null in values.
Json number_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json vec3_value(const Vec3& v) {
  return Json::array({number_value(v[0]), number_value(v[1]), number_value(v[2])});
}

void write_vec3(JsonWriter& w, const Vec3& v) {
  w.begin_array().f64(v[0]).f64(v[1]).f64(v[2]).end_array();
}

// The string is never deleted, so the reference element_at returns stays valid even during static
// destruction.
const std::string& empty_text() {
  static const std::string* e = new std::string();
  return *e;
}

}  // namespace

// The abc row vector times the matrix. With rows (2,0,0), (0,3,0), (0,0,4), abc (0.5,0.5,0.25)
// gives xyz (1,1.5,1).
Vec3 frac_to_cart(const Mat3& m, const Vec3& abc) {
  Vec3 out;
  for (size_t j = 0; j < 3; ++j) out[j] = abc[0] * m[0][j] + abc[1] * m[1][j] + abc[2] * m[2][j];
  return out;
}

// a, b and c are the row lengths. alpha is the angle between rows 1 and 2, beta between rows 0 and
// 2, and gamma between rows 0 and 1. A cube of side 2 gives 2, 2, 2, all angles 90 and volume 8. A
// zero-length row makes its cosines 0/0, so those angles come out NaN.
Lattice lattice_params(const Mat3& m) {
  Lattice l;
  l.matrix = m;
  const Vec3 &r0 = m[0], &r1 = m[1], &r2 = m[2];
  l.a = std::sqrt(dot(r0, r0));
  l.b = std::sqrt(dot(r1, r1));
  l.c = std::sqrt(dot(r2, r2));
  l.alpha = angle_degrees(dot(r1, r2) / (l.b * l.c));
  l.beta = angle_degrees(dot(r0, r2) / (l.a * l.c));
  l.gamma = angle_degrees(dot(r0, r1) / (l.a * l.b));
  // The determinant expanded along row 0. Its absolute value keeps the volume positive for
  // left-handed row orders.
  l.volume = std::fabs(r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) + r0[1] * (r1[2] * r2[0] - r1[0] * r2[2]) +
                       r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]));
  return l;
}

// ---------------------------------------------------------------- codec

void JsonCodec<PymatgenStructure>::read(JsonReader& r, PymatgenStructure& out) {
  // Only lattice and sites are required. @module and @class are read back as plain strings.
  static constexpr FieldDesc fields[] = {{"@module", Presence::Defaulted},
                                         {"@class", Presence::Defaulted},
                                         {"lattice"},
                                         {"sites"},
                                         {"charge", Presence::Defaulted},
                                         {"properties", Presence::Defaulted}};
  read_record(r, "PymatgenStructure", fields, [&](size_t i) {
    switch (i) {
      case 0: out.module = r.read_string(kString); break;
      case 1: out.class_name = r.read_string(kString); break;
      case 2: read_lattice(r, out.lattice); break;
      case 3:
        // The list is cleared first, so a read into an existing structure does not append to its
        // old sites.
        out.sites.clear();
        r.begin_array("a sequence");
        while (r.next_element()) read_site(r, out.sites.emplace_back());
        break;
      case 4: out.charge = r.read_f64(kF64); break;
      case 5: out.properties = r.read_value(); break;
    }
  });
}

namespace {

// Keys are written in alphabetical order. xyz is computed from abc and m, so passing a zero matrix
// (as site_text_bytes does) writes zero coordinates.
void write_site(JsonWriter& w, const Site& s, const Mat3& m) {
  w.begin_object();
  w.key("abc");
  write_vec3(w, s.abc);
  w.key("label").string(s.label);
  w.key("properties").value(s.properties);
  w.key("species").begin_array();
  for (const Species& sp : s.species) {
    w.begin_object();
    w.key("element").string(sp.element);
    w.key("occu").f64(sp.occu);
    // An unset oxidation state leaves the key out rather than writing null.
    if (sp.oxidation_state) w.key("oxidation_state").f64(*sp.oxidation_state);
    w.end_object();
  }
  w.end_array();
  w.key("xyz");
  write_vec3(w, frac_to_cart(m, s.abc));
  w.end_object();
}

// The structure's text; its sites only when `with_sites` (else an empty list).
void write_structure(JsonWriter& w, const PymatgenStructure& v, bool with_sites) {
  // Derived parameters come from the matrix, not from the fields stored on v.lattice.
  const Lattice l = lattice_params(v.lattice.matrix);
  w.begin_object();
  w.key("@class").string(v.class_name);
  w.key("@module").string(v.module);
  w.key("charge").f64(v.charge);
  w.key("lattice").begin_object();
  w.key("a").f64(l.a);
  w.key("alpha").f64(l.alpha);
  w.key("b").f64(l.b);
  w.key("beta").f64(l.beta);
  w.key("c").f64(l.c);
  w.key("gamma").f64(l.gamma);
  w.key("matrix").begin_array();
  for (const auto& row : l.matrix) write_vec3(w, row);
  w.end_array();
  w.key("pbc").begin_array().boolean(v.lattice.pbc[0]).boolean(v.lattice.pbc[1]).boolean(v.lattice.pbc[2]).end_array();
  w.key("volume").f64(l.volume);
  w.end_object();
  w.key("properties").value(v.properties);
  w.key("sites").begin_array();
  // structure_extent passes false so that it can measure the sites separately, each multiplied by
  // the cell count.
  if (with_sites)
    for (const Site& s : v.sites) write_site(w, s, l.matrix);
  w.end_array();
  w.end_object();
}

// The structure's value without its sites (an empty list in their place).
Json value_without_sites(const PymatgenStructure& v) {
  // Mirrors write_structure's layout as a value, with non-finite numbers turned into null.
  const Lattice l = lattice_params(v.lattice.matrix);
  JsonObject lat;
  lat.emplace("a", number_value(l.a));
  lat.emplace("alpha", number_value(l.alpha));
  lat.emplace("b", number_value(l.b));
  lat.emplace("beta", number_value(l.beta));
  lat.emplace("c", number_value(l.c));
  lat.emplace("gamma", number_value(l.gamma));
  lat.emplace("matrix", Json::array({vec3_value(l.matrix[0]), vec3_value(l.matrix[1]), vec3_value(l.matrix[2])}));
  lat.emplace("pbc", Json::array({v.lattice.pbc[0], v.lattice.pbc[1], v.lattice.pbc[2]}));
  lat.emplace("volume", number_value(l.volume));
  JsonObject out;
  out.emplace("@class", v.class_name);
  out.emplace("@module", v.module);
  out.emplace("charge", number_value(v.charge));
  out.emplace("lattice", std::move(lat));
  out.emplace("properties", v.properties);
  // to_value fills this list. structure_extent measures the value with the list left empty.
  out.emplace("sites", Json::array());
  return Json(std::move(out));
}

// The value form of write_site: same keys, abc kept, xyz derived from m.
Json site_value(const Site& s, const Mat3& m) {
  Json species_list = Json::array();
  for (const Species& sp : s.species) {
    JsonObject o;
    o.emplace("element", sp.element);
    o.emplace("occu", number_value(sp.occu));
    if (sp.oxidation_state) o.emplace("oxidation_state", number_value(*sp.oxidation_state));
    species_list.push_back(std::move(o));
  }
  JsonObject so;
  so.emplace("abc", vec3_value(s.abc));
  so.emplace("label", s.label);
  so.emplace("properties", s.properties);
  so.emplace("species", std::move(species_list));
  so.emplace("xyz", vec3_value(frac_to_cart(m, s.abc)));
  return Json(std::move(so));
}

// ---------------------------------------------------------------- sizes before building

size_t add_bytes(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
// Saturating multiplication, for example a site's bytes times a supercell's cell count.
size_t times(size_t a, uint64_t n) {
  size_t r = 0;
  return __builtin_mul_overflow(a, n, &r) ? SIZE_MAX : r;
}

// The longest text of a written number: "-2.2250738585072014e-308".
constexpr size_t kLongestNumber = 24;
constexpr std::string_view kImageIndexKey = "orig_unit_cell_idx";
// An object member beside its key's text and its value's own.
size_t member_bytes() { return json_container_bytes(true, 1) - json_container_bytes(true, 0); }

// A site's value beside its slot in the list of sites (json_extent's count), as an image of a
// supercell when `image`.
size_t site_value_bytes(const Site& s, bool image) {
  // Five members (abc, label, properties, species, xyz), two arrays of three numbers, and the
  // label's string.
  size_t b = json_container_bytes(true, 5) + 2 * json_container_bytes(false, 3) + json_string_bytes(s.label.size());
  // The properties value's own slot is already inside the site object's member count, so only what
  // lies beyond it is added.
  b += json_extent(s.properties).bytes - sizeof(Json);
  // make_supercell gives an object-valued properties an orig_unit_cell_idx. If that key exists it
  // is overwritten, which adds no member.
  if (image && s.properties.is_object() && !s.properties.contains(kImageIndexKey))
    b += member_bytes() + json_key_bytes(kImageIndexKey.size());
  // The species list's slots, then each species object with two or three members plus its element
  // string.
  b += json_container_bytes(false, s.species.size());
  for (const Species& sp : s.species)
    b += json_container_bytes(true, sp.oxidation_state ? 3 : 2) + json_string_bytes(sp.element.size());
  return b;
}

// How much longer a JSON text grows when it is itself written as a JSON string: a backslash before
// each quote and backslash (the text holds no control character, which its own escapes replaced).
size_t quoting_bytes(std::string_view json_text) {
  size_t n = 0;
  // One extra byte for each quote or backslash. For example, {"k":1} gains 2 bytes when quoted.
  for (char c : json_text) n += c == '"' || c == '\\';
  return n;
}

// A site's text and the comma before it, at most: its six coordinates at their longest, and an
// image's index at the longest an integer is written; `quoting` gets what quoting it adds.
size_t site_text_bytes(const Site& s, bool image, size_t& quoting) {
  JsonWriter w;
  write_site(w, s, Mat3{});
  // The site is written with zero xyz. Its own length is then padded by the comma and by six
  // numbers at their longest, which covers abc and xyz under any lattice.
  size_t n = w.str().size() + 1 + 6 * kLongestNumber;
  quoting = quoting_bytes(w.str());
  if (image && s.properties.is_object() && !s.properties.contains(kImageIndexKey)) {
    // The key's 18 characters, plus its two quotes, the colon and the comma, plus the 20 digits of
    // the largest uint64.
    n += kImageIndexKey.size() + 4 + 20;  // ,"orig_unit_cell_idx":18446744073709551615
    // The added key's two quotes each need a backslash once quoted.
    quoting += 2;
  }
  return n;
}

}  // namespace

StructureExtent structure_extent(const PymatgenStructure& s, uint64_t cells, bool image) {
  StructureExtent e;
  // The empty sites list is subtracted because the list is counted below at its full size.
  e.value_bytes = json_extent(value_without_sites(s)).bytes - json_container_bytes(false, 0);
  size_t quoting = 0;
  {
    // The lattice's sixteen numbers change with the cell: each counted at its longest too.
    JsonWriter w;
    write_structure(w, s, false);
    e.text_bytes = w.str().size() + 16 * kLongestNumber;
    // Backslashes needed for the site-less text. The sixteen padded numbers never contain quotes
    // or backslashes.
    quoting = quoting_bytes(w.str());
  }
  size_t site_values = 0, site_texts = 0, site_quoting = 0;
  for (const Site& site : s.sites) {
    size_t q = 0;
    site_values = add_bytes(site_values, site_value_bytes(site, image));
    site_texts = add_bytes(site_texts, site_text_bytes(site, image, q));
    site_quoting = add_bytes(site_quoting, q);
  }
  // The site count across all cells, saturating. For example, 4 sites times 8 cells gives 32.
  const uint64_t count = times(s.sites.size(), cells);
  // The list of sites: its slots (sizeof(Json) each) rounded as the allocator rounds them.
  e.value_bytes = add_bytes(e.value_bytes, count > (SIZE_MAX - 64) / sizeof(Json)
                                               ? SIZE_MAX
                                               : json_container_bytes(false, static_cast<size_t>(count)));
  e.value_bytes = add_bytes(e.value_bytes, times(site_values, cells));
  e.text_bytes = add_bytes(e.text_bytes, times(site_texts, cells));
  // Quoted text is the text plus its two surrounding quotes plus its backslashes. With 40 base
  // quotes and one site holding 12, at 8 cells it is text+2+40+96.
  e.quoted_bytes = add_bytes(add_bytes(e.text_bytes, 2 + quoting), times(site_quoting, cells));
  return e;
}

// Adds copies of part to each of the three totals, with saturation throughout.
StructureExtent& StructureExtent::add(const StructureExtent& part, uint64_t copies) {
  value_bytes = add_bytes(value_bytes, times(part.value_bytes, copies));
  text_bytes = add_bytes(text_bytes, times(part.text_bytes, copies));
  quoted_bytes = add_bytes(quoted_bytes, times(part.quoted_bytes, copies));
  return *this;
}

StructureExtent appended_site_extent(std::string_view element) {
  // The site is measured with an empty element, and the element, which is both its label and its
  // species, added twice as counted: written out, a long element of control characters would
  // take a text six times its size just to be measured.
  PymatgenStructure one;
  one.append_site("", Vec3{});
  const Site& s = one.sites[0];
  size_t quoting = 0;
  size_t text = site_text_bytes(s, false, quoting);
  // The element's written body without its quotes, so an escaped control character counts its full
  // escape length.
  const size_t body = json_literal_bytes(element) - 2;  // at most, for invalid UTF-8
  size_t body_quoting = 0;  // a quote or backslash escaped takes two, a control character's escape one
  for (unsigned char c : element) body_quoting += c == '"' || c == '\\' ? 2 : c < 0x20 ? 1 : 0;
  text = add_bytes(text, times(body, 2));
  quoting = add_bytes(quoting, times(body_quoting, 2));
  // The empty-element site's value, grown by two strings (label and species element) going from
  // empty to the element's length.
  const size_t value =
      add_bytes(site_value_bytes(s, false), times(json_string_bytes(element.size()) - json_string_bytes(0), 2));
  // sizeof(Json) adds the site's own slot in the list it will be appended to.
  return StructureExtent{sizeof(Json) + value, text, add_bytes(text, quoting)};
}

// The same text as to_json_text(v.to_value()), written without building the value first.
void JsonCodec<PymatgenStructure>::write(JsonWriter& w, const PymatgenStructure& v) { write_structure(w, v, true); }

// ---------------------------------------------------------------- record

Result<PymatgenStructure, std::string> PymatgenStructure::from_value(const Json& value) {
  auto r = from_json_value<PymatgenStructure>(value);
  if (!r) return Err("Failed to parse structure: " + r.error().to_string());
  return std::move(r).value();
}

Result<PymatgenStructure, std::string> PymatgenStructure::from_json(std::string_view text) {
  auto r = from_json_text<PymatgenStructure>(text);
  if (!r) return Err("Failed to parse structure JSON: " + r.error().to_string());
  return std::move(r).value();
}

// too_large carries the reader's flag, so a caller can tell a read that passed max_bytes from
// malformed input.
Result<PymatgenStructure, StructureReadError> PymatgenStructure::read_value(const Json& value, size_t max_bytes) {
  auto r = from_json_value<PymatgenStructure>(value, max_bytes);
  if (!r) return Err(StructureReadError{"Failed to parse structure: " + r.error().to_string(), r.error().too_large});
  return std::move(r).value();
}

Result<PymatgenStructure, StructureReadError> PymatgenStructure::read_text(std::string_view text, size_t max_bytes) {
  auto r = from_json_text<PymatgenStructure>(text, true, {}, JsonReader::kDefaultDepthLimit, max_bytes);
  if (!r)
    return Err(StructureReadError{"Failed to parse structure JSON: " + r.error().to_string(), r.error().too_large});
  return std::move(r).value();
}

Json PymatgenStructure::to_value() const {
  Json out = value_without_sites(*this);
  const Mat3 m = lattice_params(lattice.matrix).matrix;
  // value_without_sites always leaves "sites" as an array, so this reference is always to a JSON
  // array.
  auto& arr = out["sites"].get_ref<JsonArray&>();
  arr.reserve(sites.size());
  for (const Site& s : sites) arr.push_back(site_value(s, m));
  return out;
}

std::string PymatgenStructure::to_json() const { return to_json_string(*this); }

// The site gets one species at occupancy 1.0, a label equal to the element, object properties, and
// an xyz computed from the current lattice.
void PymatgenStructure::append_site(std::string_view element, const Vec3& abc) {
  Site s;
  s.species.push_back(Species{std::string(element), 1.0, std::nullopt});
  s.label = std::string(element);
  s.properties = Json::object();
  s.abc = abc;
  s.xyz = frac_to_cart(lattice.matrix, abc);
  sites.push_back(std::move(s));
}

void PymatgenStructure::remove_site(size_t index) {
  // An out-of-range index is ignored and leaves the sites unchanged.
  if (index < sites.size()) sites.erase(sites.begin() + static_cast<std::ptrdiff_t>(index));
}

void PymatgenStructure::replace_element(size_t index, std::string_view element) {
  // An out-of-range index is ignored. Otherwise all species are replaced by one at occupancy 1.0,
  // and the properties and coordinates are kept.
  if (index >= sites.size()) return;
  Site& s = sites[index];
  s.species.assign(1, Species{std::string(element), 1.0, std::nullopt});
  s.label = std::string(element);
}

std::map<std::string, uint64_t> PymatgenStructure::element_counts() const {
  std::map<std::string, uint64_t> counts;
  // Counts by the first species of each site. A site without species counts under the empty text
  // from empty_text.
  for (size_t i = 0; i < sites.size(); ++i) ++counts[element_at(i)];
  return counts;
}

const std::string& PymatgenStructure::element_at(size_t index) const {
  const Site& s = sites[index];
  // Only the first species is looked at, even when a site lists several.
  return s.species.empty() ? empty_text() : s.species.front().element;
}

void PymatgenStructure::make_supercell(uint64_t na, uint64_t nb, uint64_t nc) {
  // The old sites are moved out, because the new list is built from them.
  std::vector<Site> source = std::move(sites);
  sites.clear();
  // A zero count or an empty source leaves no sites. The lattice and charge below are still
  // scaled, by zero in that case.
  if (na != 0 && nb != 0 && nc != 0 && !source.empty()) {
    uint64_t total = 0;
    // Reserving only happens when the product fits. Otherwise the vector grows as sites are
    // pushed.
    if (!__builtin_mul_overflow(static_cast<uint64_t>(source.size()), na, &total) &&
        !__builtin_mul_overflow(total, nb, &total) && !__builtin_mul_overflow(total, nc, &total) &&
        total <= sites.max_size())
      sites.reserve(static_cast<size_t>(total));
    const double fa = static_cast<double>(na), fb = static_cast<double>(nb), fc = static_cast<double>(nc);
    // Cells vary outermost and the source sites innermost, so each cell holds the source sites in
    // their original order.
    for (uint64_t i = 0; i < na; ++i)
      for (uint64_t j = 0; j < nb; ++j)
        for (uint64_t k = 0; k < nc; ++k)
          for (size_t idx = 0; idx < source.size(); ++idx) {
            const Site& s = source[idx];
            Site n;
            n.species = s.species;
            n.label = s.label;
            n.properties = s.properties;
            // orig_unit_cell_idx records each copy's index in the source list. Properties that are
            // not objects are left as they are.
            if (n.properties.is_object()) n.properties["orig_unit_cell_idx"] = static_cast<uint64_t>(idx);
            // Each copy is shifted into cell (i,j,k) and rescaled to the larger cell. With na=2,
            // x=0.5 in cell i=1 becomes (0.5+1)/2 = 0.75.
            n.abc = {(s.abc[0] + static_cast<double>(i)) / fa, (s.abc[1] + static_cast<double>(j)) / fb,
                     (s.abc[2] + static_cast<double>(k)) / fc};
            sites.push_back(std::move(n));
          }
  }
  const double scale[3] = {static_cast<double>(na), static_cast<double>(nb), static_cast<double>(nc)};
  for (size_t r = 0; r < 3; ++r)
    for (double& x : lattice.matrix[r]) x = x * scale[r];
  for (Site& s : sites) s.xyz = frac_to_cart(lattice.matrix, s.abc);
  // Charge grows with the cell count: a charge of 1 in a 2x2x2 supercell becomes 8.
  charge = charge * (scale[0] * scale[1] * scale[2]);
  recompute_lattice_params();
}

void PymatgenStructure::apply_deformation(const Mat3& f) {
  // The old matrix is copied because every new row reads all the old rows. The new matrix is F
  // times M, so F = diag(1,1,1.05) lengthens the third vector by 5%.
  const Mat3 m = lattice.matrix;
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) lattice.matrix[i][j] = f[i][0] * m[0][j] + f[i][1] * m[1][j] + f[i][2] * m[2][j];
  // Fractional coordinates stay fixed, so the sites move with the cell and only xyz changes.
  for (Site& s : sites) s.xyz = frac_to_cart(lattice.matrix, s.abc);
  recompute_lattice_params();
}

// Brings the stored lattice parameters into line with the current matrix after an edit.
void PymatgenStructure::recompute_lattice_params() {
  const Lattice l = lattice_params(lattice.matrix);
  lattice.a = l.a;
  lattice.b = l.b;
  lattice.c = l.c;
  lattice.alpha = l.alpha;
  lattice.beta = l.beta;
  lattice.gamma = l.gamma;
  lattice.volume = l.volume;
}

// ---------------------------------------------------------------- parent structure

Result<PymatgenStructure, StructureReadError> extract_parent_structure(const ToolExecutionContext& ctx,
                                                                       const Json& inputs) {
  const size_t max_bytes = ctx.max_value_bytes;
  // The first parent that carries a usable structure wins. Within a parent, a non-empty string or
  // an object in structure_json is taken before an object in "structure". Parents that are not
  // objects are skipped.
  for (const auto& [step_id, parent] : tool_inputs::parent_outputs(ctx, inputs)) {
    const Json& v = *parent;
    if (!v.is_object()) continue;
    auto sj = v.find("structure_json");
    if (sj != v.end()) {
      if (sj->is_string() && !sj->get_ref<const std::string&>().empty())
        return PymatgenStructure::read_text(sj->get_ref<const std::string&>(), max_bytes);
      if (sj->is_object()) return PymatgenStructure::read_value(*sj, max_bytes);
    }
    auto st = v.find("structure");
    if (st != v.end() && st->is_object()) return PymatgenStructure::read_value(*st, max_bytes);
  }
  // Params are only consulted when no parent carried a structure. Here an object is checked before
  // a string.
  if (const Json* p = tool_inputs::param(ctx, inputs, "structure_json")) {
    if (p->is_object()) return PymatgenStructure::read_value(*p, max_bytes);
    if (p->is_string() && !p->get_ref<const std::string&>().empty())
      return PymatgenStructure::read_text(p->get_ref<const std::string&>(), max_bytes);
  }
  return Err(StructureReadError{"No structure found in inputs (checked __parent_outputs and params.structure_json)"});
}

}  // namespace vemro
