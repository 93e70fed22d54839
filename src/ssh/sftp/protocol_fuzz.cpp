// Fuzz target: the SFTP reply decoder and the client's framing. Any server bytes must give a
// reply or an error, never a crash, a hang or an allocation beyond the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ssh/sftp/client.hpp"
#include "ssh/sftp/protocol.hpp"

namespace {

using namespace vemro::ssh::sftp;

// The server's side as a fixed byte string, handed out in pieces; what the client writes is
// dropped.
class ScriptStream : public ByteStream {
 public:
  explicit ScriptStream(std::string_view s) : s_(s) {}
  vemro::Result<void, StreamError> write(std::string_view, Clock::time_point) override { return {}; }
  vemro::Result<size_t, StreamError> read(char* buf, size_t n, Clock::time_point) override {
    size_t k = std::min({n, s_.size(), size_t(7919)});
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }
  void close_write() override {}

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = decode_reply(in);
  if (r.ok() && r->type == FXP_NAME) {
    // What decodes must encode to something that decodes to the same names.
    PacketBuilder b(FXP_NAME);
    b.u32(r->id).u32(uint32_t(r->names.size()));
    for (const auto& e : r->names) b.str(e.filename).str(e.longname).attrs(e.attrs);
    std::string p = b.take();
    auto again = decode_reply(std::string_view(p).substr(4));
    if (!again.ok() || again->names.size() != r->names.size()) std::abort();
    for (size_t i = 0; i < r->names.size(); ++i)
      if (again->names[i].filename != r->names[i].filename || again->names[i].attrs.size != r->names[i].attrs.size)
        std::abort();
  }
  (void)decode_version(in);
  (void)decode_limits(in);

  ClientOptions o;
  o.reply_timeout = std::chrono::milliseconds(0);
  auto c = SftpClient::start(std::make_unique<ScriptStream>(in), o);
  if (c.ok()) {
    (void)c.value()->stat("/x");
    (void)c.value()->read_dir("/d");
    (void)c.value()->read_file("/f", 1 << 20);
  }
  return 0;
}
