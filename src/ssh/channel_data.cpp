// What a channel reports: libssh's channel callbacks, and the byte withheld to grow a large
// receive window.
#include "ssh/transport_worker.hpp"

#include <algorithm>

namespace vemro::ssh::detail {

int Worker::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* c = static_cast<ChannelCore*>(ud);
  std::string_view bytes(static_cast<const char*>(data), len);
  if (is_stderr) {
    if (c->ev.on_stderr) c->ev.on_stderr(bytes);
    return static_cast<int>(len);
  }
  if (c->recv_window && len > 0) {
    // The buffer given holds any byte withheld before, then the new data: all but its last
    // byte go out now, in order.
    bytes.remove_suffix(1);
    c->withheld = true;
  }
  c->since_grow += bytes.size();
  if (c->ev.on_data && !bytes.empty()) c->ev.on_data(bytes);
  return static_cast<int>(bytes.size());
}

void Worker::on_eof(ssh_session, ssh_channel, void* ud) {
  auto* c = static_cast<ChannelCore*>(ud);
  pull_withheld(*c);  // the data comes before its end
  if (c->ev.on_eof) c->ev.on_eof();
}

void Worker::pull_withheld(ChannelCore& c) {
  if (!c.withheld || !c.ch) return;
  c.withheld = false;
  // Something is buffered, so neither call below runs the packet loop.
  int buffered = ssh_channel_poll(c.ch, 0);
  if (buffered <= 0) return;
  const bool grow = !c.window_grown || c.since_grow >= c.recv_window / 2;
  uint32_t count = grow ? std::max<uint32_t>(c.recv_window, uint32_t(buffered)) : uint32_t(buffered);
  std::string buf(size_t(buffered), '\0');
  // The read copies at most what is buffered; asking for `count` makes libssh grow the
  // window to count minus that.
  int n = ssh_channel_read_timeout(c.ch, buf.data(), count, 0, 0);
  if (grow) {
    c.window_grown = true;
    c.since_grow = 0;
  }
  if (n <= 0) return;
  c.since_grow += uint64_t(n);
  if (c.ev.on_data) c.ev.on_data(std::string_view(buf.data(), size_t(n)));
}

void Worker::on_close(ssh_session, ssh_channel, void* ud) { static_cast<ChannelCore*>(ud)->remote_closed = true; }

void Worker::on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
  auto* c = static_cast<ChannelCore*>(ud);
  if (c->ev.on_exit_status) c->ev.on_exit_status(static_cast<uint32_t>(status));
}

void Worker::on_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char* msg, const char*, void* ud) {
  auto* c = static_cast<ChannelCore*>(ud);
  if (c->ev.on_exit_signal) c->ev.on_exit_signal(sig ? sig : "", msg ? msg : "");
}

}  // namespace vemro::ssh::detail
