// What a channel reports: libssh's channel callbacks, and the byte withheld to grow a large
// receive window.
#include "ssh/transport_worker.hpp"

#include <algorithm>
#include <utility>

namespace vemro::ssh::detail {

int Worker::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* c = static_cast<ChannelCore*>(ud);
  if (c->ev.paused && c->ev.paused()) {
    // libssh keeps what is not taken and offers it again, with what follows, next time.
    c->held_back = true;
    c->held[is_stderr ? 1 : 0] = len;
    return 0;
  }
  c->held[is_stderr ? 1 : 0] = 0;  // offered again below, with what followed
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
  if (c->held_back) {
    c->eof_held = true;  // told after the data held back
    return;
  }
  pull_withheld(*c);  // the data comes before its end
  if (c->ev.on_eof) c->ev.on_eof();
}

void Worker::pull_withheld(ChannelCore& c) {
  if (!c.withheld || !c.ch || c.held_back) return;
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

void Worker::resume_reading(ChannelCore& c) {
  if (!c.held_back || !c.ch || c.state != ChannelCore::State::Open) return;
  std::string buf;
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    while (c.held[is_stderr] > 0) {
      if (c.ev.paused && c.ev.paused()) return;
      // What is read is buffered already: the read does not run the packet loop. It grows the
      // receive window again, so the server goes on sending.
      buf.resize(std::min<uint32_t>(c.held[is_stderr], 1u << 16));
      int n = ssh_channel_read_timeout(c.ch, buf.data(), uint32_t(buf.size()), is_stderr, 0);
      if (n <= 0) {
        c.held[is_stderr] = 0;
        break;
      }
      c.held[is_stderr] -= std::min<uint32_t>(c.held[is_stderr], uint32_t(n));
      const auto& hand_on = is_stderr ? c.ev.on_stderr : c.ev.on_data;
      if (hand_on) hand_on(std::string_view(buf.data(), size_t(n)));
      if (c.state != ChannelCore::State::Open || !c.ch) return;
    }
  }
  c.held_back = false;
  if (std::exchange(c.eof_held, false)) {
    pull_withheld(c);
    if (c.ev.on_eof) c.ev.on_eof();
  }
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
