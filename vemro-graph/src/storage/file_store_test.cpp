/*
 * Tests FileArtifactStore against a real temporary folder: each case builds a store over a base
 * folder, drives save_json, save_file, load_json, list_node_artifacts or ensure_node_dir, and
 * checks both the returned references or error texts and what exists on disk afterwards. Error
 * texts are compared whole, OS wording and error number included, so they pin the message format.
 * The last two cases check the free helpers kind_from_extension and last_normal_component against
 * tables of paths.
 */
#include "storage/file_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "db_test_support.hpp"

namespace vemro {
namespace {

namespace fs = std::filesystem;

using dbtest::read_file;
using dbtest::TempDir;
using dbtest::write_file;

TEST(FileArtifactStore, SaveJsonWritesPrettyTextWithoutFinalNewline) {
  TempDir tmp;
  FileArtifactStore store(tmp.file("b"));
  auto ref = store.save_json("run-1", "relax", "result", Json{{"a", 1}});
  ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  std::string path = tmp.file("b/run-1/relax/result.json");
  EXPECT_EQ(ref->kind, ArtifactKind::Json);
  EXPECT_EQ(ref->path, path);
  EXPECT_FALSE(ref->uri.has_value());
  EXPECT_TRUE(ref->metadata.empty());
  // Only the id's length is pinned, not its value.
  EXPECT_EQ(ref->id.size(), 36u);
  // Two-space indentation, and the text ends at the closing brace.
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");

  // The name is used unchanged: "out.json" becomes out.json.json.
  auto twice = store.save_json("run-1", "relax", "out.json", Json::array({1.5, "x"}));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->path, tmp.file("b/run-1/relax/out.json.json"));

  // load_json gets the same unchanged name, so it reads back out.json.json.
  auto back = store.load_json("run-1", "relax", "out.json");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(json_equal(*back, Json::array({1.5, "x"})));
}

TEST(FileArtifactStore, LoadJsonFailures) {
  TempDir tmp;
  FileArtifactStore store(tmp.path());
  std::string missing = tmp.file("r/n/never.json");
  auto a = store.load_json("r", "n", "never");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(),
            "Storage error: Failed to read artifact " + missing + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp.file("r")));  // reading creates no folder

  // The node folder has to exist before write_file can place the test files in it.
  ASSERT_TRUE(store.ensure_node_dir("r", "n").ok());
  write_file(tmp.file("r/n/bad.json"), "{\"a\": ");
  auto b = store.load_json("r", "n", "bad");
  ASSERT_FALSE(b.ok());
  // Only the prefix is compared, because the parser's own message follows the colon.
  EXPECT_TRUE(b.error().to_string().starts_with("Storage error: Failed to parse JSON from " + tmp.file("r/n/bad.json") + ": "))
      << b.error().to_string();

  // A lone 0xe9 byte is not valid UTF-8; it is reported as a read failure, not a parse failure.
  write_file(tmp.file("r/n/latin.json"), "\"caf\xe9\"");
  auto c = store.load_json("r", "n", "latin");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().to_string().starts_with("Storage error: Failed to read artifact ")) << c.error().to_string();
}

TEST(FileArtifactStore, ListNodeArtifacts) {
  TempDir tmp;
  FileArtifactStore store(tmp.path());
  // Listing a node with no folder succeeds with an empty list and creates nothing.
  auto none = store.list_node_artifacts("run", "node");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(tmp.file("run")));

  auto dir = store.ensure_node_dir("run", "node");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp.file("run/node"));
  // "b.PNG" shows that extensions are matched with case, so it is a plain File.
  for (const char* f : {"a.csv", "b.PNG", "c.jpeg"}) write_file(tmp.file("run/node/") + f, "x");
  fs::create_directory(tmp.file("run/node/d"));
  fs::create_symlink(tmp.file("run/node/a.csv"), tmp.file("run/node/link.tsv"));
  fs::create_symlink(tmp.file("run/node/d"), tmp.file("run/node/dirlink.json"));

  // The expected map leaves out folder d and dirlink.json, a link to a folder, while link.tsv, a
  // link to a file, counts as a Table.
  auto refs = store.list_node_artifacts("run", "node");
  ASSERT_TRUE(refs.ok());
  std::map<std::string, ArtifactKind> kinds;
  // Results are keyed by file name, so the comparison does not depend on listing order.
  for (const auto& r : *refs) kinds[fs::path(*r.path).filename().string()] = r.kind;
  std::map<std::string, ArtifactKind> expected = {{"a.csv", ArtifactKind::Table},
                                                  {"b.PNG", ArtifactKind::File},
                                                  {"c.jpeg", ArtifactKind::Image},
                                                  {"link.tsv", ArtifactKind::Table}};
  EXPECT_EQ(kinds, expected);

  // Each listing makes new ids.
  auto again = store.list_node_artifacts("run", "node");
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*refs)[0].id, (*again)[0].id);

  // A node "folder" that is a file cannot be listed.
  write_file(tmp.file("run/plain"), "x");
  // "run/plain" is a regular file, so opening it as a folder fails with os error 20.
  auto file = store.list_node_artifacts("run", "plain");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().to_string(),
            "Storage error: Failed to read directory " + tmp.file("run/plain") + ": Not a directory (os error 20)");
}

TEST(FileArtifactStore, SaveFile) {
  TempDir tmp;
  FileArtifactStore store(tmp.file("base"));
  // A missing source is refused before any folder is made, so base stays absent.
  auto missing = store.save_file("r", "n", tmp.file("nope.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Storage error: Source file does not exist: " + tmp.file("nope.txt"));
  EXPECT_FALSE(fs::exists(tmp.file("base")));

  fs::create_directories(tmp.file("x"));
  write_file(tmp.file("x/plot.svg"), "<svg/>");
  ::chmod(tmp.file("x/plot.svg").c_str(), 0640);
  // The 0640 mode set above must survive the copy; stat checks it below.
  auto ref = store.save_file("r", "n", tmp.file("x/plot.svg"));
  ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  EXPECT_EQ(ref->kind, ArtifactKind::Image);
  EXPECT_EQ(ref->path, tmp.file("base/r/n/plot.svg"));
  EXPECT_EQ(read_file(*ref->path), "<svg/>");
  struct stat st {};
  ASSERT_EQ(::stat(ref->path->c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second copy replaces the first; a folder cannot be copied.
  write_file(tmp.file("x/plot.svg"), "<svg>2</svg>");
  ASSERT_TRUE(store.save_file("r", "n", tmp.file("x/plot.svg")).ok());
  EXPECT_EQ(read_file(tmp.file("base/r/n/plot.svg")), "<svg>2</svg>");

  // With the trailing slash the last component is "x", so the target is base/r/n/x, and copying a
  // folder fails with os error 21.
  auto folder = store.save_file("r", "n", tmp.file("x") + "/");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().to_string(), "Storage error: Failed to copy " + tmp.file("x") + "/ -> " +
                                            tmp.file("base/r/n/x") + ": Is a directory (os error 21)");

  // A path ending in ".." has no normal last component, so save_file stops before copying.
  auto parent = store.save_file("r", "n", tmp.file("x") + "/..");
  ASSERT_FALSE(parent.ok());
  EXPECT_EQ(parent.error().to_string(), "Storage error: Cannot extract filename from: " + tmp.file("x") + "/..");
  auto root = store.save_file("r", "n", "/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().to_string(), "Storage error: Cannot extract filename from: /");
}

// The base is a regular file, so creating base/r/n under it fails with os error 20.
TEST(FileArtifactStore, NodeFolderCannotBeCreated) {
  TempDir tmp;
  write_file(tmp.file("file"), "x");
  FileArtifactStore store(tmp.file("file"));
  auto r = store.save_json("r", "n", "v", Json(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Storage error: Failed to create artifact directory " + tmp.file("file/r/n") +
                                       ": Not a directory (os error 20)");
}

// Each bad value is tried as run id, node id and artifact name, through save, load, list and
// ensure. All six calls must fail with the same text, and nothing may appear under base.
TEST(FileArtifactStore, PathComponentsFromTheGraphAreChecked) {
  TempDir tmp;
  FileArtifactStore store(tmp.file("base"));
  write_file(tmp.file("secret.json"), "{}");
  // `shown` is the value as it appears quoted in the error, with a NUL written as \0.
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {{"", "\"\""},           {".", "\".\""},           {"..", "\"..\""},
               {"a/b", "\"a/b\""},     {"/etc", "\"/etc\""},     {std::string("a\0b", 3), "\"a\\0b\""},
               {"../../secret", "\"../../secret\""}};
  for (const auto& c : cases) {
    std::string expected = "Storage error: Invalid artifact path component: " + c.shown;
    auto as_run = store.save_json(c.value, "n", "v", Json(1));
    auto as_node = store.load_json("r", c.value, "v");
    auto as_name = store.load_json("r", "n", c.value);
    auto as_name_save = store.save_json("r", "n", c.value, Json(1));
    auto listed = store.list_node_artifacts(c.value, "n");
    auto dir = store.ensure_node_dir("r", c.value);
    for (const auto* e : {&as_run.error(), &as_node.error(), &as_name.error(), &as_name_save.error(),
                          &listed.error(), &dir.error()})
      EXPECT_EQ(e->to_string(), expected) << c.shown;
  }
  // None of the refused calls created the base folder.
  EXPECT_FALSE(fs::exists(tmp.file("base")));
  // Names that merely contain dots are fine.
  EXPECT_TRUE(store.save_json("run.1", "..node", "a..b", Json(1)).ok());
}

// Edge cases: ".json" has only a leading dot and so no extension. "dir.csv/" still gives Table
// because the trailing slash is passed over. In "x.d/file" the dot belongs to a folder. "a." has
// an empty extension. "x/.." has no normal component.
TEST(FileArtifactStore, KindFromExtension) {
  struct Case {
    const char* path;
    ArtifactKind kind;
  } cases[] = {
      {"x.json", ArtifactKind::Json},        {"/a/b/x.json", ArtifactKind::Json},
      {".json", ArtifactKind::File},         {"archive.tar.gz", ArtifactKind::File},
      {"README", ArtifactKind::File},        {"a.PNG", ArtifactKind::File},
      {"a.png", ArtifactKind::Image},        {"a.jpg", ArtifactKind::Image},
      {"a.jpeg", ArtifactKind::Image},       {"a.gif", ArtifactKind::Image},
      {"a.svg", ArtifactKind::Image},        {"a.csv", ArtifactKind::Table},
      {"a.tsv", ArtifactKind::Table},        {"dir.csv/", ArtifactKind::Table},
      {"a.", ArtifactKind::File},            {"a.\xff", ArtifactKind::File},
      {"", ArtifactKind::File},              {"x/..", ArtifactKind::File},
      {"x.d/file", ArtifactKind::File},
  };
  for (const auto& c : cases) EXPECT_EQ(FileArtifactStore::kind_from_extension(c.path), c.kind) << c.path;
}

// "./x" and "foo/." show "." being passed over; "/..x" shows that a name merely starting with dots
// is normal; "a/.." gives nothing rather than "a".
TEST(FileArtifactStore, LastNormalComponent) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
  } cases[] = {
      {"a/b/c.txt", "c.txt"}, {"x/", "x"},          {"foo/.", "foo"}, {"foo/./", "foo"},
      {"a//b//", "b"},        {"plain", "plain"},   {"..", {}},       {"a/..", {}},
      {"a/../", {}},          {"/", {}},            {".", {}},        {"", {}},
      {"./x", "x"},           {"/..x", "..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_normal_component(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace vemro
