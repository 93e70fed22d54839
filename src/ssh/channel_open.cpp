// Opening a channel, and the opens that wait for a place: a server lets a connection have only
// so many session channels, and a refused open waits for another channel of the connection to
// end.
#include "ssh/transport_worker.hpp"

namespace vemro::ssh::detail {

namespace {

// A refused channel open is tried again after these pauses (doubling), besides at every end
// of another channel of the connection.
constexpr std::chrono::milliseconds kFirstRetry{20};
constexpr std::chrono::milliseconds kLongestRetry{500};
// A channel that ended this recently may still hold its place on the server (which frees it
// once its process is reaped and the closes are exchanged): a refusal is then waited on
// although no other channel is open.
constexpr std::chrono::milliseconds kPlaceFreedWithin{2000};

}  // namespace

void Worker::open_channel(std::shared_ptr<ChannelCore> c, const ChannelOptions& options) {
  if (lost_ || !s_ || !session_mode_) {
    auto cb = std::move(c->on_open);
    if (cb) cb(Err(lost_reason()));
    return;
  }
  if (!c->tunnel) {
    // The wait is the call's: counted from when it was made, not from when its turn came.
    const auto now = std::chrono::steady_clock::now();
    c->since = options.called_at ? std::min(*options.called_at, now) : now;
    c->wait_until = c->since + params_.options.channel_wait;
    if (options.wait_until) c->wait_until = std::min(c->wait_until, *options.wait_until);
  }
  c->ch = ssh_channel_new(s_);
  if (!c->ch) {
    auto cb = std::move(c->on_open);
    if (cb) cb(Err(error_text(s_, "could not create a channel")));
    return;
  }
  cores_.push_back(c);
  advance(*c);
}

// True when a refusal of `c` may be the server's limit on channels: other session channels of
// the connection are open, or one ended a moment ago.
bool Worker::others_hold_places(const ChannelCore& c, std::chrono::steady_clock::time_point now) const {
  if (c.tunnel) return false;
  if (now - last_end_ < kPlaceFreedWithin) return true;
  for (const auto& o : cores_)
    if (o.get() != &c && !o->tunnel && o->ch && o->state != ChannelCore::State::Ended) return true;
  return false;
}

// A session channel has ended: a refused open tries again at once.
void Worker::place_freed(std::chrono::steady_clock::time_point now) {
  last_end_ = now;
  for (auto& o : cores_)
    if (o->state == ChannelCore::State::Opening && !o->ch) {
      o->retry_at = now;
      o->retry_delay = kFirstRetry;
    }
}

// One step of opening: true once the channel is open; false while the answer (or a retry) is
// awaited, and after a failure (the channel has ended then).
bool Worker::open_step(ChannelCore& c) {
  const auto now = std::chrono::steady_clock::now();
  if (!c.ch) {
    if (now < c.retry_at) return false;
    c.ch = ssh_channel_new(s_);
    if (!c.ch) {
      auto cb = std::move(c.on_open);
      c.released = true;
      finish(c);
      if (cb) cb(Err(error_text(s_, "could not create a channel")));
      return false;
    }
  }
  int rc = c.tunnel ? ssh_channel_open_forward(c.ch, c.fwd_host.c_str(), c.fwd_port, "127.0.0.1", 0)
                    : ssh_channel_open_session(c.ch);
  if (rc == SSH_AGAIN) return false;
  if (rc == SSH_OK) return true;
  std::string why = error_text(s_, "channel open failed");
  const bool lost = transport_lost(s_);
  const bool limited = !lost && others_hold_places(c, now);
  if (limited && !c.released && now < c.wait_until) {
    // Refused while others hold the server's places: wait for one of them to end, beside any
    // other open that waits.
    ssh_channel_free(c.ch);
    c.ch = nullptr;
    c.refusal = std::move(why);
    c.retry_delay = c.retry_delay.count() ? std::min(c.retry_delay * 2, kLongestRetry) : kFirstRetry;
    c.retry_at = std::min(now + c.retry_delay, c.wait_until);
    if (auto waiting = std::exchange(c.on_wait, nullptr)) waiting();
    return false;
  }
  if (!lost && (limited || !c.refusal.empty())) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count();
    why += " (still refused after waiting " + std::to_string(waited) +
           " ms for another channel of this session to end)";
  }
  auto cb = std::move(c.on_open);
  c.released = true;
  finish(c);
  if (lost) mark_lost(why);
  if (cb) cb(Err(why));
  return false;
}

}  // namespace vemro::ssh::detail
