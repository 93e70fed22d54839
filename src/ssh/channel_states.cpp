// The channels' state machine: requests and writes carried out in order as the server allows,
// end-of-file, closing, the end of a channel and of every channel when the connection is lost.
#include "ssh/transport_worker.hpp"

#include <utility>

namespace vemro::ssh::detail {

void Worker::add_request(const std::shared_ptr<ChannelCore>& c, ChannelCore::Request r) {
  if (c->state != ChannelCore::State::Open) {
    if (r.done) r.done(RequestResult{RequestResult::Failed, ended_text(*c)});
    return;
  }
  c->requests.push_back(std::move(r));
  advance(*c);
}

void Worker::add_write(const std::shared_ptr<ChannelCore>& c, ChannelCore::Write w) {
  if (c->state != ChannelCore::State::Open) {
    if (w.done) w.done(Err(ended_text(*c)));
    return;
  }
  c->writes.push_back(std::move(w));
  advance(*c);
}

void Worker::eof(const std::shared_ptr<ChannelCore>& c) {
  c->want_eof = true;
  advance(*c);
}

void Worker::release(ChannelCore& c) {
  c.released = true;
  c.ev = {};
  c.on_open = nullptr;
  c.on_wait = nullptr;
  // A channel still opening is closed once the server has answered; freeing it now would
  // leave the server's answer without a channel. One waiting to try again has none.
  if (c.state == ChannelCore::State::Opening && !lost_ && c.ch) return;
  if (c.state == ChannelCore::State::Open && !lost_) ssh_channel_close(c.ch);
  finish(c);
}

void Worker::signal_and_close(const std::shared_ptr<ChannelCore>& c, std::string signal, std::chrono::milliseconds grace,
                      std::function<void()> done) {
  if (c->state != ChannelCore::State::Open || c->released || c->close_after_requests) {
    // Opening (no remote process yet), ended, or closing already.
    if (!c->released && !c->close_after_requests) release(*c);
    if (done) done();
    return;
  }
  c->close_after_requests = true;
  c->closed = std::move(done);
  c->requests.push_back({ChannelCore::Request::Signal, std::move(signal), 0, 0, nullptr});
  std::weak_ptr<ChannelCore> weak = c;
  add_timer_with_id(new_timer_id(), std::chrono::steady_clock::now() + grace, [this, weak] {
    if (auto core = weak.lock(); core && core->state != ChannelCore::State::Ended) release(*core);
  });
  advance(*c);
}

void Worker::advance(ChannelCore& c) {
  if (lost_ || c.state == ChannelCore::State::Ended) return;
  if (c.state == ChannelCore::State::Opening) {
    if (!open_step(c)) return;
    c.state = ChannelCore::State::Open;
    c.seen_window = ssh_channel_window_size(c.ch);
    if (c.released) {
      ssh_channel_close(c.ch);
      finish(c);
      return;
    }
    if (!c.tunnel) {
      ssh_callbacks_init(&c.cb);
      c.cb.userdata = &c;
      c.cb.channel_data_function = &Worker::on_data;
      c.cb.channel_eof_function = &Worker::on_eof;
      c.cb.channel_exit_status_function = &Worker::on_exit_status;
      c.cb.channel_exit_signal_function = &Worker::on_exit_signal;
      c.cb.channel_close_function = &Worker::on_close;
      ssh_set_channel_callbacks(c.ch, &c.cb);
    }
    c.on_wait = nullptr;
    auto cb = std::move(c.on_open);
    if (cb) cb({});
    if (c.state != ChannelCore::State::Open) return;
  }
  pull_withheld(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  advance_requests(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  if (c.close_after_requests) {
    if (c.requests.empty()) release(c);
    return;
  }
  advance_writes(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  if (c.want_eof && !c.eof_sent && c.writes.empty() && c.requests.empty()) {
    c.eof_sent = true;
    ssh_channel_send_eof(c.ch);
  }
  if (c.held_back && !(c.ev.paused && c.ev.paused())) resume_reading(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  // The server closed the channel: everything it sent has been reported; close our side at
  // once so that the server can free the channel. (libssh counts a channel closed only once
  // the data it holds has been read, also data held back.)
  if (ssh_channel_is_closed(c.ch) && !transport_lost(s_)) end_stream(c);
}

void Worker::advance_requests(ChannelCore& c) {
  while (!c.requests.empty() && c.state == ChannelCore::State::Open && !lost_) {
    auto& r = c.requests.front();
    int rc = SSH_ERROR;
    switch (r.kind) {
      case ChannelCore::Request::Exec: rc = ssh_channel_request_exec(c.ch, r.text.c_str()); break;
      case ChannelCore::Request::Pty:
        rc = ssh_channel_request_pty_size(c.ch, r.text.c_str(), static_cast<int>(r.cols), static_cast<int>(r.rows));
        break;
      case ChannelCore::Request::Shell: rc = ssh_channel_request_shell(c.ch); break;
      case ChannelCore::Request::Subsystem: rc = ssh_channel_request_subsystem(c.ch, r.text.c_str()); break;
      case ChannelCore::Request::WindowChange:
        rc = ssh_channel_change_pty_size(c.ch, static_cast<int>(r.cols), static_cast<int>(r.rows));
        break;
      case ChannelCore::Request::Signal: rc = ssh_channel_request_send_signal(c.ch, r.text.c_str()); break;
    }
    if (rc == SSH_AGAIN) {
      // Handed to the transport; the answer comes later.
      c.first_request_sent = true;
      return;
    }
    const bool was_sent = std::exchange(c.first_request_sent, false);
    RequestResult res;
    const bool lost = rc != SSH_OK && transport_lost(s_);
    if (rc != SSH_OK) {
      res.error = error_text(s_, "channel request failed");
      res.kind = !lost ? RequestResult::Denied : was_sent ? RequestResult::Unanswered : RequestResult::Failed;
    }
    auto done = std::move(r.done);
    c.requests.pop_front();
    if (lost) mark_lost(res.error);
    if (done) done(res);
  }
}

void Worker::advance_writes(ChannelCore& c) {
  while (!c.writes.empty() && c.state == ChannelCore::State::Open && !lost_) {
    auto& w = c.writes.front();
    if (w.off < w.size()) {
      // Never more than the window: libssh would wait for the rest inside the write, running
      // its packet loop there.
      const uint32_t window = ssh_channel_window_size(c.ch);
      if (window > c.seen_window) c.unanswered -= std::min<uint64_t>(c.unanswered, window - c.seen_window);
      c.seen_window = window;
      uint32_t room = window;
      if (c.write_ahead)
        room = c.unanswered >= c.write_ahead ? 0 : std::min<uint32_t>(room, uint32_t(c.write_ahead - c.unanswered));
      if (room == 0) return;  // resumed when the server's window adjustment arrives
      const std::string_view piece = w.at(w.off);
      const size_t len = std::min<size_t>(piece.size(), room);
      int n = ssh_channel_write(c.ch, piece.data(), static_cast<uint32_t>(len));
      if (n < 0) {
        std::string why = error_text(s_, "channel write failed");
        auto done = std::move(w.done);
        c.writes.pop_front();
        if (transport_lost(s_)) mark_lost(why);
        if (done) done(Err(why));
        continue;
      }
      if (n == 0) return;
      // Adjustments that arrived during the write are counted at the next look.
      c.unanswered += uint64_t(n);
      c.seen_window = window - uint32_t(n);
      w.off += static_cast<size_t>(n);
      if (w.off < w.size()) continue;
    }
    auto done = std::move(w.done);
    c.writes.pop_front();
    if (done) done({});
  }
}

void Worker::end_stream(ChannelCore& c) {
  auto on_end = std::move(c.ev.on_end);
  c.ev = {};
  if (!lost_ && c.ch) ssh_channel_close(c.ch);
  finish(c);
  if (on_end) on_end(ChannelEnd{});
}

void Worker::finish(ChannelCore& c) {
  if (c.state == ChannelCore::State::Ended) return;
  const bool held_place = c.state == ChannelCore::State::Open && !c.tunnel;
  c.state = ChannelCore::State::Ended;
  std::string why = ended_text(c);
  auto reqs = std::move(c.requests);
  const bool first_sent = std::exchange(c.first_request_sent, false);
  auto writes = std::move(c.writes);
  auto closed = std::move(c.closed);
  c.requests.clear();
  c.writes.clear();
  c.closed = nullptr;
  c.on_wait = nullptr;
  if (c.c_in) {
    ssh_event_remove_connector(event_, c.c_in);
    ssh_connector_free(c.c_in);
    c.c_in = nullptr;
  }
  if (c.c_out) {
    ssh_event_remove_connector(event_, c.c_out);
    ssh_connector_free(c.c_out);
    c.c_out = nullptr;
  }
  if (c.bridge_fd >= 0) {
    ::close(c.bridge_fd);
    c.bridge_fd = -1;
  }
  if (c.ch) {
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
  for (auto it = cores_.begin(); it != cores_.end(); ++it)
    if (it->get() == &c) {
      cores_.erase(it);
      break;
    }
  if (held_place) place_freed(std::chrono::steady_clock::now());
  // The request that went out is told so; those queued behind it never did.
  for (size_t i = 0; i < reqs.size(); ++i)
    if (reqs[i].done)
      reqs[i].done(RequestResult{i == 0 && first_sent ? RequestResult::Unanswered : RequestResult::Failed, why});
  for (auto& w : writes)
    if (w.done) w.done(Err(why));
  if (closed) closed();
}

void Worker::mark_lost(std::string reason) {
  if (!lost_) {
    lost_ = true;
    lost_flag_ = true;
    lost_reason_ = std::move(reason);
    if (session_mode_ && s_) ssh_event_remove_session(event_, s_);
  }
  auto all = cores_;
  for (auto& c : all) {
    auto on_open = std::move(c->on_open);
    auto on_end = std::move(c->ev.on_end);
    bool was_open = c->state == ChannelCore::State::Open;
    c->ev = {};
    finish(*c);
    if (on_open) on_open(Err(lost_reason()));
    // A channel whose close had arrived ended normally; any other was cut off.
    ChannelEnd end;
    if (!c->remote_closed) end = {true, lost_reason()};
    if (was_open && on_end) on_end(end);
  }
}

}  // namespace vemro::ssh::detail
