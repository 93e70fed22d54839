// The path helpers and the file plug-in within its scope, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin_test_support.hpp"
#include "shell/plugins/fd_path.hpp"

namespace vemro::shell::plugins {
namespace {

using testing::PluginFixture;
using testing::TempFolder;
using testing::slurp;
using namespace std::string_literals;

// Each row runs the four lexical helpers on one input without touching the file system. So
// dir_name keeps "." and ".." as written, while normalize_path folds them.
TEST(PathHelpers, LexicalRules) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* base;  // nullptr: none
    const char* dir;   // nullptr: none
    const char* ext;
  };
  // Worked rows: "a/../../b" keeps the ".." that has nothing to remove, giving "../b", while
  // "/../x" drops it at the root. "" normalizes to "." and, like "/", has no base or dir. A
  // leading dot (".bashrc") or trailing dot ("name.") gives no extension, and "x.tar.gz" gives
  // only the last one.
  const Case cases[] = {
      {"/a/b/c.cif", "/a/b/c.cif", "c.cif", "/a/b", "cif"},
      {"/a/./b/../c", "/a/c", "c", "/a/./b/..", ""},
      {"a/../../b", "../b", "b", "a/../..", ""},
      {"/../x", "/x", "x", "/..", ""},
      {"/", "/", nullptr, nullptr, ""},
      {"", ".", nullptr, nullptr, ""},
      {"x.tar.gz", "x.tar.gz", "x.tar.gz", ".", "gz"},
      {"/home/u/.bashrc", "/home/u/.bashrc", ".bashrc", "/home/u", ""},
      {"dir/", "dir", "dir", ".", ""},
      {"/a//b///", "/a/b", "b", "/a", ""},
      {"name.", "name.", "name.", ".", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure with the input of its row.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in), c.normalized);
    EXPECT_EQ(base_name(c.in), c.base ? std::optional<std::string>(c.base) : std::nullopt);
    EXPECT_EQ(dir_name(c.in), c.dir ? std::optional<std::string>(c.dir) : std::nullopt);
    EXPECT_EQ(ext_name(c.in), c.ext);
  }
  // Empty parts are skipped, and "../c" cancels "b".
  EXPECT_EQ(join_paths({"/a", "b/", "", "../c", "d.cif"}), "/a/c/d.cif");
  // A later absolute part is appended rather than restarted from; the doubled slash disappears.
  EXPECT_EQ(join_paths({"a", "/b"}), "a/b");
  // resolve_paths works from the last part back and stops at the first absolute one, so "c/../d"
  // under "/b" gives "/b/d" and "a" is never used. With no absolute part, or no parts at all, the
  // result starts from the working folder.
  EXPECT_EQ(resolve_paths({"a", "/b", "c/../d"}, "/cwd"), "/b/d");
  EXPECT_EQ(resolve_paths({"x", "y"}, "/cwd"), "/cwd/x/y");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
}

// Gives each test a temporary home and a user-dirs file with three kinds of entry: one under
// $HOME, one absolute, and one pointing at the home itself.
class PathPlugin : public PluginFixture {
 protected:
  TempFolder home_;
  void SetUp() override {
    PluginFixture::SetUp();
    // An absolute HOME wins over the password entry. XDG config and data are unset, so their
    // folders fall back under this home.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    // A relative value is ignored, so the cache folder becomes home/.cache.
    setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
    mkdir((home_ / ".config").c_str(), 0700);
    // XDG_MUSIC_DIR at "$HOME/" names the home folder itself, which user_dir reads as a folder
    // left unset. The first line matches no key.
    std::ofstream(home_ / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                      "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                                                      "XDG_MUSIC_DIR=\"$HOME/\"\n";
  }
};

TEST_F(PathPlugin, CommandsAndFolders) {
  const std::string& h = home_.path();
  // ".." cancels "x", so the join gives /data/y.cif.
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/data", "x", "..", "y.cif"}}}).value(), "/data/y.cif");
  EXPECT_EQ(call("plugin:path|normalize", {{"path", "a/./b/../c"}}).value(), "a/c");
  // The extension may be given with or without a dot. When the name does not end with it, the name
  // is returned whole.
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/d/x.cif"}, {"ext", "cif"}}).value(), "x");
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/d/x.cif"}, {"ext", ".xyz"}}).value(), "x.cif");
  EXPECT_EQ(call("plugin:path|dirname", {{"path", "/d/x.cif"}}).value(), "/d");
  EXPECT_EQ(call("plugin:path|extname", {{"path", "/d/x.cif"}}).value(), "cif");
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "d/x"}}).value(), false);
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "/d"}}).value(), true);
  // A single relative part starts from the process's working folder, so only the leading slash is
  // checked.
  EXPECT_TRUE(call("plugin:path|resolve", {{"paths", {"a"}}}).value().get<std::string>().front() == '/');
  EXPECT_EQ(error_of("plugin:path|basename", {{"path", "/"}}), "the path has no last component: /");
  EXPECT_EQ(error_of("plugin:path|dirname", {{"path", ""}}), "the path has no parent: ");

  auto dir = [&](const char* name) { return call("plugin:path|resolve_directory", {{"directory", name}}); };
  // These names map onto the environment set in SetUp. document comes from $HOME/Dokumente and
  // download from the absolute entry; desktop has no entry and falls back to home/Desktop.
  EXPECT_EQ(dir("home").value(), h);
  EXPECT_EQ(dir("document").value(), h + "/Dokumente");
  EXPECT_EQ(dir("download").value(), "/srv/downloads");
  EXPECT_EQ(dir("desktop").value(), h + "/Desktop");  // unset: the home's Desktop
  EXPECT_EQ(dir("config").value(), h + "/.config");
  EXPECT_EQ(dir("cache").value(), h + "/.cache");
  // The app folders append the manifest's identifier to the config, data or cache folder, and
  // appLog adds /logs under the data one.
  EXPECT_EQ(dir("appData").value(), h + "/.local/share/" + manifest_.config.identifier);
  EXPECT_EQ(dir("appLog").value(), h + "/.local/share/" + manifest_.config.identifier + "/logs");
  // A relative path inside the folder is joined and normalized, so a/../b.json becomes b.json.
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "a/../b.json"}}).value(),
            h + "/.config/" + manifest_.config.identifier + "/b.json");
  // A known name without a folder says so, unlike a name outside the list, which is reported as
  // unknown below.
  EXPECT_EQ(dir("audio").error(), "no audio folder on this system");  // pointed at the home itself
  EXPECT_EQ(dir("picture").error(), "no picture folder on this system");
  EXPECT_EQ(dir("nowhere").error(), "unknown folder name: nowhere");
  EXPECT_EQ(error_of("plugin:path|resolve_directory", {{"directory", "home"}, {"path", "/etc"}}),
            "the path inside a folder must be relative: /etc");
}

// Runs with PathPlugin's temporary home and environment, so base folders and the home point into
// the temporary folder.
class FsPlugin : public PathPlugin {};

TEST_F(FsPlugin, WritesAndReadsFilesWithinTheScope) {
  std::string work = home_ / "work";
  // recursive creates every missing parent. The same call without it, on an existing folder, fails
  // with the system's EEXIST text.
  ASSERT_EQ(call("plugin:fs|mkdir", {{"path", work + "/a/b"}, {"recursive", true}}).value(), Json());
  EXPECT_EQ(error_of("plugin:fs|mkdir", {{"path", work + "/a"}}), "mkdir " + work + "/a: File exists (os error 17)");
  std::string f = work + "/a/b/x.cif";
  // The text is written as UTF-8, where "ä" takes two bytes, as read_file shows below.
  ASSERT_EQ(call("plugin:fs|write_text_file", {{"path", f}, {"data", "data_x\nä\n"}}).value(), Json());
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", f}}).value(), "data_x\nä\n");
  // append adds three raw bytes after the text, including 255, which is not valid UTF-8 on its
  // own.
  ASSERT_EQ(call("plugin:fs|write_file", {{"path", f}, {"data", {0, 255, 10}}, {"append", true}}).value(), Json());
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", f}}).value(),
            Json::parse("[100,97,116,97,95,120,10,195,164,10,0,255,10]"));
  // Text reading replaces what is not UTF-8.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", f}}).value(), "data_x\nä\n\0\xEF\xBF\xBD\n"s);
  // createNew refuses an existing file instead of truncating it.
  EXPECT_EQ(error_of("plugin:fs|write_text_file", {{"path", f}, {"data", "x"}, {"createNew", true}}),
            "open " + f + ": File exists (os error 17)");
  // Writing does not create missing parent folders.
  EXPECT_EQ(error_of("plugin:fs|write_text_file", {{"path", work + "/none/x"}, {"data", "x"}}),
            "open " + work + "/none/x: No such file or directory (os error 2)");
  // Without append the file is truncated, so only "new" remains; 0600 is an octal mode.
  ASSERT_EQ(call("plugin:fs|write_text_file", {{"path", f}, {"data", "new"}, {"mode", 0600}}).value(), Json());
  EXPECT_EQ(slurp(f), "new");

  EXPECT_EQ(call("plugin:fs|exists", {{"path", f}}).value(), true);
  EXPECT_EQ(call("plugin:fs|exists", {{"path", work + "/missing"}}).value(), false);
  // stat follows the link to the three-byte file, while lstat describes the link itself.
  symlink(f.c_str(), (work + "/link").c_str());
  Json st = call("plugin:fs|stat", {{"path", work + "/link"}}).value();
  Json lst = call("plugin:fs|lstat", {{"path", work + "/link"}}).value();
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["size"], 3);
  EXPECT_EQ(lst["isSymlink"], true);
  EXPECT_EQ(lst["isFile"], false);
  EXPECT_EQ(error_of("plugin:fs|stat", {{"path", work + "/missing"}}),
            "stat " + work + "/missing: No such file or directory (os error 2)");
  // Entries describe themselves, not their targets: the link is listed as a symlink and not as a
  // file.
  EXPECT_EQ(call("plugin:fs|read_dir", {{"path", work}}).value(),
            Json::parse(R"([{"name":"a","isDirectory":true,"isFile":false,"isSymlink":false},
                            {"name":"link","isDirectory":false,"isFile":false,"isSymlink":true}])"));
  // A base folder instead of an absolute path.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", "work/a/b/x.cif"}, {"baseDir", "home"}}).value(), "new");
  // A relative path alone is refused; it needs baseDir.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", "work/a/b/x.cif"}}),
            "the path must be absolute or name a base folder: work/a/b/x.cif");
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", "x"}, {"baseDir", "nowhere"}}), "unknown base folder: nowhere");
}

TEST_F(FsPlugin, HiddenComponentsAreForbidden) {
  // Outside the home folder, through "**".
  EXPECT_TRUE(call("plugin:fs|read_text_file", {{"path", "/etc/hostname"}}).ok());
  // The hidden entries sit next to a visible file, so refusals can be told apart from missing
  // files.
  mkdir((home_ / ".ssh").c_str(), 0700);
  std::ofstream(home_ / ".ssh/id_ed25519") << "secret";
  std::ofstream(home_ / "visible.txt") << "ok";
  // Another window reads the visible file, so the refusals below come from the path, not the
  // window.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", home_ / "visible.txt"}}, "terminal-3").value(), "ok");
  struct Case {
    const char* key;
    std::string path;
  };
  // Every command that takes a path is checked. A hidden component is refused even when reached
  // through "x/..", and a "." component is refused even though the same file is read above without
  // it.
  const Case cases[] = {
      {"plugin:fs|read_text_file", home_ / ".ssh/id_ed25519"},
      {"plugin:fs|read_file", home_ / ".ssh/id_ed25519"},
      {"plugin:fs|exists", home_ / ".ssh"},
      {"plugin:fs|read_dir", home_ / ".ssh"},
      {"plugin:fs|stat", home_ / "x/../.ssh/id_ed25519"},
      {"plugin:fs|write_text_file", home_ / ".bashrc"},
      {"plugin:fs|mkdir", home_ / ".config/autostart"},
      {"plugin:fs|open", home_ / "./visible.txt"},
      {"plugin:fs|read_text_file_lines", home_ / ".ssh/id_ed25519"},
  };
  // Every call passes data so the writing commands have it. The error quotes the path exactly as
  // given.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.key, {{"path", c.path}, {"data", "x"}}), "forbidden path: " + c.path) << c.key;
  // With a base folder, the error shows the joined absolute path.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", ".ssh/id_ed25519"}, {"baseDir", "home"}}),
            "forbidden path: " + home_.path() + "/.ssh/id_ed25519");
  // The refusals left the secret as it was and created no .bashrc.
  EXPECT_EQ(slurp(home_ / ".ssh/id_ed25519"), "secret");
  struct stat st {};
  EXPECT_NE(stat((home_ / ".bashrc").c_str(), &st), 0);
  // The system would see only the text before a NUL byte: not the path the scope checked.
  EXPECT_EQ(error_of("plugin:fs|write_text_file", {{"path", (home_ / "visible.txt") + "\0.bak"s}, {"data", "x"}}),
            "path contains a NUL byte");
  // The write was refused whole, so the visible file keeps its text.
  EXPECT_EQ(slurp(home_ / "visible.txt"), "ok");
}

// Links are followed before the scope check, so what counts is the folder a path really reaches.
TEST_F(FsPlugin, ScopesApplyToTheRealPathBehindLinks) {
  const std::string& h = home_.path();
  mkdir((home_ / ".secret").c_str(), 0700);
  std::ofstream(home_ / ".secret/key") << "hidden";
  mkdir((home_ / "work").c_str(), 0700);
  std::ofstream(home_ / "work/data.cif") << "visible";
  symlink(".secret", (home_ / "link").c_str());              // a folder link into the hidden folder
  symlink(".secret/key", (home_ / "key-link").c_str());      // a file link to a hidden file
  symlink(".secret/new", (home_ / "dangling").c_str());      // leads to a file that does not exist yet
  symlink("work", (home_ / "work-link").c_str());            // inside the allowed area
  symlink("/etc/hostname", (home_ / "hostname").c_str());    // outside the home, still admitted

  struct Case {
    const char* key;
    std::string path;
  };
  // Each path reaches .secret through a link: as a parent folder, as the file itself, or through a
  // dangling link naming a file to be created.
  const Case refused[] = {
      {"plugin:fs|read_text_file", h + "/link/key"},
      {"plugin:fs|read_file", h + "/key-link"},
      {"plugin:fs|write_text_file", h + "/link/planted"},
      {"plugin:fs|write_text_file", h + "/dangling"},
      {"plugin:fs|write_file", h + "/link/deep/planted"},
      {"plugin:fs|mkdir", h + "/link/sub"},
      {"plugin:fs|read_dir", h + "/link"},
      {"plugin:fs|exists", h + "/link/key"},
      {"plugin:fs|stat", h + "/key-link"},
      {"plugin:fs|open", h + "/link/key"},
      {"plugin:fs|read_text_file_lines", h + "/key-link"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_of(c.key, {{"path", c.path}, {"data", "x"}}), "forbidden path: " + c.path) << c.key << " " << c.path;
  // The same holds for a path given with a base folder.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", "link/key"}, {"baseDir", "home"}}),
            "forbidden path: " + h + "/link/key");
  struct stat st {};
  // None of the refused writes or mkdir calls left anything in the hidden folder.
  EXPECT_NE(stat((home_ / ".secret/planted").c_str(), &st), 0);
  EXPECT_NE(stat((home_ / ".secret/new").c_str(), &st), 0);
  EXPECT_NE(stat((home_ / ".secret/sub").c_str(), &st), 0);

  // Links whose real path is admitted keep working, for reading and writing.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", h + "/work-link/data.cif"}}).value(), "visible");
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", h + "/work-link/new.cif"}, {"data", "n"}}).value(), Json());
  EXPECT_EQ(slurp(home_ / "work/new.cif"), "n");
  EXPECT_EQ(call("plugin:fs|mkdir", {{"path", h + "/work-link/a/b"}, {"recursive", true}}).value(), Json());
  EXPECT_EQ(stat((home_ / "work/a/b").c_str(), &st), 0);
  // A missing file behind an admitted link is simply absent, not refused.
  EXPECT_EQ(call("plugin:fs|exists", {{"path", h + "/work-link/missing"}}).value(), false);
  // The link's target lies outside the home and is admitted.
  EXPECT_TRUE(call("plugin:fs|read_text_file", {{"path", h + "/hostname"}}).ok());
  // lstat describes the link itself, wherever it points.
  EXPECT_EQ(call("plugin:fs|lstat", {{"path", h + "/link"}}).value()["isSymlink"], true);
  // A path through a file is the system's error, as it would be without links.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", h + "/work/data.cif/x"}}),
            "read " + h + "/work/data.cif/x: Not a directory (os error 20)");
}

// A second actor swaps a folder and a link to a hidden folder (one atomic rename) while the page
// reads, lists, checks and writes through the folder's name: every call sees either the folder or
// the link, and the link is refused, so no call reads the hidden content or plants a file there.
TEST_F(FsPlugin, ScopeChecksHoldAgainstAConcurrentRename) {
  // Layout: area/dir holds a public key, area/.secret holds the same name plus a file only it has,
  // and area/link points at .secret.
  const std::string area = home_ / "area";
  mkdir(area.c_str(), 0700);
  mkdir((area + "/dir").c_str(), 0700);
  mkdir((area + "/.secret").c_str(), 0700);
  std::ofstream(area + "/dir/key") << "public";
  std::ofstream(area + "/.secret/key") << "hidden";
  std::ofstream(area + "/.secret/only-hidden") << "hidden";
  ASSERT_EQ(symlink(".secret", (area + "/link").c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE swaps the two names in one step, so at each moment area/dir is either the real
  // folder or the link. The loop runs until stop and counts the swaps that succeeded.
  std::thread swapper([&] {
    while (!stop) {
      if (syscall(SYS_renameat2, AT_FDCWD, (area + "/dir").c_str(), AT_FDCWD, (area + "/link").c_str(),
                  RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  const std::string dir = area + "/dir";
  int read_public = 0, refused = 0;
  std::vector<std::string> leaks;
  // Sorts each result. A good value passes; a scope error, or ELOOP (40) or ENOTDIR (20) from
  // meeting the link, counts as refused; anything else is recorded as a leak with its text.
  auto expect_refused_or = [&](const char* what, const Result<Json, std::string>& r, auto&& good) {
    if (r.ok()) {
      if (good(r.value())) return;
      leaks.push_back(std::string(what) + " -> " + to_json_text(r.value()));
    } else if (r.error().starts_with("forbidden path: ")) {
      ++refused;
    } else if (r.error().find("(os error 40)") != std::string::npos || r.error().find("(os error 20)") != std::string::npos) {
      // Every try of this call met the swapped-in link: it gave up without opening anything.
      ++refused;
    } else {
      leaks.push_back(std::string(what) + " failed otherwise: " + r.error());
    }
  };
  // 600 rounds of six calls. Each check fails on hidden content: only "public" is accepted,
  // listings must not name only-hidden, and exists on only-hidden must be false.
  for (int i = 0; i < 600; ++i) {
    expect_refused_or("read_text_file", call("plugin:fs|read_text_file", {{"path", dir + "/key"}}), [&](const Json& v) {
      read_public += v == "public";
      return v == "public";
    });
    expect_refused_or("read_file", call("plugin:fs|read_file", {{"path", dir + "/key"}}),
                      [](const Json& v) { return v == Json::parse("[112,117,98,108,105,99]"); });
    expect_refused_or("read_dir", call("plugin:fs|read_dir", {{"path", dir}}),
                      [](const Json& v) { return v.size() >= 1 && to_json_text(v).find("only-hidden") == std::string::npos; });
    expect_refused_or("exists", call("plugin:fs|exists", {{"path", dir + "/only-hidden"}}),
                      [](const Json& v) { return v == false; });
    // Each round uses new names, so a write that went through the link would leave a file in
    // .secret for the final listing to catch.
    std::string planted = dir + "/planted-" + std::to_string(i);
    expect_refused_or("write_text_file", call("plugin:fs|write_text_file", {{"path", planted}, {"data", "x"}}),
                      [](const Json& v) { return v.is_null(); });
    expect_refused_or("mkdir", call("plugin:fs|mkdir", {{"path", dir + "/made-" + std::to_string(i)}, {"recursive", true}}),
                      [](const Json& v) { return v.is_null(); });
  }
  stop = true;
  swapper.join();
  // gtest evaluates the streamed message only on failure, so leaks.front() is reached only when
  // leaks is not empty.
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " calls got past the check, first: " << leaks.front();
  // Both sides of the race were taken: the check is not merely passing through one of them.
  EXPECT_GT(swaps.load(), 100);
  // read_public counts reads through the real folder, and refused counts meetings with the link.
  EXPECT_GT(read_public, 0);
  EXPECT_GT(refused, 0);
  std::vector<std::string> hidden;
  // The hidden folder still holds exactly its two files, so no write or mkdir landed in it.
  for (const auto& e : std::filesystem::directory_iterator(area + "/.secret")) hidden.push_back(e.path().filename());
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{"key", "only-hidden"}));
}

// The resolution by descriptors gives the real path the system's own resolution gives, with the
// part that does not exist yet kept as written.
TEST(FdPath, RealPathsAsTheSystemResolvesThem) {
  // Links of each kind: relative (rel), absolute (abs), going up (up), pointing at a missing
  // target (dangling) and pointing at itself (loop).
  TempFolder t;
  const std::string& r = t.path();
  mkdir((t / "a").c_str(), 0700);
  mkdir((t / "a/b").c_str(), 0700);
  std::ofstream(t / "a/b/f") << "x";
  symlink("b", (t / "a/rel").c_str());
  symlink((t / "a").c_str(), (t / "abs").c_str());
  symlink("../a/b/f", (t / "a/up").c_str());
  symlink("missing/x", (t / "dangling").c_str());
  symlink("loop", (t / "loop").c_str());
  // The temporary folder's own path may pass through links. So expected real paths start from its
  // realpath, while inputs use the path as given.
  char* real_root = realpath(r.c_str(), nullptr);
  const std::string root = real_root;
  free(real_root);
  // An empty real marks an error row, with the code in error. rest is the count of trailing
  // components kept by name: 1 where the whole path exists, 2 where two trailing names do not.
  struct Case {
    std::string path;
    bool follow_last;
    std::string real;  // empty: the error below
    int error;
    size_t rest;
  } cases[] = {
      {r + "/a/rel/f", true, root + "/a/b/f", 0, 1},
      {r + "/abs/rel/../b/./f", true, root + "/a/b/f", 0, 1},
      {r + "/a/up", true, root + "/a/b/f", 0, 1},
      {r + "/a/up", false, root + "/a/up", 0, 1},
      {r + "/a/b", true, root + "/a/b", 0, 1},
      {r + "/a/b/..", true, root + "/a", 0, 1},
      {r + "/a/rel/new/deeper", true, root + "/a/b/new/deeper", 0, 2},
      {"/", true, "/", 0, 1},
      {r + "/dangling", true, root + "/missing/x", 0, 2},  // the path the link names
      {r + "/a/new/../x", true, "", kUnresolvable, 0},
      {r + "/loop", true, "", ELOOP, 0},
      {r + "/a/b/f/x", true, "", ENOTDIR, 0},
  };
  // "a/new/../x" has ".." after a component that does not exist, giving kUnresolvable. "loop"
  // names itself and gives ELOOP, and going below the file f gives ENOTDIR. With follow_last
  // false, a/up stays the link's own path.
  for (const auto& c : cases) {
    auto got = resolve_path(c.path, c.follow_last);
    if (c.real.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(got->real, c.real) << c.path;
    EXPECT_EQ(got->rest.size(), c.rest) << c.path;
  }
}

TEST_F(FsPlugin, HandlesBelongToTheirWindow) {
  std::string f = home_ / "log.txt";
  // open with write and create makes the file and returns a handle owned by window "main".
  uint32_t rid = call("plugin:fs|open", {{"path", f}, {"write", true}, {"create", true}}).value().get<uint32_t>();
  // Calls on a handle keep their order, also when the page does not wait between them.
  std::vector<std::shared_ptr<testing::Capture>> writes;
  // All 50 one-byte writes are started before any is awaited. Each answers 1 byte written, and the
  // final content shows they ran in order.
  for (int i = 0; i < 50; ++i) writes.push_back(start("plugin:fs|write", {{"rid", rid}, {"data", {'0' + i % 10}}}));
  for (auto& w : writes) EXPECT_EQ(w->wait().value(), 1);
  // Another window can neither use nor close the handle; it gets the same error as for an id that
  // does not exist.
  EXPECT_EQ(error_of("plugin:fs|write", {{"rid", rid}, {"data", {1}}}, "terminal-2"), "no resource with id " + std::to_string(rid));
  EXPECT_EQ(error_of("plugin:resources|close", {{"rid", rid}}, "terminal-2"), "no resource with id " + std::to_string(rid));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}).value(), Json());
  EXPECT_EQ(error_of("plugin:fs|write", {{"rid", rid}, {"data", {1}}}), "no resource with id " + std::to_string(rid));
  EXPECT_EQ(slurp(f), "01234567890123456789012345678901234567890123456789");
  // truncate without write or append is refused.
  EXPECT_EQ(error_of("plugin:fs|open", {{"path", f}, {"truncate", true}}), "open: truncate and create need write or append");

  // CR LF and LF both end a line, and the empty line is kept. The last line has no line end and
  // ends in an invalid byte, read as the replacement character.
  std::ofstream(home_ / "lines.txt", std::ios::binary) << "one\r\ntwo\n\nlast \xff";
  uint32_t lines = call("plugin:fs|read_text_file_lines", {{"path", home_ / "lines.txt"}}).value().get<uint32_t>();
  std::vector<Json> got;
  // Six reads for four lines: once the lines are used up, each further read answers null.
  for (int i = 0; i < 6; ++i) got.push_back(call("plugin:fs|read_text_file_lines_next", {{"rid", lines}}).value());
  EXPECT_EQ(Json(got), Json::parse(R"(["one","two","","last \ufffd",null,null])"));
  // Closing the window's handles (as its destruction does).
  resources_.close_all("main");
  EXPECT_EQ(error_of("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), "no resource with id " + std::to_string(lines));
  // Nothing is left registered: the closed log handle and the line reader are both gone.
  EXPECT_EQ(resources_.size(), 0u);
}

}  // namespace
}  // namespace vemro::shell::plugins
