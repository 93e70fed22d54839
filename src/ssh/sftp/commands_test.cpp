// The SFTP commands' own rules: home expansion, listing order and paths, entries, the read
// limit and the byte list.
#include "ssh/sftp/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "ssh/sftp/client.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/sftp/test_servers.hpp"

namespace vemro::ssh::sftp {
namespace {

using namespace sftp_test;
using namespace std::chrono_literals;

// A server whose answer to FXP_REALPATH "." is `home`, or a failure when `home` is empty;
// it counts the lookups.
struct HomeServer {
  std::atomic<int> lookups{0};
  ScriptedServer server;
  explicit HomeServer(std::string home, bool silent = false)
      : server([this, home, silent](ScriptedServer& s, const Request& r) {
          if (r.type != FXP_REALPATH) return s.status(r.id, FX_OP_UNSUPPORTED);
          // The lookup is counted before the silent case returns, so a request that never gets an
          // answer still counts as one lookup.
          ++lookups;
          // A silent server never replies, so the client waits out its `reply_timeout` for this
          // request.
          if (silent) return;
          if (home.empty()) return s.status(r.id, FX_NO_SUCH_FILE, "No such file");
          // The FXP_NAME reply carries the request id, a count of 1, `home` as the file name, an
          // empty long name and attribute flags 0, so no attributes are sent.
          s.send(PacketBuilder(FXP_NAME).u32(r.id).u32(1).str(home).str("").u32(0).take());
        }) {}
};

// Only "~" and paths that start with "~/" ask the server; "~me/x" and "/tmp/~" stay as they are,
// with no lookup. Trailing slashes of the home are dropped before the join, so home "/home/me/"
// with "~/data/run1" gives "/home/me/data/run1", and home "/" gives "" for "~". A failed lookup
// leaves the path unchanged.
TEST(ExpandTilde, Table) {
  struct Case {
    std::string path;
    std::string home;  // empty: the lookup fails
    std::string result;
    int lookups;
  } cases[] = {
      {"~", "/home/me", "/home/me", 1},
      {"~/data/run1", "/home/me/", "/home/me/data/run1", 1},
      {"~/", "/home/me", "/home/me/", 1},
      {"~//x", "/home/me", "/home/me//x", 1},
      {"~", "/", "", 1},
      {"~/x", "/", "/x", 1},
      {"~/x", "//", "/x", 1},
      {"~/x", "", "~/x", 1},
      {"~me/x", "/home/me", "~me/x", 0},
      {"/tmp/~", "/home/me", "/tmp/~", 0},
      {"data", "/home/me", "data", 0},
      {"", "/home/me", "", 0},
  };
  for (const auto& c : cases) {
    HomeServer h(c.home);
    ClientOptions o;
    o.reply_timeout = 2s;
    auto client = SftpClient::start(h.server.stream(), o).value();
    EXPECT_EQ(expand_tilde(*client, c.path), c.result) << c.path << " with home " << c.home;
    // The client is dropped before the count is checked, so the count is read once the client is
    // gone.
    client.reset();
    EXPECT_EQ(h.lookups, c.lookups) << c.path;
  }
}

// A lookup with no answer is not an error: `expand_tilde` waits at least the reply timeout, then
// returns the path unexpanded.
TEST(ExpandTilde, SilentServerDelaysByTheTimeOutThenGoesOn) {
  HomeServer h("/home/me", true);
  ClientOptions o;
  o.reply_timeout = 200ms;
  auto client = SftpClient::start(h.server.stream(), o).value();
  auto t0 = Clock::now();
  EXPECT_EQ(expand_tilde(*client, "~/x"), "~/x");
  EXPECT_GE(Clock::now() - t0, 200ms);
}

NameEntry entry(std::string name, std::optional<uint32_t> perms = std::nullopt,
                std::optional<uint64_t> size = std::nullopt) {
  NameEntry e;
  e.filename = std::move(name);
  e.attrs.permissions = perms;
  e.attrs.size = size;
  return e;
}

// Each reply is fed in the given order, as they would come from the server, and the text is taken
// once at the end.
std::string listing_text(const std::string& dir, const std::vector<std::vector<NameEntry>>& replies) {
  ListingText text(dir);
  for (const auto& r : replies) text.add(r);
  return std::move(text).take();
}

TEST(Listing, LaterRepliesFirstDotsSkippedPathsJoined) {
  std::vector<std::vector<NameEntry>> replies = {
      {entry("."), entry("a", 0100644, 3), entry(".."), entry("b", 040755, 4096)},
      {entry("."), entry("..")},  // a reply of nothing but the dots
      {entry("c"), entry("d\xff", 060600, 0)},
      {entry("\"q\\")},
  };
  struct Case {
    std::string dir;
    std::string prefix;
  } cases[] = {{"/home/me", "/home/me/"}, {"/home/me/", "/home/me/"}, {"/", "/"}, {"", ""}};
  for (const auto& c : cases) {
    // The last reply comes first, then "c" and "d" from the third, then "a" and "b" from the
    // first; the reply of only dots adds nothing. The byte 0xff becomes the replacement character,
    // and 060600 carries bit 040000, so "d" counts as a folder.
    EXPECT_EQ(listing_text(c.dir, replies),
              "[{\"name\":\"\\\"q\\\\\",\"path\":\"" + c.prefix + "\\\"q\\\\\",\"is_dir\":false,\"size\":0},"
              "{\"name\":\"c\",\"path\":\"" + c.prefix + "c\",\"is_dir\":false,\"size\":0},"
              "{\"name\":\"d\xef\xbf\xbd\",\"path\":\"" + c.prefix + "d\xef\xbf\xbd\",\"is_dir\":true,\"size\":0},"
              "{\"name\":\"a\",\"path\":\"" + c.prefix + "a\",\"is_dir\":false,\"size\":3},"
              "{\"name\":\"b\",\"path\":\"" + c.prefix + "b\",\"is_dir\":true,\"size\":4096}]")
        << c.dir;
  }
  EXPECT_EQ(listing_text("/x", {{entry("."), entry("..")}}), "[]");
  // Empty replies, even between others, add no stray commas.
  EXPECT_EQ(listing_text("/x", {}), "[]");
  EXPECT_EQ(listing_text("/x", {{}, {entry("y")}, {}}), R"([{"name":"y","path":"/x/y","is_dir":false,"size":0}])");
}

TEST(StatEntry, NameIsTheLastComponent) {
  Attrs dir;
  dir.permissions = 040700;
  dir.size = 10;
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/home/me/dir/", "dir"}, {"/home/me/dir", "dir"}, {"/", ""}, {"", ""},
               {"rel", "rel"},           {"a//", "a"},             {"//", ""}};
  for (const auto& c : cases) {
    SftpEntry e = stat_entry(c.path, dir);
    EXPECT_EQ(e.name, c.name) << c.path;
    EXPECT_EQ(e.path, c.path);
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.size, 10u);
  }
  // With no permissions present, the entry is never a folder.
  EXPECT_FALSE(stat_entry("/f", Attrs{}).is_dir);
}

TEST(ReadResult, LimitAndReplacement) {
  const std::string ten = "0123456789";
  struct Case {
    std::string bytes;
    std::optional<uint64_t> limit;
    std::string content;
    bool truncated;
  } cases[] = {
      {ten, std::nullopt, ten, false},
      {ten, 10, ten, false},
      {ten, 4, "0123", true},
      {ten, 0, "", true},
      {ten, UINT64_MAX, ten, false},
      {"ab\xc3\xa9", 3, "ab\xef\xbf\xbd", true},  // a character cut at the limit
      {"a\xff" "b", std::nullopt, "a\xef\xbf\xbd" "b", false},
      {"\"\n\x01\\", std::nullopt, "\"\n\x01\\", false},
  };
  for (const auto& c : cases) {
    // The file as it comes (at most one byte past the limit is fetched), whole or a byte at a time.
    const std::string_view fetched = std::string_view(c.bytes).substr(0, c.limit && *c.limit < 100 ? *c.limit + 1 : 100);
    // Pieces of one byte split multibyte characters across appends, and `fetched.size() + 1` sends
    // everything in one append; both must give the same text.
    for (size_t piece : {size_t(1), fetched.size() + 1}) {
      ReadResultText text(c.limit);
      text.reserve(c.bytes.size());
      for (size_t at = 0; at < fetched.size(); at += piece) text.append(fetched.substr(at, piece));
      EXPECT_EQ(std::move(text).take(), to_json_string(SftpReadResult{c.content, c.truncated})) << c.bytes;
    }
  }
  EXPECT_EQ(to_json_string(SftpReadResult{"x", true}), "{\"content\":\"x\",\"truncated\":true}");
}

TEST(ByteArrayText, PiecesMakeTheWholeFilesText) {
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919 + i / 251) & 0xff);
  // How the file arrives: not at all, whole, one byte, pieces that cross the text's own slices.
  const std::vector<std::vector<size_t>> splits = {{}, {100000}, {1}, {1, 99999}, {16384, 16385, 67231}, {3, 65536, 34461}};
  for (const auto& split : splits) {
    ByteArrayText text;
    text.reserve(bytes.size());
    size_t off = 0;
    for (size_t n : split) {
      text.append(std::string_view(bytes).substr(off, n));
      off += n;
    }
    // The result must equal `byte_array_json` of the bytes sent so far, so the commas joining
    // pieces and slices must match writing in one go.
    EXPECT_EQ(std::move(text).take(), byte_array_json(std::string_view(bytes).substr(0, off))) << split.size();
  }
}

}  // namespace
}  // namespace vemro::ssh::sftp
