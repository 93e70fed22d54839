// The structure record and the structure tools against pymatgen (Debian's python3-pymatgen):
// pymatgen reads the records we write and we read the records it writes; lattice parameters,
// volume and Cartesian coordinates agree to 1e-12; supercells agree as multisets of (element,
// fractional coordinates modulo 1); uniaxial strain, vacancy, substitution and interstitial
// agree with apply_strain, remove_sites, replace and append.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/test_structures.hpp"

namespace vemro {
namespace {

namespace fs = std::filesystem;

// Absolute tolerance for values up to 1 and relative above it, through close; also the EXPECT_NEAR
// bound on wrapped supercell coordinates, which all lie in [0, 1).
constexpr double kTol = 1e-12;

// Close to 1e-12, relative for values above 1.
bool close(double a, double b) { return std::fabs(a - b) <= kTol * std::max(1.0, std::fabs(b)); }

// A fresh directory for the suite's task and result files; the destructor removes it with
// everything written into it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vemro-structure-peer-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why it is given
    // tmpl.data() rather than a copy; the returned pointer names the directory it created.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The whole file as one string; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A cell with no right angles, four sites of three elements and charge -2, so every lattice
// parameter, the angles and the charge field all carry information; each call builds a new record.
Json triclinic() {
  Json s = test::structure_json({{4.1, 0.05, 0.0}, {0.7, 3.9, 0.0}, {-0.3, 0.45, 5.2}},
                                {test::site_json("Ti", {0.1, 0.2, 0.3}), test::site_json("O", {0.55, 0.15, 0.95}),
                                 test::site_json("O", {0.8, 0.65, 0.4}), test::site_json("Sr", {0.33, 0.77, 0.61})});
  s["charge"] = -2.0;
  return s;
}

// On a parse failure this records a test failure with the parser's message and returns a default
// structure, so the caller goes on rather than stopping.
PymatgenStructure read(const Json& v) {
  auto r = PymatgenStructure::from_value(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : PymatgenStructure{};
}

const ToolExecutionContext kCtx{};

// On failure this records the tool's error message and returns an empty Json instead of the output
// under `key`.
Json tool_structure(ToolOutcome r, const char* key = "structure") {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r->outputs[key] : Json();
}

// Tool input with the structure as the "structure" output of one parent named "p", and the tool's
// own params beside it.
Json with_parent(const Json& structure, Json params) {
  return Json{{"params", std::move(params)}, {"__parent_outputs", {{"p", {{"structure", structure}}}}}};
}

// Elements and coordinates of our written structure and of pymatgen's site list agree, in order.
void expect_same_sites(const Json& ours, const Json& theirs, const std::string& what) {
  // Counts are asserted first so the loop never indexes past either list; a failure here leaves
  // only this helper, not the calling test.
  ASSERT_EQ(ours["sites"].size(), theirs.size()) << what;
  for (size_t i = 0; i < theirs.size(); ++i) {
    const Json& o = ours["sites"][i];
    // Only the first species of each of our sites is compared, against the single element pymatgen
    // reports for that site.
    EXPECT_EQ(o["species"][0]["element"], theirs[i]["element"]) << what << " site " << i;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_TRUE(close(o["abc"][k].get<double>(), theirs[i]["abc"][k].get<double>())) << what << " site " << i;
      EXPECT_TRUE(close(o["xyz"][k].get<double>(), theirs[i]["xyz"][k].get<double>()))
          << what << " site " << i << ": " << o["xyz"][k] << " vs " << theirs[i]["xyz"][k];
    }
  }
}

// Ours holds the matrix under lattice.matrix, pymatgen's result is the bare 3×3 array; each entry
// is compared with close.
void expect_same_matrix(const Json& ours, const Json& theirs, const std::string& what) {
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c)
      EXPECT_TRUE(close(ours["lattice"]["matrix"][r][c].get<double>(), theirs[r][c].get<double>()))
          << what << " [" << r << "][" << c << "]";
}

// Fractional coordinates modulo 1, with values within 1e-9 of 1 taken as 0.
double wrap(double x) {
  // For example -0.25 becomes 0.75, and 0.9999999999 is above 1 - 1e-9 and becomes 0, so a point
  // on one face of the cell and its image on the opposite face count as the same point.
  double w = x - std::floor(x);
  return w > 1 - 1e-9 ? 0.0 : w;
}

using Image = std::pair<std::string, Vec3>;
// (element, wrapped fractional coordinates) for each site, sorted, so two lists holding the same
// points in different orders line up index by index; our sites name the element under species[0],
// pymatgen's under element.
std::vector<Image> images(const Json& sites, bool ours) {
  std::vector<Image> out;
  for (const Json& s : sites) {
    const Json& abc = s["abc"];
    out.push_back({ours ? s["species"][0]["element"].get<std::string>() : s["element"].get<std::string>(),
                   {wrap(abc[0].get<double>()), wrap(abc[1].get<double>()), wrap(abc[2].get<double>())}});
  }
  // Sort on coordinates rounded well above the tolerance so equal points meet.
  auto key = [](const Image& im) {
    // Coordinates are scaled by 1e8 and rounded, so values that differ by about 1e-12 share a key;
    // 0.123456789 becomes 12345679.
    return std::make_tuple(im.first, std::llround(im.second[0] * 1e8), std::llround(im.second[1] * 1e8),
                           std::llround(im.second[2] * 1e8));
  };
  std::sort(out.begin(), out.end(), [&](const Image& a, const Image& b) { return key(a) < key(b); });
  return out;
}

// pymatgen runs once for the whole suite, in SetUpTestSuite; the records we wrote and its results
// are static, so every test reads the same peer output by position.
class StructurePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Records we write: one with oxidation states and properties, a charged triclinic cell and
    // a supercell of it.
    PymatgenStructure perov = read(test::perovskite_json());
    // Oxidation states on two sites and a magmom property on one make species and site properties
    // travel through pymatgen and back.
    perov.sites[0].species[0].oxidation_state = 2.0;
    perov.sites[1].species[0].oxidation_state = 4.0;
    perov.sites[1].properties = {{"magmom", 0.5}};
    PymatgenStructure tri = read(triclinic());
    // The supercell is built from a clone so tri is still written unchanged as its own record;
    // 2×1×3 turns its four sites into 24.
    PymatgenStructure super = tri.clone();
    super.make_supercell(2, 1, 3);
    written_ = {perov.to_value(), tri.to_value(), super.to_value()};

    // Task file for the Python script: the three records to read and rewrite, then the base cell
    // with the same scaling factors, strain magnitudes and defect parameters the tests below give
    // our tools, in the same order. The interstitial point is site 1, (0.55, 0.15, 0.95), moved
    // half a cell along each axis and taken modulo 1: (0.05, 0.65, 0.45).
    Json tasks = {{"structures", written_},
                  {"base", triclinic()},
                  {"supercells", {{2, 2, 1}, {1, 3, 2}, {3, 1, 1}}},
                  {"strains", {-0.05, 0.0125, 0.05}},
                  {"vacancy", 2},
                  {"substitution", {1, "F"}},
                  {"interstitial", {"Li", {std::fmod(0.55 + 0.5, 1.0), std::fmod(0.15 + 0.5, 1.0),
                                           std::fmod(0.95 + 0.5, 1.0)}}}};
    std::ofstream(dir_->path / "tasks.json") << tasks.dump();
    // VEMRO_SOURCE_DIR is pasted between the two string literals at compile time; the task and
    // result paths follow as the script's two arguments.
    std::string cmd = "/usr/bin/python3 " VEMRO_SOURCE_DIR "/tests/peer/structure_pymatgen.py " +
                      (dir_->path / "tasks.json").string() + " " + (dir_->path / "out.json").string();
    // When the script fails, the ASSERT leaves SetUpTestSuite with peer_ still null, and SetUp
    // then fails every test with "pymatgen did not run".
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    auto parsed = parse_json(read_file(dir_->path / "out.json"));
    ASSERT_TRUE(parsed.ok());
    // peer_ is set only once out.json has parsed.
    peer_ = new Json(std::move(parsed).value());
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(peer_, nullptr) << "pymatgen did not run"; }

  static inline TempDir* dir_ = nullptr;
  static inline Json* peer_ = nullptr;
  static inline std::vector<Json> written_;
};

// Our lattice's a, b, c, alpha, beta, gamma and volume are matched against pymatgen's params array
// in that order.
TEST_F(StructurePeer, PymatgenReadsOurRecordsWithTheSameGeometry) {
  for (size_t i = 0; i < written_.size(); ++i) {
    const Json& ours = written_[i];
    const Json& theirs = (*peer_)["structures"][i];
    const char* keys[] = {"a", "b", "c", "alpha", "beta", "gamma", "volume"};
    for (size_t k = 0; k < 7; ++k)
      EXPECT_TRUE(close(ours["lattice"][keys[k]].get<double>(), theirs["params"][k].get<double>()))
          << "structure " << i << " " << keys[k] << ": " << ours["lattice"][keys[k]] << " vs " << theirs["params"][k];
    expect_same_sites(ours, theirs["sites"], "structure " + std::to_string(i));
    // Compared exactly: -2.0 goes through both sides without rounding.
    EXPECT_EQ(ours["charge"].get<double>(), theirs["charge"].get<double>());
  }
}

// pymatgen's dict form and its JSON text are both read, written again and compared with what we
// gave it; the matrix, abc and species must match exactly, and xyz is left out.
TEST_F(StructurePeer, WeReadPymatgensRecords) {
  for (size_t i = 0; i < written_.size(); ++i) {
    const Json& theirs = (*peer_)["structures"][i];
    PymatgenStructure from_dict = read(theirs["as_dict"]);
    auto from_text = PymatgenStructure::from_json(theirs["as_json"].get<std::string>());
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    // Read back and written again, it is the record we gave pymatgen (up to rounding in xyz).
    for (const PymatgenStructure* s : {&from_dict, &from_text.value()}) {
      Json again = s->to_value();
      EXPECT_EQ(again["lattice"]["matrix"], written_[i]["lattice"]["matrix"]);
      ASSERT_EQ(again["sites"].size(), written_[i]["sites"].size());
      for (size_t k = 0; k < again["sites"].size(); ++k) {
        EXPECT_EQ(again["sites"][k]["abc"], written_[i]["sites"][k]["abc"]);
        EXPECT_EQ(again["sites"][k]["species"], written_[i]["sites"][k]["species"]) << i << " " << k;
      }
      EXPECT_TRUE(json_equal(again["charge"], written_[i]["charge"]));
    }
  }
  // Site properties come through.
  PymatgenStructure perov = read((*peer_)["structures"][0]["as_dict"]);
  EXPECT_TRUE(json_equal(perov.sites[1].properties["magmom"], Json(0.5)));
}

TEST_F(StructurePeer, SupercellsAgreeAsMultisets) {
  // Binding the temporary to a const reference keeps it alive for the whole loop; the factors must
  // stay in the order given in the task file.
  const Json& factors = Json{{2, 2, 1}, {1, 3, 2}, {3, 1, 1}};
  for (size_t i = 0; i < factors.size(); ++i) {
    Json ours = tool_structure(run_supercell_gen(kCtx, with_parent(triclinic(), {{"scaling", factors[i]}})));
    const Json& theirs = (*peer_)["supercells"][i];
    expect_same_matrix(ours, theirs["matrix"], "supercell " + factors[i].dump());
    // Compared as sorted images because the two programs may list the sites of a supercell in
    // different orders or on different images of the cell.
    auto a = images(ours["sites"], true), b = images(theirs["sites"], false);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].first, b[k].first);
      for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[k].second[c], b[k].second[c], kTol) << factors[i] << " " << k;
    }
  }
}

TEST_F(StructurePeer, UniaxialStrainAgreesWithApplyStrain) {
  // The same magnitudes, in the same order, as in the task file.
  const double strains[] = {-0.05, 0.0125, 0.05};
  for (size_t i = 0; i < 3; ++i) {
    Json ours = tool_structure(run_strain_deform(kCtx, with_parent(triclinic(), {{"magnitude", strains[i]}})));
    const Json& theirs = (*peer_)["strains"][i];
    expect_same_matrix(ours, theirs["matrix"], "strain");
    expect_same_sites(ours, theirs["sites"], "strain");
  }
}

// The vacancy call gives no defect_type, so the tool's default for it is what is compared with
// pymatgen's vacancy at site 2; the substitution puts F on site 1 and the interstitial adds Li, as
// in the task file.
TEST_F(StructurePeer, PointDefectsAgree) {
  Json vacancy = tool_structure(run_defect_gen(kCtx, with_parent(triclinic(), {{"site_index", 2}})));
  expect_same_sites(vacancy, (*peer_)["vacancy"], "vacancy");
  Json substitution = tool_structure(run_defect_gen(
      kCtx, with_parent(triclinic(), {{"defect_type", "substitution"}, {"site_index", 1}, {"substitute_element", "F"}})));
  expect_same_sites(substitution, (*peer_)["substitution"], "substitution");
  Json interstitial = tool_structure(run_defect_gen(
      kCtx, with_parent(triclinic(), {{"defect_type", "interstitial"}, {"site_index", 1}, {"substitute_element", "Li"}})));
  expect_same_sites(interstitial, (*peer_)["interstitial"], "interstitial");
}

}  // namespace
}  // namespace vemro
