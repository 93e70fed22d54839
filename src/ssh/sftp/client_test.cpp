// The SFTP client against OpenSSH's sftp-server driven over pipes, and against scripted
// servers on a socket pair for what a real server does not do.
#include "ssh/sftp/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/sftp/protocol.hpp"
#include "ssh/sftp/test_servers.hpp"

namespace vemro::ssh::sftp {
namespace {

using namespace std::chrono_literals;
using namespace sftp_test;

// Each test gets a fresh temporary folder and an sftp-server run on it over pipes; members are
// built in declaration order, so `tmp` exists before `server` uses its path, and `client` is
// filled by SetUp.
class AgainstSftpServer : public ::testing::Test {
 protected:
  TempDir tmp;
  PipeServer server{tmp.path};
  std::unique_ptr<SftpClient> client;
  void SetUp() override {
    auto c = SftpClient::start(server.take_stream());
    // A fatal assertion in SetUp stops the test before its body, so no test body runs with a null
    // `client`.
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    client = std::move(c).value();
  }
  // Absolute path of `name` inside the test's folder, as requests carry paths to the server
  // unchanged.
  std::string at(std::string_view name) const { return (tmp.path / name).string(); }
};

TEST_F(AgainstSftpServer, VersionLimitsAndHome) {
  EXPECT_EQ(client->server_version().version, 3u);
  bool limits = false;
  for (const auto& [n, d] : client->server_version().extensions) limits |= n == "limits@openssh.com" && d == "1";
  EXPECT_TRUE(limits);
  // The stated read and write lengths are 1024 below the packet maximum (262144 - 1024 = 261120),
  // and the client takes them unchanged as its chunk sizes.
  EXPECT_EQ(client->limits().max_packet_length, 262144u);
  EXPECT_EQ(client->limits().max_read_length, 261120u);
  EXPECT_EQ(client->limits().max_write_length, 261120u);
  EXPECT_EQ(client->read_chunk(), 261120u);
  EXPECT_EQ(client->write_chunk(), 261120u);
  // The server runs in the temporary folder, so "." resolves to it.
  EXPECT_EQ(client->realpath(".").value(), tmp.path.string());
}

TEST_F(AgainstSftpServer, StatusTextsAndSimpleRequests) {
  auto missing = client->stat(at("missing"));
  ASSERT_FALSE(missing.ok());
  // to_string joins the status name and the server's message; this server's message repeats the
  // name.
  EXPECT_EQ(missing.error().to_string(), "No such file: No such file");
  EXPECT_TRUE(missing.error().is_status(FX_NO_SUCH_FILE));

  ASSERT_TRUE(client->mkdir(at("d")).ok());
  EXPECT_EQ(client->mkdir(at("d")).error().to_string(), "Failure: Failure");
  EXPECT_EQ(client->mkdir(at("no/parent")).error().to_string(), "No such file: No such file");
  Attrs a = client->stat(at("d")).value();
  ASSERT_TRUE(a.permissions.has_value());
  // Masking with 0170000 keeps the file-type bits of the mode; 0040000 is the folder type.
  EXPECT_EQ(*a.permissions & 0170000u, 0040000u);
  // FXP_REMOVE on a folder is refused with the generic failure status, not a more specific one.
  EXPECT_EQ(client->remove(at("d")).error().to_string(), "Failure: Failure");

  ASSERT_TRUE(client->write_file(at("a"), "hello").ok());
  ASSERT_TRUE(client->rename(at("a"), at("b")).ok());
  EXPECT_EQ(slurp(tmp.path / "b"), "hello");
  EXPECT_EQ(client->stat(at("b"))->size, 5u);
  ASSERT_TRUE(client->remove(at("b")).ok());
  EXPECT_FALSE(fs::exists(tmp.path / "b"));
  // read_file asks FXP_STAT before opening, so a missing file fails with the stat's status.
  EXPECT_EQ(client->read_file(at("b")).error().to_string(), "No such file: No such file");
}

TEST_F(AgainstSftpServer, FolderRepliesKeepTheirBoundaries) {
  for (int i = 0; i < 150; ++i) std::ofstream(tmp.path / ("f" + std::to_string(i)));
  auto batches = client->read_dir(tmp.path.string()).value();
  // 150 files plus "." and ".." make 152 entries; this server answers with 100 and then 52, and
  // read_dir must keep them as two batches instead of merging them.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 52u);  // with "." and ".."
  EXPECT_EQ(client->read_dir(at("missing")).error().to_string(), "No such file: No such file");
  EXPECT_TRUE(client->read_dir(tmp.path.string()).ok());  // handles were closed
}

TEST_F(AgainstSftpServer, WholeFilesBothWays) {
  // 3 MiB + 17 bytes is 3145745, not a multiple of the 261120-byte chunk, so the last of 13 reads
  // is short.
  const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE(client->write_file(at("big"), big).ok());
  EXPECT_EQ(slurp(tmp.path / "big"), big);
  EXPECT_EQ(client->read_file(at("big")).value(), big);
  struct Case {
    uint64_t max;
    size_t expect;
  } cases[] = {{0, 0}, {1, 1}, {261120, 261120}, {261121, 261121}, {big.size() - 1, big.size() - 1},
               {big.size(), big.size()}, {big.size() + 1, big.size()}, {UINT64_MAX, big.size()}};
  // The bounds probe the edges: nothing, one byte, exactly one chunk, one byte into a second
  // chunk, and just below, at and past the file's size; a bound past the end yields the whole
  // file, not an error.
  for (const auto& c : cases) EXPECT_EQ(client->read_file(at("big"), c.max).value(), big.substr(0, c.expect)) << c.max;

  // A shorter content replaces a longer one entirely; empty content leaves an empty file.
  ASSERT_TRUE(client->write_file(at("big"), "short").ok());
  EXPECT_EQ(slurp(tmp.path / "big"), "short");
  // Truncation on open leaves a zero-length file for empty content, and reading it back gives an
  // empty string rather than an error.
  ASSERT_TRUE(client->write_file(at("big"), "").ok());
  EXPECT_EQ(fs::file_size(tmp.path / "big"), 0u);
  EXPECT_EQ(client->read_file(at("big")).value(), "");
  // write_file passes on the open's status when the parent folder is missing.
  EXPECT_EQ(client->write_file(at("no/such/dir"), "x").error().to_string(), "No such file: No such file");
}

// ---------------------------------------------------------------- scripted servers

// For a test that waits out the reply time-out.
ClientOptions quick() {
  ClientOptions o;
  // 300 ms keeps the tests that must wait for a time-out short.
  o.reply_timeout = 300ms;
  return o;
}

// For a test whose server always answers: a time-out a busy machine cannot reach by delay alone.
ClientOptions steady() {
  ClientOptions o;
  o.reply_timeout = 10s;
  return o;
}

TEST(ScriptedSftp, ServerThatNeverReplies) {
  // The empty version string means no FXP_VERSION comes and the handler answers nothing, so start
  // can only end by its time-out.
  ScriptedServer silent([](ScriptedServer&, const Request&) {}, "", false);
  auto start = Clock::now();
  auto c = SftpClient::start(silent.stream(), quick());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "Timeout");
  // The failure comes only after the whole reply_timeout has passed, not at once.
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(ScriptedSftp, LateRepliesAreDroppedAfterATimeout) {
  std::vector<uint32_t> held;
  ScriptedServer s([&](ScriptedServer& srv, const Request& r) {
    // Only the first REALPATH is held; every other request is answered normally.
    if (r.type == FXP_REALPATH && held.empty()) {
      held.push_back(r.id);  // no answer yet
      return;
    }
    for (uint32_t id : held) srv.status(id, FX_FAILURE, "too late");  // the late answer comes first
    held.clear();
    srv.status(r.id, FX_OK, "");
  });
  // Long enough for the version exchange on a busy machine; only the held request waits it out.
  ClientOptions o;
  o.reply_timeout = 1s;
  auto c = SftpClient::start(s.stream(), o).value();
  // realpath waits out the 1 s time-out and fails; its id becomes abandoned.
  EXPECT_EQ(c->realpath(".").error().to_string(), "Timeout");
  // The held id's late FX_FAILURE arrives just before mkdir's FX_OK; mkdir succeeds only if the
  // client drops the reply for the abandoned id instead of taking it as mkdir's answer or as an
  // unexpected packet.
  EXPECT_TRUE(c->mkdir("/x").ok());
}

TEST(ScriptedSftp, SlowButSteadyRepliesAreNotTimedOut) {
  // Every reply takes 250 ms, so the later of six requests in flight are answered well after
  // the 1 s time-out since they were sent; the server is busy, not stuck. (The gap between
  // replies stays far below the time-out, also on a machine busy enough to delay a thread.)
  const std::string file = random_bytes(4 * 32768, 5);
  // With no limits offered the client reads in 32768-byte chunks, so this file takes four data
  // replies, and reads past its end get EOF.
  ScriptedServer s([&](ScriptedServer& srv, const Request& r) {
    if (r.type == FXP_OPEN) return srv.handle(r.id, "H");
    if (r.type == FXP_STAT) return srv.attrs(r.id, 0100644, file.size());
    // FXP_FSTAT is answered as unsupported and the read still succeeds, so the client does not
    // depend on the handle's attributes.
    if (r.type == FXP_CLOSE || r.type == FXP_FSTAT) return srv.status(r.id, r.type == FXP_CLOSE ? FX_OK : FX_OP_UNSUPPORTED);
    // Sleeping on the server's thread delays every later reply too: the later reads in flight are
    // answered more than 1 s after they were sent, while bytes still arrive every 250 ms.
    std::this_thread::sleep_for(250ms);
    uint64_t off = 0;
    // A READ's rest is the handle string (4-byte length, then "H") followed by the big-endian
    // 64-bit offset, so the offset starts at byte 5.
    for (int k = 0; k < 8; ++k) off = (off << 8) | uint8_t(r.rest[5 + k]);
    if (off >= file.size()) return srv.status(r.id, FX_EOF);
    srv.data(r.id, std::string_view(file).substr(off, 32768));
  });
  ClientOptions o = quick();
  o.reply_timeout = 1s;
  o.max_requests_in_flight = 6;
  auto c = SftpClient::start(s.stream(), o).value();
  EXPECT_EQ(c->read_file("/f").value(), file);
}

TEST(ScriptedSftp, OddButValidReplies) {
  // No limits offered, statuses without messages, data out of order and short, attributes
  // without fields, a NAME reply for REALPATH with several names.
  const std::string file = random_bytes(100000, 2);
  ScriptedServer s([&](ScriptedServer& srv, const Request& r) {
    switch (r.type) {
      case FXP_OPEN: srv.handle(r.id, "H"); break;
      case FXP_FSTAT: srv.status(r.id, FX_OP_UNSUPPORTED); break;
      case FXP_READ: {
        // rest: handle string ("H"), offset, length
        std::string_view v = r.rest;
        auto uint_at = [&](size_t i, int bytes) {
          uint64_t x = 0;
          for (int k = 0; k < bytes; ++k) x = (x << 8) | uint8_t(v.at(i + k));
          return x;
        };
        uint64_t off = uint_at(5, 8);
        uint32_t len = uint32_t(uint_at(13, 4));
        if (off >= file.size()) {
          srv.status(r.id, FX_EOF);
          break;
        }
        // Each read is answered with at most 1000 bytes even when 32768 are asked, e.g. offset 0
        // gets bytes 0 to 999; the client must ask again from where the data ended.
        uint32_t give = std::min<uint32_t>({len, uint32_t(file.size() - off), 1000});  // short reads
        srv.data(r.id, std::string_view(file).substr(off, give));
        break;
      }
      case FXP_CLOSE: srv.status(r.id, FX_OK); break;
      case FXP_REALPATH:
        // Two names in one FXP_NAME; realpath takes the first one as it stands, trailing slash
        // included.
        srv.send(PacketBuilder(FXP_NAME).u32(r.id).u32(2).str("/first/").str("").u32(0).str("/second").str("").u32(0).take());
        break;
      // ATTRS with flags 0 carries no fields, so size and permissions stay unset.
      case FXP_STAT: srv.send(PacketBuilder(FXP_ATTRS).u32(r.id).u32(0).take()); break;
      case FXP_MKDIR: srv.status(r.id, FX_PERMISSION_DENIED); break;
      case FXP_REMOVE: srv.status(r.id, 42, "odd"); break;
      default: srv.status(r.id, FX_OP_UNSUPPORTED, "no"); break;
    }
  });
  auto c = SftpClient::start(s.stream(), steady()).value();
  EXPECT_EQ(c->read_chunk(), 32768u);
  EXPECT_EQ(c->realpath(".").value(), "/first/");
  Attrs a = c->stat("/x").value();
  EXPECT_FALSE(a.size || a.permissions);
  // A status with no message still renders the colon, followed by nothing.
  EXPECT_EQ(c->mkdir("/x").error().to_string(), "Permission denied: ");
  // A code the client does not know is shown by its number.
  EXPECT_EQ(c->remove("/x").error().to_string(), "Unknown status 42: odd");
  // stat gave no type and no size here, and the read still goes ahead: attributes the server
  // leaves out are not grounds for refusal.
  EXPECT_EQ(c->read_file("/f").value(), file);
  // With short replies, a max_bytes of 5000 is still met exactly.
  EXPECT_EQ(c->read_file("/f", 5000).value(), file.substr(0, 5000));
}

TEST(ScriptedSftp, OutOfOrderRepliesAreMatchedById) {
  const std::string file = random_bytes(40000, 3);
  std::vector<Request> reads;
  bool answered_first = false;
  ScriptedServer s([&](ScriptedServer& srv, const Request& r) {
    if (r.type == FXP_OPEN) return srv.handle(r.id, "H");
    if (r.type == FXP_CLOSE) return srv.status(r.id, FX_OK);
    if (r.type == FXP_STAT) return srv.attrs(r.id, 0100644, file.size());
    if (r.type == FXP_FSTAT) return srv.send(PacketBuilder(FXP_ATTRS).u32(r.id).u32(ATTR_SIZE).u64(file.size()).take());
    // Reads are held until three have come; after that first batch every read is answered at once.
    reads.push_back(r);
    if (reads.size() < 3 && !answered_first) return;
    answered_first = true;
    // Answer the three reads (0, 32768, 65536) backwards.
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
      uint64_t off = 0;
      for (int k = 0; k < 8; ++k) off = (off << 8) | uint8_t(it->rest[5 + k]);
      // With 40000 bytes the reads at 0 and 32768 get data (the second only 7232 bytes) and the
      // one at 65536 gets EOF; answered in reverse, EOF arrives first, and only the id tells where
      // each piece belongs.
      if (off >= file.size())
        srv.status(it->id, FX_EOF);
      else
        srv.data(it->id, std::string_view(file).substr(off, 32768));
    }
    reads.clear();
  });
  ClientOptions o = steady();
  o.max_requests_in_flight = 4;  // FSTAT and three reads
  auto c = SftpClient::start(s.stream(), o).value();
  EXPECT_EQ(c->read_file("/f").value(), file);
}

TEST(ScriptedSftp, BrokenReplies) {
  // Each case answers the client's FXP_STAT with one malformed reply and names the error text it
  // must give.
  struct Case {
    const char* what;
    std::function<void(ScriptedServer&, const Request&)> reply;
    std::string error;
  } cases[] = {
      {"wrong type", [](ScriptedServer& s, const Request& r) { s.handle(r.id, "h"); }, "Unexpected packet"},
      {"unknown id", [](ScriptedServer& s, const Request& r) { s.status(r.id + 100, FX_OK); }, "Unexpected packet"},
      {"not a reply type", [](ScriptedServer& s, const Request& r) { s.send(PacketBuilder(FXP_OPEN).u32(r.id).take()); },
       "Unexpected packet"},
      {"truncated", [](ScriptedServer& s, const Request& r) { s.send(PacketBuilder(FXP_ATTRS).u32(r.id).u32(ATTR_SIZE).take()); },
       "truncated FXP_ATTRS"},
      {"hang-up", [](ScriptedServer& s, const Request&) { s.hang_up(); }, "I/O: unexpected end of file"},
      {"huge", [](ScriptedServer& s, const Request&) { s.send(std::string("\x7f\xff\xff\xff", 4)); },
       "packet too long (2147483647 bytes)"},
      {"empty", [](ScriptedServer& s, const Request&) { s.send(std::string(4, '\0')); }, "empty packet"},
  };
  for (const auto& c : cases) {
    // A fresh server and client per case, since each broken reply leaves the session unusable.
    ScriptedServer s(c.reply);
    // steady() keeps a case from ending in a time-out instead of its own error on a slow machine.
    auto client = SftpClient::start(s.stream(), steady()).value();
    auto r = client->stat("/x");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  ScriptedServer old(nullptr, PacketBuilder(FXP_VERSION).u32(2).take());
  // A server stating version 2 is refused at start, the version named in the text.
  EXPECT_EQ(SftpClient::start(old.stream(), steady()).error().to_string(), "unsupported SFTP protocol version 2");
}

TEST(ScriptedSftp, StatedLimitsAreKept) {
  std::string written(5000, '\0');
  std::atomic<int> open_handles{0};
  PacketBuilder v(FXP_VERSION);
  v.u32(3).str("limits@openssh.com").str("1");
  ScriptedServer s(
      [&](ScriptedServer& srv, const Request& r) {
        switch (r.type) {
          case FXP_EXTENDED:
            // max packet 1000, read 100, write 300, one open handle
            srv.send(PacketBuilder(FXP_EXTENDED_REPLY).u32(r.id).u64(1000).u64(100).u64(300).u64(1).take());
            break;
          case FXP_OPEN: ++open_handles; srv.handle(r.id, "H"); break;
          case FXP_CLOSE: --open_handles; srv.status(r.id, FX_OK); break;
          case FXP_WRITE: {
            uint64_t off = 0;
            for (int k = 0; k < 8; ++k) off = (off << 8) | uint8_t(r.rest[5 + k]);
            std::string_view d = std::string_view(r.rest).substr(17);
            // Each write lands at its own offset, so writes arriving in any order still rebuild
            // the content.
            written.replace(size_t(off), d.size(), d);
            srv.status(r.id, FX_OK);
            break;
          }
          case FXP_READ: srv.status(r.id, FX_EOF); break;
          // STAT says the file is empty and every READ gets EOF, so read_file fetches nothing but
          // still opens and closes a handle.
          case FXP_STAT: srv.attrs(r.id, 0100644, 0); break;
          default: srv.status(r.id, FX_OK); break;
        }
      },
      v.take());
  auto c = SftpClient::start(s.stream(), steady()).value();
  EXPECT_EQ(c->limits().max_open_handles, 1u);
  EXPECT_EQ(c->read_chunk(), 100u);
  const std::string content = random_bytes(5000, 4);
  // With one handle allowed, the write's handle has to be closed before the read opens another.
  ASSERT_TRUE(c->write_file("/f", content).ok());
  EXPECT_EQ(written, content);
  ASSERT_TRUE(c->read_file("/f").ok());
  size_t writes = 0;
  for (const auto& r : s.seen()) {
    // Every request stays within the 1000-byte packet maximum.
    EXPECT_LE(r.length, 1000u);
    if (r.type == FXP_WRITE) {
      ++writes;
      // The 17 bytes before the data are the handle string (4 + 1), the 8-byte offset and the
      // 4-byte data length.
      EXPECT_LE(r.rest.size() - 17, 300u);
    }
    if (r.type == FXP_READ) {
      uint32_t len = 0;
      for (int k = 0; k < 4; ++k) len = (len << 8) | uint8_t(r.rest[13 + k]);
      EXPECT_LE(len, 100u);
    }
  }
  EXPECT_EQ(writes, 17u);  // 5000 bytes in pieces of at most 300
  // 1 type byte, 4 id bytes, 4 length bytes and the 1000-byte path give 1009; the client refuses
  // it before sending.
  EXPECT_EQ(c->stat(std::string(1000, 'p')).error().to_string(),
            "Limit exceeded: packet of 1009 bytes exceeds the server's maximum of 1000");
  // Every handle opened was closed again.
  EXPECT_EQ(open_handles.load(), 0);
}

// What a whole-file read asks before it opens the file, and how it ends when it gives up: a file
// that is not regular is never opened (opening a FIFO holds the server's process); a file past
// the bound, stated or grown while read, fails with the bound's error; every read that opened
// its file closes the handle, also when the server stopped answering.
TEST(ScriptedSftp, WholeFileReadsAreRefusedOrBoundedAndCloseTheirHandle) {
  struct File {
    uint32_t stat_type;
    uint64_t size = 10;
    // 0100000 is the regular-file type; the case list supplies the other types.
    uint32_t fstat_type = 0100000;
    bool endless = false;  // data wherever asked, whatever the size says
    bool falls_silent = false;  // no answer after the first read
  };
  // Every bound error ends with this text naming the setting.
  const std::string bound_text = " bytes for one read (VEMRO_SFTP_READ_MAX_BYTES)";
  struct Case {
    const char* what;
    File file;
    uint64_t max_bytes;
    std::string result;  // the error text, or "" for the file's first bytes
    bool opened;
  } cases[] = {
      {"FIFO", {0010000}, UINT64_MAX, "not a regular file", false},
      {"character device", {0020000}, 4, "not a regular file", false},
      {"folder", {0040000}, UINT64_MAX, "not a regular file", false},
      {"block device", {0060000}, UINT64_MAX, "not a regular file", false},
      {"socket", {0140000}, UINT64_MAX, "not a regular file", false},
      {"stated past the bound", {0100000, 1001}, UINT64_MAX,
       "Limit exceeded: the file has 1001 bytes, more than the limit of 1000" + bound_text, false},
      {"stated past the bound, asked for one byte more than it", {0100000, 5000}, 1001,
       "Limit exceeded: the file has 5000 bytes, more than the limit of 1000" + bound_text, false},
      {"exactly the bound", {0100000, 1000}, UINT64_MAX, "", true},
      {"past the bound, asked for no more than it", {0100000, 5000, 0100000, true}, 1000, "", true},
      {"a FIFO by the time it is opened", {0100000, 10, 0010000}, UINT64_MAX, "not a regular file", true},
      {"grown past the bound while read", {0100000, 10, 0100000, true}, UINT64_MAX,
       "Limit exceeded: the file grew past the limit of 1000" + bound_text + " while it was read", true},
      {"the server falls silent", {0100000, 10, 0100000, false, true}, UINT64_MAX, "Timeout", true},
  };
  for (const auto& c : cases) {
    // Each case has its own flag and server; once the flag is set, every later request goes
    // unanswered, its closing included.
    std::atomic<bool> silent{false};
    ScriptedServer s([&](ScriptedServer& srv, const Request& r) {
      if (silent) return;
      switch (r.type) {
        case FXP_STAT: return srv.attrs(r.id, c.file.stat_type | 0644, c.file.size);
        case FXP_OPEN: return srv.handle(r.id, "H");
        case FXP_FSTAT: return srv.attrs(r.id, c.file.fstat_type | 0644, c.file.size);
        case FXP_CLOSE: return srv.status(r.id, FX_OK);
        case FXP_READ: {
          uint64_t off = 0;
          uint32_t len = 0;
          for (int k = 0; k < 8; ++k) off = (off << 8) | uint8_t(r.rest[5 + k]);
          for (int k = 0; k < 4; ++k) len = (len << 8) | uint8_t(r.rest[13 + k]);
          // The flag is set while this READ is still answered, so only the requests after it meet
          // silence.
          silent = c.file.falls_silent;
          if (!c.file.endless && off >= c.file.size) return srv.status(r.id, FX_EOF);
          // An endless file yields all bytes asked for; otherwise the reply stops at the stated
          // size.
          const uint64_t end = c.file.endless ? off + len : std::min<uint64_t>(off + len, c.file.size);
          return srv.data(r.id, std::string(size_t(end - off), 'x'));
        }
        default: return srv.status(r.id, FX_OP_UNSUPPORTED);
      }
    });
    // Long enough for a busy machine; only the silent server waits it out.
    ClientOptions o;
    o.reply_timeout = 3s;
    // The bound in every expected error text is this 1000.
    o.max_read_bytes = 1000;
    auto client = SftpClient::start(s.stream(), o).value();
    auto r = client->read_file("/f", c.max_bytes);
    if (c.result.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      // The expected length is the smallest of the wanted bytes, the stated size and the bound:
      // "past the bound, asked for no more than it" gives min(1000, 5000, 1000) = 1000.
      EXPECT_EQ(r.value(), std::string(std::min<uint64_t>({c.max_bytes, c.file.size, 1000}), 'x')) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.result) << c.what;
    }
    auto sent = [&](uint8_t type) {
      for (const auto& q : s.seen())
        if (q.type == type) return true;
      return false;
    };
    // Types other than regular, and stated sizes over the bound, are refused from the STAT answer
    // alone, before any FXP_OPEN.
    EXPECT_EQ(sent(FXP_OPEN), c.opened) << c.what;
    // The closing of a handle whose server fell silent is sent without waiting for its answer.
    auto until = Clock::now() + 5s;
    while (c.opened && !sent(FXP_CLOSE) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // Only reads that opened the file must have sent FXP_CLOSE; the wait above gives a close that
    // was sent without awaiting its answer time to reach the server's record.
    EXPECT_EQ(sent(FXP_CLOSE), c.opened) << c.what;
  }
}

}  // namespace
}  // namespace vemro::ssh::sftp
