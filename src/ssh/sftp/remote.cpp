#include "ssh/sftp/remote.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "ssh/session.hpp"
#include "ssh/transport.hpp"

namespace vemro::ssh::sftp {

namespace {

constexpr std::string_view kRefused = "the server refused the sftp subsystem";

// What the connection's worker thread hands over to the thread that runs the client.
struct ChannelShared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> in;  // received, not yet read; of the first, from in_pos on
  size_t in_pos = 0;
  bool ended = false;  // end-of-file or the end of the channel
  std::optional<std::string> write_error;
  std::optional<RequestResult> subsystem;

  // The server said no. A request cut off by the channel's end is not refused: the end (a lost
  // connection, say) is what the start then fails with.
  bool refused() const { return subsystem && subsystem->kind == RequestResult::Denied; }
};

ChannelEvents events_for(const std::shared_ptr<ChannelShared>& sh) {
  ChannelEvents ev;
  ev.on_data = [sh](std::string_view bytes) {
    std::string chunk(bytes);
    std::lock_guard<std::mutex> g(sh->m);
    sh->in.push_back(std::move(chunk));
    sh->cv.notify_all();
  };
  ev.on_eof = [sh] {
    std::lock_guard<std::mutex> g(sh->m);
    sh->ended = true;
    sh->cv.notify_all();
  };
  ev.on_end = [sh](const ChannelEnd& end) {
    std::lock_guard<std::mutex> g(sh->m);
    sh->ended = true;
    // What arrived is still read first; then the loss, not a plain end of data.
    if (end.transport_lost && !sh->write_error) sh->write_error = "connection lost: " + end.reason;
    sh->cv.notify_all();
  };
  return ev;
}

// The channel as a byte stream. Writes are handed to the worker thread without waiting; the
// client never has more than its in-flight limit outstanding, which bounds what is queued.
class ChannelStream : public ByteStream {
 public:
  ChannelStream(std::shared_ptr<RemoteChannel> ch, std::shared_ptr<ChannelShared> sh)
      : ch_(std::move(ch)), sh_(std::move(sh)) {}
  ~ChannelStream() override { ch_->close(); }

  Result<void, StreamError> write(std::string_view data, Clock::time_point deadline) override {
    return write_owned(std::string(data), deadline);
  }

  Result<void, StreamError> write_owned(std::string data, Clock::time_point deadline) override {
    return write_with_body(std::move(data), {}, nullptr, deadline);
  }

  Result<void, StreamError> write_with_body(std::string head, std::string_view body, std::shared_ptr<const void> keep,
                                            Clock::time_point) override {
    {
      std::lock_guard<std::mutex> g(sh_->m);
      if (sh_->write_error) return Err(StreamError{false, *sh_->write_error});
    }
    std::weak_ptr<ChannelShared> weak = sh_;
    ch_->write(std::move(head), body, std::move(keep), [weak](Result<void, std::string> r) {
      auto sh = weak.lock();
      if (r.ok() || !sh) return;
      std::lock_guard<std::mutex> g(sh->m);
      if (!sh->write_error) sh->write_error = r.error();
      sh->cv.notify_all();
    });
    return {};
  }

  Result<size_t, StreamError> read(char* buf, size_t n, Clock::time_point deadline) override {
    std::unique_lock<std::mutex> l(sh_->m);
    auto ready = [&] { return !sh_->in.empty() || sh_->ended || sh_->write_error || sh_->refused(); };
    if (!sh_->cv.wait_until(l, deadline, ready)) return Err(StreamError{true, "timed out"});
    size_t k = 0;
    while (k < n && !sh_->in.empty()) {
      const std::string& front = sh_->in.front();
      const size_t take = std::min(n - k, front.size() - sh_->in_pos);
      std::memcpy(buf + k, front.data() + sh_->in_pos, take);
      k += take;
      sh_->in_pos += take;
      if (sh_->in_pos == front.size()) {
        sh_->in.pop_front();
        sh_->in_pos = 0;
      }
    }
    if (k > 0) return k;
    if (sh_->write_error) return Err(StreamError{false, *sh_->write_error});
    if (sh_->refused()) return Err(StreamError{false, std::string(kRefused)});
    return size_t(0);
  }

  void close_write() override { ch_->send_eof(); }

 private:
  std::shared_ptr<RemoteChannel> ch_;
  std::shared_ptr<ChannelShared> sh_;
};

}  // namespace

Result<std::unique_ptr<SftpClient>, std::string> open_sftp(SshSession& session, ClientOptions options,
                                                           std::optional<std::chrono::steady_clock::time_point> called_at) {
  auto sh = std::make_shared<ChannelShared>();
  using Opened = Result<std::shared_ptr<RemoteChannel>, std::string>;
  auto promise = std::make_shared<std::promise<Opened>>();
  auto opened = promise->get_future();
  ChannelOptions channel_options;
  channel_options.receive_window = options.channel_window;
  channel_options.called_at = called_at;
  session.handle->open_session_channel_in_turn(events_for(sh), [promise](Result<LockedChannel, std::string> r) {
    if (!r.ok()) return promise->set_value(Err(std::move(r).error()));
    // The lock is let go here: it is held only while the channel opens.
    promise->set_value(std::move(r.value().channel));
  }, channel_options);
  Opened ch = opened.get();
  if (!ch.ok()) return Err("channel_open_session failed: " + ch.error());

  ch.value()->request_subsystem("sftp", [sh](RequestResult r) {
    std::lock_guard<std::mutex> g(sh->m);
    sh->subsystem = std::move(r);
    sh->cv.notify_all();
  });
  auto client = SftpClient::start(std::make_unique<ChannelStream>(ch.value(), sh), options);
  if (client.ok()) return std::move(client).value();
  std::string error;
  {
    std::lock_guard<std::mutex> g(sh->m);
    if (sh->subsystem && !sh->subsystem->sent())
      error = "request_subsystem(sftp) failed: " + sh->subsystem->error;
    else if (sh->refused())
      error = "SFTP init failed: " + std::string(kRefused);
    else
      error = "SFTP init failed: " + client.error().to_string();
  }
  return Err(std::move(error));
}

std::string expand_tilde(SftpClient& client, std::string_view path) {
  if (path != "~" && path.substr(0, 2) != "~/") return std::string(path);
  auto home = client.realpath(".");
  if (!home.ok()) return std::string(path);
  std::string h = std::move(home).value();
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h + std::string(path.substr(1));
}

}  // namespace vemro::ssh::sftp
