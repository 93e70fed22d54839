/*
 * Runs the path-text helpers and every file handler against a scratch folder, with HOME pointed
 * inside it so that "~" paths land there too. Each test calls the handlers directly and compares
 * their "<step>: <cause>" error texts in full, so a changed step name or cause shows up here.
 * Browsing tests check both listing and order, and how the file browser and the database picker
 * differ on links, hidden names, filters and the root's parent. Move and rename share one DbState,
 * the current project they carry along.
 */
#include "db/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "command/invoke.hpp"
#include "db_test_support.hpp"
#include "db/util_paths.hpp"

namespace vemro::db {
namespace {

using dbtest::read_file;
using dbtest::write_file;

// lstat does not follow links, so a link, even a dangling one, counts as existing; the delete
// tests use this to see that the link itself went, not just its target.
bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A fresh folder, and HOME pointed at a folder inside it; HOME is restored at the end.
class FilesTest : public ::testing::Test {
 protected:
  // HOME is moved into the scratch folder so every "~" the handlers expand stays inside it; the
  // earlier value is kept for TearDown.
  void SetUp() override {
    root = tmp.path();
    home = root + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // An unset HOME leaves saved_home empty, so TearDown unsets HOME again rather than setting it
    // to an empty text.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // Joins with a plain "/" and no normalising, so at("link/.") keeps its "." for the delete test.
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }

  dbtest::TempDir tmp;
  std::string root, home;
  // Default-constructed and shared by every move and rename of a test.
  DbState state;  // the current project, which moves carry along
  std::optional<std::string> saved_home;
};

// Flattens a listing to "name:type" texts so that one comparison checks both order and kind.
std::vector<std::string> names_and_types(const BrowseResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.name + ":" + i.type);
  return out;
}

// Worked cases: "//a//b" gives "b" with parent "/a", so repeated slashes collapse; "f.txt" has
// parent "" while "/" and "" have none; "a/.." names nothing and has parent "a".
TEST(PathText, LastComponentAndParent) {
  struct Case {
    const char* path;
    const char* name;
    std::optional<std::string> parent;
  } cases[] = {
      {"/a/b.txt", "b.txt", "/a"}, {"/a/b/", "b", "/a"},      {"a/b/.", "b", "a"},  {"/", "", std::nullopt},
      {"", "", std::nullopt},      {"f.txt", "f.txt", ""},     {"a/..", "", "a"},    {"/a", "a", "/"},
      {"./x", "x", "."},           {"//a//b", "b", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_component(c.path), c.name) << c.path;
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  }
}

// "İ" becomes two code points, "i" plus U+0307; a Σ alone or before another letter stays σ, and
// only the one ending "ΟΔΟΣ" becomes ς.
TEST(PathText, UnicodeLowerUsesFullMapping) {
  EXPECT_EQ(unicode_lower("ÄBc"), "äbc");
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("Σ"), "σ");
  EXPECT_EQ(unicode_lower("ΣΑ"), "σα");
  EXPECT_EQ(unicode_lower("ÉCLAIR"), "éclair");
}

// Hidden names (".hidden", ".cache") are left out; folders come first, then files, each group
// sorted by its lower-cased name.
TEST_F(FilesTest, BrowserOrdersFoldersFirstThenByLowerCaseName) {
  const std::string d = at("list");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  for (const char* f : {"b.txt", "A.txt", ".hidden", "Éa", "ea", "ab"}) write_file(d + "/" + f, "x");
  for (const char* f : {"Zeta", "alpha", ".cache"}) ASSERT_EQ(::mkdir((d + "/" + f).c_str(), 0755), 0);
  // The browser does not follow this link and lists it as a file; the picker below follows it and
  // lists it as a folder.
  ASSERT_EQ(::symlink((d + "/alpha").c_str(), (d + "/link").c_str()), 0);
  // 0xFF is never valid UTF-8, so both the shown name and the returned path carry U+FFFD.
  write_file(d + "/\xff.txt", "x");

  auto r = db_browse_files(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dir, d);
  // d is root + "/list", so its parent is root.
  EXPECT_EQ(r->parent, root);
  // Lower-cased names compare as UTF-8 bytes, so "éa" (0xC3..) sorts after every ASCII name,
  // and a name that cannot be decoded shows U+FFFD, which sorts last.
  EXPECT_EQ(names_and_types(*r), (std::vector<std::string>{"alpha:dir", "Zeta:dir", "A.txt:file", "ab:file",
                                                           "b.txt:file", "ea:file", "link:file", "Éa:file",
                                                           "\xEF\xBF\xBD.txt:file"}));
  EXPECT_EQ(r->items[0].path, d + "/alpha");
  EXPECT_EQ(r->items.back().path, d + "/\xEF\xBF\xBD.txt");

  // The picker follows the link and lists it as a folder.
  auto p = db_browse_directory(d);
  ASSERT_TRUE(p.ok()) << p.error();
  // The picker keeps only folders and database files, and none of the files here qualify; "link"
  // sorts before "Zeta" because the comparison uses lower-cased names.
  EXPECT_EQ(names_and_types(*p), (std::vector<std::string>{"alpha:dir", "link:dir", "Zeta:dir"}));
}

TEST_F(FilesTest, BrowserResolvesLinksAndTildeAndRoot) {
  ASSERT_EQ(::mkdir((home + "/sub").c_str(), 0755), 0);
  write_file(home + "/.profile", "");
  write_file(home + "/f", "");
  // An absent folder means "~", which is home; ".profile" is hidden.
  auto r = db_browse_files(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dir, home);
  EXPECT_EQ(r->parent, root);
  EXPECT_EQ(names_and_types(*r), (std::vector<std::string>{"sub:dir", "f:file"}));

  ASSERT_EQ(::symlink(home.c_str(), at("homelink").c_str()), 0);
  // The reply names the resolved folder: "homelink/sub/.." resolves through the link to home, not
  // to homelink.
  auto via_link = db_browse_files(at("homelink") + "/sub/..");
  ASSERT_TRUE(via_link.ok()) << via_link.error();
  EXPECT_EQ(via_link->dir, home);

  auto rootr = db_browse_files("/");
  ASSERT_TRUE(rootr.ok());
  EXPECT_EQ(rootr->dir, "/");
  // The two browsers differ at the root: the file browser gives an empty parent, the picker gives
  // "/" itself.
  EXPECT_EQ(rootr->parent, "");
  auto rootp = db_browse_directory("/");
  ASSERT_TRUE(rootp.ok());
  EXPECT_EQ(rootp->dir, "/");
  EXPECT_EQ(rootp->parent, "/");
}

TEST_F(FilesTest, PickerFiltersDatabaseFilesAndExpandsItsOwnTilde) {
  const std::string d = home + "/dbs";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  // Of these files only names ending in .db, .sqlite or .sqlite3, in any letter case, and not
  // hidden, are expected in the listing: "runs.DB", "old.sqlite3" and "a.Sqlite".
  for (const char* f : {"runs.DB", "old.sqlite3", "notes.txt", ".cache.db", "plain", "a.Sqlite"}) write_file(d + "/" + f, "");
  ASSERT_EQ(::mkdir((d + "/x").c_str(), 0755), 0);

  // Three spellings of home's "dbs" that the picker's own tilde rules all resolve to d, with home
  // as the parent.
  for (const char* arg : {"~/dbs", "~~//dbs", "~dbs"}) {
    auto r = db_browse_directory(std::string(arg));
    ASSERT_TRUE(r.ok()) << arg << ": " << r.error();
    EXPECT_EQ(r->dir, d) << arg;
    EXPECT_EQ(r->parent, home) << arg;
    EXPECT_EQ(names_and_types(*r), (std::vector<std::string>{"x:dir", "a.Sqlite:file", "old.sqlite3:file",
                                                             "runs.DB:file"}))
        << arg;
  }
  auto h = db_browse_directory(std::nullopt);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->dir, home);
}

// The file browser reports a step and an OS cause; the picker reports every failure, including an
// empty path, as "Not a directory: " followed by the path it was given.
TEST_F(FilesTest, MissingFoldersAndFilesAreRefused) {
  const std::string missing = at("nope/deeper");
  write_file(at("file"), "x");
  struct Case {
    Result<BrowseResult, std::string> got;
    std::string error;
  } cases[] = {
      {db_browse_files(missing), "resolve path: No such file or directory (os error 2)"},
      {db_browse_files(at("file")), "read dir: Not a directory (os error 20)"},
      {db_browse_directory(missing), "Not a directory: " + missing},
      {db_browse_directory(std::string()), "Not a directory: "},
      {db_browse_directory(at("file")), "Not a directory: " + at("file")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.error;
    EXPECT_EQ(c.got.error(), c.error);
  }
}

// Missing parent folders are created on write, and the reply's name is the path's last component.
TEST_F(FilesTest, ReadAndWriteText) {
  // Parents are created, a second write replaces the content.
  auto w = db_write_file(at("a/b/c/notes.txt"), "first");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->path, at("a/b/c/notes.txt"));
  EXPECT_EQ(w->name, "notes.txt");
  ASSERT_TRUE(db_write_file(at("a/b/c/notes.txt"), "2nd").ok());
  EXPECT_EQ(read_file(at("a/b/c/notes.txt")), "2nd");

  const std::string nul("a\0b", 3);
  ASSERT_TRUE(db_write_file(at("nul.txt"), nul).ok());
  auto r = db_read_file(at("nul.txt"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), R"({"path":")" + at("nul.txt") + R"(","name":"nul.txt","content":"a\u0000b"})");

  write_file(at("empty"), "");
  EXPECT_EQ(Json::parse(db_read_file(at("empty")).value())["content"], "");

  write_file(at("latin1.txt"), "caf\xe9");
  // Content that is not valid UTF-8, here a single Latin-1 é byte, is refused rather than altered.
  EXPECT_EQ(db_read_file(at("latin1.txt")).error(), "read file: stream did not contain valid UTF-8");
  EXPECT_EQ(db_read_file(at("missing")).error(), "read file: No such file or directory (os error 2)");
  EXPECT_EQ(db_read_file(root).error(), "read file: not a regular file");

  // A file where a parent folder should be.
  write_file(at("blocker"), "");
  // A regular file where a parent folder should be makes the parent-creation step fail.
  EXPECT_EQ(db_write_file(at("blocker/x/y.txt"), "").error(), "create parent dirs: Not a directory (os error 20)");
  EXPECT_EQ(db_write_file(root, "").error(), "write file: Is a directory (os error 21)");
  // A NUL byte must not cut the path short and name another file.
  EXPECT_EQ(db_write_file(at("nul.txt") + std::string("\0.bak", 5), "x").error(),
            "write file: path contains a NUL byte");
  EXPECT_EQ(read_file(at("nul.txt")), nul);
}

// Expecting error 6 (ENXIO) instead of a hang shows that writing to a FIFO with no reader does not
// wait for one, and reading one is refused by its type.
TEST_F(FilesTest, FifosNeverBlock) {
  const std::string fifo = at("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(db_read_file(fifo).error(), "read file: not a regular file");
  EXPECT_EQ(db_fs_copy(fifo, at("out")).error(),
            "copy: the source path is neither a regular file nor a symlink to a regular file");
  write_file(at("src"), "x");
  // No reader on the other end: refused at once instead of waiting for one.
  EXPECT_EQ(db_fs_copy(at("src"), fifo).error(), "copy: No such device or address (os error 6)");
  EXPECT_EQ(db_write_file(fifo, "x").error(), "write file: No such device or address (os error 6)");
}

// The copy takes the source's mode (0750 over 0600) and replaces the longer old content whole,
// with no tail left over.
TEST_F(FilesTest, CopyKeepsModeAndRefusesTheSameFile) {
  write_file(at("src.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(at("src.sh").c_str(), 0750), 0);
  write_file(at("dst.sh"), "old longer content");
  ASSERT_EQ(::chmod(at("dst.sh").c_str(), 0600), 0);
  auto r = db_fs_copy(at("src.sh"), at("dst.sh"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->message, "Copied to " + at("dst.sh"));
  EXPECT_EQ(read_file(at("dst.sh")), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat(at("dst.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A larger file through the kernel's copy path, into a new file.
  std::string big(3 << 20, 'q');
  write_file(at("big"), big);
  ASSERT_TRUE(db_fs_copy(at("big"), at("big2")).ok());
  EXPECT_EQ(read_file(at("big2")), big);

  ASSERT_EQ(::link(at("src.sh").c_str(), at("hard").c_str()), 0);
  ASSERT_EQ(::symlink(at("src.sh").c_str(), at("soft").c_str()), 0);
  // Sameness is judged by the file, not by the text: the same path, a hard link, a symlink and a
  // "/./" spelling are all refused, and the source keeps its content.
  for (const auto& other : {at("src.sh"), at("hard"), at("soft"), root + "/./src.sh"}) {
    EXPECT_EQ(db_fs_copy(at("src.sh"), other).error(), "copy: source and destination are the same file") << other;
    EXPECT_EQ(read_file(at("src.sh")), "#!/bin/sh\n");
  }
  EXPECT_EQ(db_fs_copy(root, at("x")).error(),
            "copy: the source path is neither a regular file nor a symlink to a regular file");
  // A folder as destination fails with EISDIR; the file is not copied into the folder.
  EXPECT_EQ(db_fs_copy(at("src.sh"), root).error(), "copy: Is a directory (os error 21)");
  EXPECT_EQ(db_fs_copy(at("missing"), at("x")).error(), "copy: No such file or directory (os error 2)");
}

TEST_F(FilesTest, MoveRenameAndMkdir) {
  write_file(at("a.txt"), "a");
  auto mv = db_fs_move(state, at("a.txt"), at("b.txt"));
  ASSERT_TRUE(mv.ok()) << mv.error();
  EXPECT_EQ(mv->message, "Moved to " + at("b.txt"));
  auto rn = db_fs_rename(state, at("b.txt"), at("c.txt"));
  ASSERT_TRUE(rn.ok());
  EXPECT_EQ(rn->message, "Renamed to " + at("c.txt"));
  EXPECT_EQ(read_file(at("c.txt")), "a");
  // The same failure gets a different step name, "rename" or "move", depending on which handler
  // ran.
  EXPECT_EQ(db_fs_rename(state, at("missing"), at("x")).error(), "rename: No such file or directory (os error 2)");
  EXPECT_EQ(db_fs_move(state, at("missing"), at("x")).error(), "move: No such file or directory (os error 2)");

  // A folder may replace an empty folder only.
  ASSERT_TRUE(db_fs_mkdir(at("d1/inner")).ok());
  ASSERT_TRUE(db_fs_mkdir(at("d2")).ok());
  // d2 is still empty here, so d1 may replace it; after that d2 holds "inner", and moving d3 onto
  // it fails with ENOTEMPTY.
  EXPECT_TRUE(db_fs_move(state, at("d1"), at("d2")).ok());
  ASSERT_TRUE(db_fs_mkdir(at("d3")).ok());
  EXPECT_EQ(db_fs_move(state, at("d3"), at("d2")).error(), "move: Directory not empty (os error 39)");

  // Creating a folder that already exists succeeds with the usual message; only a file in the way
  // (EEXIST) or a file as a parent (ENOTDIR) is refused.
  auto mk = db_fs_mkdir(at("d2"));
  ASSERT_TRUE(mk.ok());
  EXPECT_EQ(mk->message, "Created " + at("d2"));
  EXPECT_EQ(db_fs_mkdir(at("c.txt")).error(), "mkdir: File exists (os error 17)");
  EXPECT_EQ(db_fs_mkdir(at("c.txt/sub")).error(), "mkdir: Not a directory (os error 20)");
}

// There is no copy-and-delete fallback: a move to another device fails with EXDEV, the source
// stays, and nothing appears at the destination.
TEST_F(FilesTest, MoveAcrossFileSystemsFails) {
  struct stat a {}, b {};
  if (::stat(root.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "the temporary folder and /dev/shm are one file system here";
  write_file(at("m.txt"), "m");
  // The process id in the name keeps test runs that happen at the same time from colliding in the
  // shared /dev/shm.
  std::string dst = "/dev/shm/vemro-files-" + std::to_string(::getpid()) + ".txt";
  EXPECT_EQ(db_fs_move(state, at("m.txt"), dst).error(), "move: Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(at("m.txt")), "m");
  EXPECT_FALSE(exists_nofollow(dst));
}

TEST_F(FilesTest, DeleteNeverFollowsLinks) {
  // outside/keep.txt must survive every delete below.
  ASSERT_TRUE(db_write_file(at("outside/keep.txt"), "keep").ok());
  ASSERT_TRUE(db_write_file(at("tree/a/b/c.txt"), "c").ok());
  ASSERT_TRUE(db_write_file(at("tree/top.txt"), "t").ok());
  ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/a/to_outside").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside/keep.txt").c_str(), at("tree/to_file").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("tree/a/fifo").c_str(), 0644), 0);

  // The whole tree goes, including a link to a folder outside it, a link to a file and a FIFO,
  // while the targets outside the tree stay intact.
  auto r = db_fs_delete(at("tree"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->message, "Deleted " + at("tree"));
  EXPECT_FALSE(exists_nofollow(at("tree")));
  EXPECT_EQ(read_file(at("outside/keep.txt")), "keep");

  // A link to a folder, named with or without a trailing slash, goes as a link; "link/." names
  // the folder by another name and is refused, as rm refuses it.
  for (const char* name : {"link", "link/"}) {
    // The link is made again on each pass, because the previous pass deleted it.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("link").c_str()), 0);
    auto l = db_fs_delete(at(name));
    ASSERT_TRUE(l.ok()) << name << ": " << l.error();
    EXPECT_FALSE(exists_nofollow(at("link"))) << name;
    EXPECT_EQ(read_file(at("outside/keep.txt")), "keep") << name;
  }
  ASSERT_EQ(::symlink(at("outside").c_str(), at("link").c_str()), 0);
  EXPECT_EQ(db_fs_delete(at("link/.")).error(), "rmdir: refusing to remove \".\" or \"..\": " + at("link/."));
  EXPECT_TRUE(exists_nofollow(at("link")));
  EXPECT_EQ(read_file(at("outside/keep.txt")), "keep");

  write_file(at("f.txt"), "");
  EXPECT_EQ(db_fs_delete(at("f.txt"))->message, "Deleted " + at("f.txt"));
  // A second delete of the same file, and a dangling link, both fail at the "stat" step as
  // missing.
  EXPECT_EQ(db_fs_delete(at("f.txt")).error(), "stat: No such file or directory (os error 2)");
  ASSERT_EQ(::symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  EXPECT_EQ(db_fs_delete(at("dangling")).error(), "stat: No such file or directory (os error 2)");
}

TEST_F(FilesTest, TildePathsAreExpandedEverywhere) {
  auto mk = db_fs_mkdir("~/x");
  ASSERT_TRUE(mk.ok());
  EXPECT_EQ(mk->message, "Created " + home + "/x");
  auto w = db_write_file("~/x/f.txt", "hi");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->path, home + "/x/f.txt");
  EXPECT_EQ(Json::parse(db_read_file("~/x/f.txt").value())["path"], home + "/x/f.txt");
  EXPECT_EQ(db_fs_copy("~/x/f.txt", "~/x/g.txt")->message, "Copied to " + home + "/x/g.txt");
  EXPECT_EQ(db_fs_move(state, "~/x/g.txt", "~/x/h.txt")->message, "Moved to " + home + "/x/h.txt");
  // The doubled slash after "~" is collapsed in the path the message reports.
  EXPECT_EQ(db_fs_rename(state, "~/x/h.txt", "~//x/i.txt")->message, "Renamed to " + home + "/x/i.txt");
  EXPECT_EQ(db_browse_files(std::string("~/x"))->dir, home + "/x");
  EXPECT_EQ(db_fs_delete("~/x")->message, "Deleted " + home + "/x");
  EXPECT_FALSE(exists_nofollow(home + "/x"));
}

}  // namespace
}  // namespace vemro::db
