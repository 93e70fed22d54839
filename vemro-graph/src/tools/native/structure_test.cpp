/*
 * Unit tests for the structure record and its in-place operations. Reading is checked in the
 * object and array forms, with the exact error texts for values and for text, the latter with
 * positions. Writing is checked to recompute the lattice parameters and Cartesian coordinates, to
 * write non-finite numbers as null, and to give the same text from the text writer and the value
 * writer. The operation tests trace supercell order, index marks, charge scaling, deformation and
 * site edits on small cells whose numbers can be checked by hand. Parent lookup runs over a table
 * of input shapes, and the extent tests compare planned sizes with what json_extent and to_json
 * measure once the structure is built.
 */
#include "tools/native/structure.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/native/test_structures.hpp"
#include "tools/tool.hpp"

namespace vemro {
namespace {

using test::site_json;
using test::structure_json;

// Reads through from_value and reports the error text as a test failure. An unreadable value gives
// a default structure, so the caller's later checks fail instead of calling value() on an error.
PymatgenStructure read(const Json& v) {
  auto r = PymatgenStructure::from_value(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : PymatgenStructure{};
}

// Missing members take their defaults: module and class, charge 0, pbc all true, label "",
// properties null and occu 1. The written record gains a = 2, b = 3, c = 4, right angles, volume
// 2*3*4 = 24, and xyz = (0.5*2, 0.5*3, 0.5*4) = (1, 1.5, 2). Keys come out in ascending byte
// order, so "@class" precedes "@module".
TEST(StructureRecord, SmallestObjectIsWrittenWithDefaultsAndComputedParameters) {
  Json in = {{"lattice", {{"matrix", {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}}}},
             {"sites", {{{"species", {{{"element", "Ti"}}}}, {"abc", {0.5, 0.5, 0.5}}}}}};
  Json out = read(in).to_value();
  Json expected = parse_json(R"({"@class":"Structure","@module":"pymatgen.core.structure","charge":0.0,
    "lattice":{"a":2.0,"alpha":90.0,"b":3.0,"beta":90.0,"c":4.0,"gamma":90.0,
               "matrix":[[2.0,0.0,0.0],[0.0,3.0,0.0],[0.0,0.0,4.0]],"pbc":[true,true,true],"volume":24.0},
    "properties":null,
    "sites":[{"abc":[0.5,0.5,0.5],"label":"","properties":null,
              "species":[{"element":"Ti","occu":1.0}],"xyz":[1.0,1.5,2.0]}]})")
                      .value();
  EXPECT_TRUE(json_equal(out, expected)) << out.dump();
  // The compact text is compared as well, so the exact output of to_json is pinned and not only an
  // equal value.
  EXPECT_EQ(read(in).to_json(), to_json_text(expected));
}

// Stored derived values survive reading unchanged and are replaced only on writing. Unknown keys
// are skipped when read and never written.
TEST(StructureRecord, StoredDerivedValuesAreReplacedAndExtraKeysDropped) {
  Json in = structure_json({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, {site_json("O", {0.25, 0, 0})});
  in["@version"] = "2022.11.7";
  in["lattice"]["a"] = 99;
  in["lattice"]["volume"] = -1;
  in["sites"][0]["xyz"] = {9, 9, 9};
  in["sites"][0]["extra"] = {{"nested", true}};
  in["Charge"] = 5;  // differs in letter case only: skipped
  PymatgenStructure s = read(in);
  EXPECT_EQ(s.lattice.a, 99.0);  // reading computes nothing
  EXPECT_EQ(s.sites[0].xyz, (Vec3{9, 9, 9}));
  EXPECT_EQ(s.charge, 0.0);
  Json out = s.to_value();
  EXPECT_FALSE(out.contains("@version"));
  EXPECT_FALSE(out["sites"][0].contains("extra"));
  // a comes from the length of row 0 (2), the volume is 2*3*4, and xyz = 0.25*row0 = (0.5, 0, 0),
  // whatever the record stored.
  EXPECT_TRUE(json_equal(out["lattice"]["a"], Json(2.0)));
  EXPECT_TRUE(json_equal(out["lattice"]["volume"], Json(24.0)));
  EXPECT_TRUE(json_equal(out["sites"][0]["xyz"], Json::array({0.5, 0.0, 0.0})));
}

// A numeric oxidation_state is kept and written back as 2.0. A null one reads as absent and is
// left out on writing. An integer occu of 1 is written as 1.0.
TEST(StructureRecord, OxidationStateAndMemberDefaults) {
  Json in = structure_json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {});
  in["sites"] = Json::array({
      {{"species", {{{"element", "Fe"}, {"occu", 1}, {"oxidation_state", 2}}}}, {"abc", {0, 0, 0}}},
      {{"species", {{{"element", "O"}, {"oxidation_state", nullptr}}}}, {"abc", {0, 0, 0}}, {"label", "O1"}},
      {{"species", Json::array()}, {"abc", {0, 0, 0}}},
  });
  PymatgenStructure s = read(in);
  EXPECT_EQ(s.sites[0].species[0].oxidation_state, 2.0);
  EXPECT_FALSE(s.sites[1].species[0].oxidation_state.has_value());
  EXPECT_EQ(s.element_at(2), "");  // an empty species list has the element ""
  Json out = s.to_value();
  EXPECT_TRUE(json_equal(out["sites"][0]["species"][0]["oxidation_state"], Json(2.0)));
  EXPECT_TRUE(json_equal(out["sites"][0]["species"][0]["occu"], Json(1.0)));
  EXPECT_FALSE(out["sites"][1]["species"][0].contains("oxidation_state"));
  EXPECT_EQ(out["sites"][1]["label"], "O1");
  // element_counts uses a std::map, so the empty element "" sorts before "Fe" and "O".
  EXPECT_EQ(s.element_counts(), (std::map<std::string, uint64_t>{{"", 1}, {"Fe", 1}, {"O", 1}}));
}

TEST(StructureRecord, ArrayFormReadsLikeObjectForm) {
  Json lattice = {{"matrix", {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}}};
  Json obj = structure_json({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, {site_json("Ti", {0.5, 0.5, 0.5})});
  obj["charge"] = 1.5;
  obj["properties"] = {{"k", 1}};
  // The array form holds the members by position: module, class, lattice, sites, charge,
  // properties. Both forms must give the same text.
  Json arr = Json::array({"pymatgen.core.structure", "Structure", obj["lattice"], obj["sites"], 1.5, {{"k", 1}}});
  EXPECT_EQ(read(arr).to_json(), read(obj).to_json());
  // Optional trailing members may be left out; nested records take the array form too.
  Json short_arr = Json::array({"m", "c", Json::array({lattice["matrix"]}),
                                Json::array({Json::array({Json::array({Json::array({"Na"})}), {0, 0, 0}})})});
  // The short array leaves out charge and properties. Its lattice array holds only the matrix, its
  // site array holds species and abc, and its species array holds only the element, so occu and
  // pbc take their defaults.
  PymatgenStructure s = read(short_arr);
  EXPECT_EQ(s.module, "m");
  EXPECT_EQ(s.sites[0].species[0].element, "Na");
  EXPECT_EQ(s.sites[0].species[0].occu, 1.0);
  EXPECT_EQ(s.lattice.pbc, (std::array<bool, 3>{true, true, true}));
}

TEST(StructureRecord, ReadErrors) {
  const Json good = structure_json({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, {site_json("Ti", {0.5, 0.5, 0.5})});
  // Copies the good record and overwrites the one member at the JSON pointer, so each case differs
  // from a readable record in one place only.
  auto with = [&](const char* ptr, Json v) {
    Json g = good;
    g[Json::json_pointer(ptr)] = std::move(v);
    return g;
  };
  struct Case {
    Json value;
    std::string message;
  };
  // Array forms give length errors naming the expected count: 6 for the structure, 9 for the
  // lattice. An abc of four numbers is reported as "trailing characters" rather than as a length
  // error.
  const Case cases[] = {
      {Json::object(), "missing field `lattice`"},
      {Json{{"lattice", good["lattice"]}}, "missing field `sites`"},
      {with("/charge", nullptr), "invalid type: null, expected f64"},
      {with("/charge", "1"), "invalid type: string \"1\", expected f64"},
      {with("/@module", 3), "invalid type: integer `3`, expected a string"},
      {Json("x"), "invalid type: string \"x\", expected struct PymatgenStructure"},
      {Json::array({"m", "c"}), "invalid length 2, expected struct PymatgenStructure with 6 elements"},
      {with("/lattice", Json::array()), "invalid length 0, expected struct Lattice with 9 elements"},
      {with("/lattice", 1), "invalid type: integer `1`, expected struct Lattice"},
      {with("/lattice/matrix/1", {1, 2}), "invalid length 2, expected an array of length 3"},
      {with("/lattice/matrix", {{1, 0, 0}, {0, 1, 0}}), "invalid length 2, expected an array of length 3"},
      {with("/lattice/pbc", {true, 1, true}), "invalid type: integer `1`, expected a boolean"},
      {with("/sites/0", 7), "invalid type: integer `7`, expected struct Site"},
      {with("/sites/0", Json::object()), "missing field `species`"},
      {with("/sites/0/species", Json::array()), ""},  // an empty species list reads
      {with("/sites/0/species/0", "Ti"), "invalid type: string \"Ti\", expected struct Species"},
      {with("/sites/0/species/0", Json::object()), "missing field `element`"},
      {with("/sites/0/abc", {0, 0}), "invalid length 2, expected an array of length 3"},
      {with("/sites/0/abc", {0, 0, 0, 0}), "trailing characters"},
      {with("/sites/0/abc", {0, "0", 0}), "invalid type: string \"0\", expected f64"},
      {with("/sites/0/label", nullptr), "invalid type: null, expected a string"},
      {with("/sites/0/species/0/occu", true), "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    auto r = PymatgenStructure::from_value(c.value);
    // An empty expected message marks a case that must read.
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.value.dump();
    } else {
      ASSERT_FALSE(r.ok()) << c.value.dump();
      EXPECT_EQ(r.error(), "Failed to parse structure: " + c.message) << c.value.dump();
    }
  }
}

// Text errors carry a line and column after the message. Duplicate keys are refused at the
// structure level and inside a site, and a trailing comma is refused even inside a member the
// reader otherwise skips.
TEST(StructureRecord, TextReadErrorsCarryThePosition) {
  const std::string lattice = R"({"matrix":[[1,0,0],[0,1,0],[0,0,1]]})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"lattice":)" + lattice + R"(,"sites":[],"lattice":)" + lattice + "}",
       "duplicate field `lattice` at line 1 column 68"},
      {R"({"lattice":)" + lattice + R"(,"sites":[]} x)", "trailing characters at line 1 column 61"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"lattice":)" + lattice + R"(,"sites":[{"species":[],"abc":[0,0,0],"label":"a","label":"b"}]})",
       "duplicate field `label` at line 1 column 104"},
      {R"({"x":{"y":[1,2,]},"lattice":)" + lattice + "}", "trailing comma at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto r = PymatgenStructure::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "Failed to parse structure JSON: " + c.message) << c.text;
  }
  // White space before and after the object, a newline included, is accepted.
  auto ok = PymatgenStructure::from_json(" {\"lattice\":" + lattice + ",\"sites\":[]}\n ");
  EXPECT_TRUE(ok.ok());
}

// With row a of length zero, beta (between a and c) and gamma (between a and b) cannot be
// computed. They are written as null, while alpha, between the two unit rows, stays 90. The
// determinant and so the volume are 0. Reading the written record back fails because a lattice
// parameter must be an f64.
TEST(StructureRecord, ZeroLengthRowGivesNullAnglesThatDoNotReadBack) {
  PymatgenStructure s = read(structure_json({{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}));
  Json out = s.to_value();
  EXPECT_TRUE(out["lattice"]["beta"].is_null());
  EXPECT_TRUE(out["lattice"]["gamma"].is_null());
  EXPECT_TRUE(json_equal(out["lattice"]["alpha"], Json(90.0)));
  EXPECT_TRUE(json_equal(out["lattice"]["volume"], Json(0.0)));
  EXPECT_EQ(s.to_json(), to_json_text(out));
  auto back = PymatgenStructure::from_value(out);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "Failed to parse structure: invalid type: null, expected f64");
}

// Mixes a non-ASCII module, a label with quotes, nested properties, a second species with a
// negative oxidation state, NaN and infinite coordinates, and a charge of 1e20. The text writer
// must match the value writer byte for byte.
TEST(StructureRecord, TextWriterMatchesValueWriter) {
  PymatgenStructure s = read(structure_json({{3.9, 0.1, 0}, {0, 3.9, 0}, {0.2, 0, 4.1}},
                                            {site_json("Sr", {0, 0, 0}), site_json("Ti", {0.5, 0.5, 0.5})}));
  s.module = "m\u00e9";
  s.sites[0].label = "Sr \"1\"";
  s.sites[0].properties = {{"magmom", 0.5}, {"tags", {1, 2}}};
  s.sites[1].species.push_back(Species{"Zr", 0.25, -1.5});
  s.sites[1].abc = {NAN, INFINITY, 1e-7};
  s.properties = {{"source", "test"}};
  s.charge = 1e20;
  EXPECT_EQ(s.to_json(), to_json_text(s.to_value()));
  EXPECT_TRUE(s.to_value()["sites"][1]["abc"][0].is_null());
  // Round trip: what is written reads back to the same text.
  s.sites[1].abc = {0.5, 0.5, 0.5};
  EXPECT_EQ(read(s.to_value()).to_json(), s.to_json());
  auto from_text = PymatgenStructure::from_json(s.to_json());
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(from_text->to_json(), s.to_json());
}

TEST(StructureOperations, RecomputeLatticeParameters) {
  PymatgenStructure s;
  s.lattice.matrix = {{{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}};
  s.recompute_lattice_params();
  EXPECT_EQ(s.lattice.a, 2.0);
  EXPECT_EQ(s.lattice.b, 3.0);
  EXPECT_EQ(s.lattice.c, 4.0);
  EXPECT_EQ(s.lattice.alpha, 90.0);
  EXPECT_EQ(s.lattice.beta, 90.0);
  EXPECT_EQ(s.lattice.gamma, 90.0);
  EXPECT_EQ(s.lattice.volume, 24.0);
  // Row c = (1, 0, 1) gives c = sqrt(2). beta, between a = (1, 0, 0) and c, has cos = 1/sqrt(2),
  // which gives 45 degrees. The determinant stays 1.
  s.lattice.matrix = {{{1, 0, 0}, {0, 1, 0}, {1, 0, 1}}};
  s.recompute_lattice_params();
  EXPECT_EQ(s.lattice.c, std::sqrt(2.0));
  EXPECT_NEAR(s.lattice.alpha, 90, 1e-12);
  EXPECT_NEAR(s.lattice.beta, 45, 1e-12);
  EXPECT_NEAR(s.lattice.gamma, 90, 1e-12);
  EXPECT_EQ(s.lattice.volume, 1.0);
  // Left-handed cells have a positive volume too.
  s.lattice.matrix = {{{0, 1, 0}, {1, 0, 0}, {0, 0, 2}}};
  s.recompute_lattice_params();
  EXPECT_EQ(s.lattice.volume, 2.0);
}

// Images are enumerated i, then j, then k, with the sites innermost, and each coordinate becomes
// (abc + image) / factor. For example, B at (0.5, 0.5, 0.5) in image (0, 1, 0) becomes ((0.5+0)/2,
// (0.5+1)/2, 0.5/1) = (0.25, 0.75, 0.5), the fourth entry.
TEST(StructureOperations, SupercellOrderCoordinatesAndLattice) {
  PymatgenStructure s = read(structure_json({{3, 0, 0}, {0, 3, 0}, {0, 0, 5}},
                                            {site_json("A", {0, 0, 0}), site_json("B", {0.5, 0.5, 0.5})}));
  // The unit volume is taken before the change, to compare with the scaled volume afterwards.
  const double volume = lattice_params(s.lattice.matrix).volume;
  s.make_supercell(2, 2, 1);
  ASSERT_EQ(s.sites.size(), 8u);
  const std::pair<const char*, Vec3> expected[] = {
      {"A", {0, 0, 0}},     {"B", {0.25, 0.25, 0.5}}, {"A", {0, 0.5, 0}},     {"B", {0.25, 0.75, 0.5}},
      {"A", {0.5, 0, 0}},   {"B", {0.75, 0.25, 0.5}}, {"A", {0.5, 0.5, 0}},   {"B", {0.75, 0.75, 0.5}},
  };
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.element_at(i), expected[i].first) << i;
    EXPECT_EQ(s.sites[i].abc, expected[i].second) << i;
    // Cartesian coordinates are recomputed from the new matrix, not carried over.
    EXPECT_EQ(s.sites[i].xyz, frac_to_cart(s.lattice.matrix, s.sites[i].abc)) << i;
  }
  EXPECT_EQ(s.lattice.matrix, (Mat3{{{6, 0, 0}, {0, 6, 0}, {0, 0, 5}}}));
  EXPECT_EQ(s.lattice.volume, 4 * volume);
  EXPECT_EQ(s.lattice.a, 6.0);
}

TEST(StructureOperations, SupercellMarksSourceIndexAndScalesCharge) {
  PymatgenStructure s = read(structure_json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                            {site_json("A", {0, 0, 0}), site_json("B", {0.5, 0.5, 0.5})}));
  s.sites[0].properties = {{"magmom", 1}};
  s.charge = -1;
  PymatgenStructure one = s.clone();
  // Even a 1 x 1 x 1 supercell adds the index mark to each properties object. A site whose
  // properties are null stays null, and the lattice and charge stay as they were.
  one.make_supercell(1, 1, 1);
  EXPECT_EQ(one.sites.size(), 2u);
  EXPECT_EQ(one.lattice.matrix, s.lattice.matrix);
  EXPECT_TRUE(json_equal(one.sites[0].properties, Json{{"magmom", 1}, {"orig_unit_cell_idx", 0u}}));
  EXPECT_TRUE(one.sites[1].properties.is_null());
  EXPECT_EQ(one.charge, -1.0);

  // The charge doubles with the two cells. Site 2 is the image i = 1 of site 0, so it carries mark
  // 0.
  s.make_supercell(2, 1, 1);
  EXPECT_EQ(s.charge, -2.0);
  ASSERT_EQ(s.sites.size(), 4u);
  EXPECT_TRUE(json_equal(s.sites[2].properties, Json{{"magmom", 1}, {"orig_unit_cell_idx", 0u}}));
  EXPECT_TRUE(s.sites[3].properties.is_null());
  // A supercell of a supercell records the index in the intermediate cell.
  s.make_supercell(1, 2, 1);
  ASSERT_EQ(s.sites.size(), 8u);
  EXPECT_TRUE(json_equal(s.sites[6].properties, Json{{"magmom", 1}, {"orig_unit_cell_idx", 2u}}));
  EXPECT_EQ(s.charge, -4.0);

  PymatgenStructure zero = one.clone();
  // A zero factor leaves no sites and a flat lattice of volume 0.
  zero.make_supercell(0, 1, 1);
  EXPECT_TRUE(zero.sites.empty());
  EXPECT_EQ(zero.lattice.volume, 0.0);
}

TEST(StructureOperations, Deformation) {
  PymatgenStructure s = read(structure_json({{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}, {site_json("A", {0.5, 0.25, 0})}));
  PymatgenStructure sheared = s.clone();
  // F x M with M = 4I gives row a = (4, 0.4, 0). xyz = 0.5*(4, 0.4, 0) + 0.25*(0, 4, 0) = (2, 0.2
  // + 1, 0). It is written in that order so that the sum matches bit for bit.
  sheared.apply_deformation({{{1, 0.1, 0}, {0, 1, 0}, {0, 0, 1}}});
  EXPECT_EQ(sheared.lattice.matrix, (Mat3{{{4, 0.4, 0}, {0, 4, 0}, {0, 0, 4}}}));
  EXPECT_EQ(sheared.sites[0].abc, s.sites[0].abc);
  EXPECT_EQ(sheared.sites[0].xyz, (Vec3{2, 0.2 + 1, 0}));

  PymatgenStructure tri = read(structure_json({{4, 0, 0}, {1, 4, 0}, {0.5, 0.5, 4}}, {}));
  // Because F multiplies from the left, the factor 1.05 in F's last row scales only the matrix's
  // third row.
  tri.apply_deformation({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.05}}});
  EXPECT_EQ(tri.lattice.matrix[0], (Vec3{4, 0, 0}));
  EXPECT_EQ(tri.lattice.matrix[1], (Vec3{1, 4, 0}));
  EXPECT_EQ(tri.lattice.matrix[2], (Vec3{0.5 * 1.05, 0.5 * 1.05, 4 * 1.05}));
}

TEST(StructureOperations, SiteEdits) {
  PymatgenStructure s = read(structure_json({{4, 0, 0}, {0, 4, 0}, {0, 0, 4}},
                                            {site_json("Ti", {0, 0, 0}), site_json("O", {0.5, 0, 0})}));
  s.sites[1].properties = {{"k", 1}};
  const std::string before = s.to_json();
  // Both indices are out of range for two sites, so the record's text must stay identical.
  s.remove_site(2);
  s.replace_element(2, "Fe");
  EXPECT_EQ(s.to_json(), before);

  // replace_element leaves a single species and sets the label to the element, but keeps the
  // site's properties.
  s.replace_element(1, "F");
  EXPECT_EQ(s.sites[1].species.size(), 1u);
  EXPECT_EQ(s.sites[1].species[0].element, "F");
  EXPECT_EQ(s.sites[1].label, "F");
  EXPECT_TRUE(json_equal(s.sites[1].properties, Json{{"k", 1}}));

  // append_site computes xyz from the matrix, sets label = element, occu 1 and no oxidation state,
  // and gives the site an empty properties object, not null.
  s.append_site("H", {0.5, 0.5, 0.5});
  ASSERT_EQ(s.sites.size(), 3u);
  const Site& h = s.sites[2];
  EXPECT_EQ(h.xyz, (Vec3{2, 2, 2}));
  EXPECT_EQ(h.label, "H");
  EXPECT_EQ(h.species[0].occu, 1.0);
  EXPECT_FALSE(h.species[0].oxidation_state.has_value());
  EXPECT_TRUE(json_equal(h.properties, Json::object()));

  // Removal shifts the later sites down, so the former sites 1 and 2 become 0 and 1.
  s.remove_site(0);
  EXPECT_EQ(s.element_at(0), "F");
  EXPECT_EQ(s.element_at(1), "H");
  PymatgenStructure single = read(structure_json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {site_json("X", {0, 0, 0})}));
  single.remove_site(0);
  EXPECT_TRUE(single.sites.empty());
}

TEST(ParentStructure, Lookup) {
  const Json a = structure_json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {site_json("A", {0, 0, 0})});
  const Json b = structure_json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {site_json("B", {0, 0, 0})});
  const std::string no_structure =
      "No structure found in inputs (checked __parent_outputs and params.structure_json)";
  struct Case {
    const char* name;
    Json inputs;
    std::string element;  // the first site's element, or the error text
  };
  // Parents are visited by ascending key ("m" before "z"). Within one parent, structure_json comes
  // before structure. structure_json may be an object or a text, but structure counts only as an
  // object. An empty text counts as absent. The first candidate present decides even when it
  // cannot be read, and it is not skipped.
  const Case cases[] = {
      {"empty inputs", Json::object(), no_structure},
      {"not an object", Json::array({1}), no_structure},
      {"empty param text", {{"params", {{"structure_json", ""}}}}, no_structure},
      {"param object", {{"params", {{"structure_json", a}}}}, "A"},
      {"param text", {{"params", {{"structure_json", a.dump()}}}}, "A"},
      {"param number", {{"params", {{"structure_json", 5}}}}, no_structure},
      {"empty text then structure",
       {{"__parent_outputs", {{"a", {{"structure_json", ""}}}, {"b", {{"structure", b}}}}}}, "B"},
      {"visited by ascending id", {{"__parent_outputs", {{"z", {{"structure", a}}}, {"m", {{"structure", b}}}}}}, "B"},
      {"structure_json object first", {{"__parent_outputs", {{"p", {{"structure_json", a}, {"structure", b}}}}}}, "A"},
      {"structure_json text first", {{"__parent_outputs", {{"p", {{"structure_json", a.dump()}, {"structure", b}}}}}}, "A"},
      {"structure as text is not taken",
       {{"__parent_outputs", {{"p", {{"structure", b.dump()}}}}}, {"params", {{"structure_json", a}}}}, "A"},
      {"parent before params", {{"__parent_outputs", {{"p", {{"structure", b}}}}}, {"params", {{"structure_json", a}}}}, "B"},
      {"parent outputs not objects", {{"__parent_outputs", {{"p", 3}, {"q", "x"}}}}, no_structure},
      {"bad first candidate decides",
       {{"__parent_outputs", {{"a", {{"structure_json", "not json"}}}, {"b", {{"structure", b}}}}}},
       "Failed to parse structure JSON: expected ident at line 1 column 2"},
      {"bad object candidate", {{"__parent_outputs", {{"a", {{"structure", Json::object()}}}, {"b", {{"structure", b}}}}}},
       "Failed to parse structure: missing field `lattice`"},
  };
  ToolExecutionContext ctx;
  // With no bound on memory, no case can fail for size, so too_large must stay false.
  ctx.max_value_bytes = SIZE_MAX;
  for (const auto& c : cases) {
    auto r = extract_parent_structure(ctx, c.inputs);
    if (r.ok()) {
      ASSERT_FALSE(r->sites.empty()) << c.name;
      EXPECT_EQ(r->element_at(0), c.element) << c.name;
    } else {
      EXPECT_EQ(r.error().message, c.element) << c.name;
      EXPECT_FALSE(r.error().too_large) << c.name;
    }
  }
}

// What a structure's outputs take is known before they are built: the value exactly as
// json_extent counts it, the text at most, for a structure as it is and as its supercell.
TEST(StructureExtent, SizesBeforeBuilding) {
  Json props_site = test::site_json("Fe", {0.25, 0.5, 0.75});
  props_site["properties"] = {{"magmom", 2.5}, {"tag", "a longer text than fifteen bytes"}};
  props_site["label"] = "a label longer than fifteen bytes";
  Json oxidised = test::site_json("O", {0.1, 0.2, 0.3});
  oxidised["species"][0]["oxidation_state"] = -2;
  oxidised["species"].push_back(Json{{"element", "N"}, {"occu", 0.5}});
  oxidised["properties"] = {{"orig_unit_cell_idx", 7}};
  // The cases combine long labels and property texts, oxidation states, a second species, and a
  // site that already carries orig_unit_cell_idx, which make_supercell replaces.
  const Json structures[] = {test::cubic_json(4, {}), test::perovskite_json(),
                             test::structure_json({{1e300, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {props_site, oxidised})};
  for (const Json& v : structures) {
    SCOPED_TRACE(v.dump());
    PymatgenStructure s = PymatgenStructure::from_value(v).value();
    StructureExtent e = structure_extent(s);
    EXPECT_EQ(e.value_bytes, json_extent(s.to_value()).bytes);
    EXPECT_GE(e.text_bytes, s.to_json().size());
    for (auto [na, nb, nc] : {std::array<uint64_t, 3>{1, 1, 1}, {2, 3, 1}, {3, 3, 3}}) {
      PymatgenStructure big = s.clone();
      big.make_supercell(na, nb, nc);
      // The supercell is counted from the unit cell, with cells = na*nb*nc and images = true for
      // the index marks, and compared with the structure actually built.
      StructureExtent b = structure_extent(s, na * nb * nc, true);
      EXPECT_EQ(b.value_bytes, json_extent(big.to_value()).bytes) << na << nb << nc;
      EXPECT_GE(b.text_bytes, big.to_json().size());
    }
  }
  // One more site as append_site makes it (its slot in the list included: five slots and six
  // take blocks 16 bytes apart).
  PymatgenStructure s = PymatgenStructure::from_value(test::perovskite_json()).value();
  const size_t before = json_extent(s.to_value()).bytes;
  s.append_site("Li", {0.5, 0.5, 0.5});
  // The structure's size grows by exactly the appended site's planned value size.
  EXPECT_EQ(json_extent(s.to_value()).bytes, before + appended_site_extent("Li").value_bytes);
}

// A new site's element is counted, not written: whether long, of control characters (six bytes
// each in a text), of quotes and backslashes, or beyond ASCII, its value exactly, and its texts,
// plain and quoted, at most and within the room left for the coordinates.
TEST(StructureExtent, AppendedSiteCountsItsElement) {
  // The elements cover two letters, 400 bytes, 400 control characters (six bytes each when
  // written), quotes and escapes, and multi-byte UTF-8.
  const std::string elements[] = {"Li", std::string(400, 'x'), std::string(400, '\x01'), "a\"b\\c\nd\te",
                                  "\xc3\xa9\xe2\x82\xac, and long enough to leave a string's own room"};
  for (const std::string& element : elements) {
    SCOPED_TRACE(to_json_string(element));
    PymatgenStructure s = PymatgenStructure::from_value(test::perovskite_json()).value();
    const size_t value = json_extent(s.to_value()).bytes;
    const size_t text = s.to_json().size(), quoted = to_json_string(s.to_json()).size();
    s.append_site(element, {0.5, 0.5, 0.5});
    // The growth is measured as the difference in text length, plain and quoted again as a JSON
    // string.
    const size_t text_grown = s.to_json().size() - text, quoted_grown = to_json_string(s.to_json()).size() - quoted;
    const StructureExtent e = appended_site_extent(element);
    EXPECT_EQ(json_extent(s.to_value()).bytes, value + e.value_bytes);
    EXPECT_GE(e.text_bytes, text_grown);
    // The plan may exceed the growth by up to 160 bytes, since the coordinates are counted at the
    // longest text a number can take.
    EXPECT_LE(e.text_bytes, text_grown + 160);
    EXPECT_GE(e.quoted_bytes, quoted_grown);
    EXPECT_LE(e.quoted_bytes, quoted_grown + 160);
  }
}

}  // namespace
}  // namespace vemro
