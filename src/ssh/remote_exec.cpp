#include "ssh/remote_exec.hpp"

#include <algorithm>
#include <vector>

#include "core/json_escape.hpp"
#include "core/large_pages.hpp"
#include "core/text.hpp"
#include "ssh/held_output.hpp"
#include "ssh/limits.hpp"

namespace vemro::ssh {

std::string shlex_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool plain = true;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("%+,-./:=@_").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  return shell_single_quote(s);
}

std::string shell_single_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string login_bash_line(std::string_view quoted_command) {
  return "bash -l -c -- " + std::string(quoted_command);
}

std::string signal_line(std::string_view name, std::string_view message) {
  static const std::string_view kKnown[] = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                            "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  std::string shown;
  for (auto k : kKnown)
    if (k == name) shown = std::string(name);
  if (shown.empty()) {
    shown = "Custom(\"";
    for (char c : name) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += "\")";
  }
  return "[signal " + shown + "] " + std::string(message) + "\n";
}

std::string exec_result_json(const ExecResult& r) {
  std::string out;
  // Room for the text and its escapes (line feeds become two characters).
  const size_t text = r.stdout_text.size() + r.stderr_text.size();
  reserve_in_large_pages(out, text + text / 16 + 64);
  out += "{\"stdout\":";
  append_json_string(out, r.stdout_text);
  out += ",\"stderr\":";
  append_json_string(out, r.stderr_text);
  out += ",\"code\":";
  out += std::to_string(r.code);
  out += '}';
  return out;
}

namespace {

// One run, driven on the connection's worker thread; only its last step (finishing the reply
// and the caller's `done`) runs elsewhere.
struct ExecOp : std::enable_shared_from_this<ExecOp> {
  std::shared_ptr<Connection> conn;
  std::string line;
  ExecOptions opt;
  std::function<void(ExecOutcome)> done;
  bool settled = false;  // the outcome is decided; nothing else may change it
  std::shared_ptr<LockWait> wait;
  std::shared_ptr<RemoteChannel> ch;
  std::optional<uint64_t> timer;
  ExecReplyText reply;
  std::shared_ptr<HeldOutput> held;  // the reply's share of the budget of all calls
  std::optional<uint32_t> code;

  // Decides the outcome: stops waiting, drops the channel, and hands `build` (which makes the
  // reply's text) over to be run off the worker thread.
  void settle(ExecOutcome::Kind kind, std::function<std::string()> build) {
    if (settled) return;
    settled = true;
    stop_waiting();
    if (ch) {
      ch->set_events({});
      ch.reset();
    }
    deliver(kind, std::move(build));
  }
  void stop_waiting() {
    if (timer) conn->cancel_timer(*timer);
    if (wait) wait->cancel();
  }
  void deliver(ExecOutcome::Kind kind, std::function<std::string()> build) {
    const bool lost = conn->is_lost();
    // Settled: nothing of the run needs the connection any more, and the channel that still
    // holds this run until it has closed must not keep the connection alive after its caller and
    // the states let it go (its last reference would then go on its own worker thread).
    conn.reset();
    auto work = [d = std::move(done), kind, build = std::move(build), lost, held = held] {
      ExecOutcome o;
      o.kind = kind;
      o.reply = build();
      o.transport_lost = lost || kind == ExecOutcome::Lost;
      o.held = held;
      d(std::move(o));
    };
    if (opt.offload)
      opt.offload(std::move(work));
    else
      work();
  }
  void fail(ExecOutcome::Kind kind, std::string message) {
    settle(kind, [m = std::move(message)] { return exec_result_json(ExecResult::failure(m)); });
  }
  // The deadline passed, or the output its bound: what was gathered is let go at once, the
  // server is asked to end the command, then the outcome is told.
  void end_command(ExecOutcome::Kind kind) {
    if (settled) return;
    settled = true;
    stop_waiting();
    reply = ExecReplyText();
    held->hold(0);
    auto self = shared_from_this();
    auto answer = [self, kind] { self->deliver(kind, [] { return std::string(); }); };
    if (auto c = std::move(ch)) {
      c->set_events({});
      c->signal_and_close("TERM", kTimeoutSignalGrace, answer);
    } else {
      answer();
    }
  }
  void timed_out() { end_command(ExecOutcome::TimedOut); }
  // Called after each piece of output: past its own bound, or past the budget of all calls, the
  // command ends.
  void check_bound() {
    const uint64_t size = reply.size();
    if (size > opt.max_output)
      end_command(ExecOutcome::TooLarge);
    else if (!held->hold(size))
      end_command(ExecOutcome::OverBudget);
  }
  ChannelEvents events() {
    auto self = shared_from_this();
    ChannelEvents ev;
    ev.on_data = [self](std::string_view b) {
      if (self->settled) return;
      self->reply.append_stdout(b);
      self->check_bound();
    };
    ev.on_stderr = [self](std::string_view b) {
      if (self->settled) return;
      self->reply.append_stderr(b);
      self->check_bound();
    };
    ev.on_exit_status = [self](uint32_t s) { self->code = s; };
    if (opt.signal_lines)
      ev.on_exit_signal = [self](const std::string& sig, const std::string& msg) {
        if (self->settled) return;
        self->reply.append_stderr(signal_line(sig, msg));
        if (!self->code) self->code = 0xFFFFFFFFu;
        self->check_bound();
      };
    ev.on_end = [self](const ChannelEnd& end) {
      if (end.transport_lost) {
        self->fail(ExecOutcome::Lost, "connection lost: " + end.reason);
        return;
      }
      auto r = std::make_shared<ExecReplyText>(std::move(self->reply));
      const int32_t code = self->code ? static_cast<int32_t>(*self->code) : 0;
      self->settle(ExecOutcome::Finished, [r, code] { return std::move(*r).finish(code); });
    };
    return ev;
  }
  void start() {
    auto self = shared_from_this();
    if (opt.deadline) timer = conn->add_timer(*opt.deadline, [self] { self->timed_out(); });
    // A refused open waits for a place no longer than the command's own deadline. The handle
    // lock is held only while the channel opens: the session's other calls open theirs beside
    // this one while it runs.
    ChannelOptions channel_options;
    channel_options.called_at = opt.called_at;
    channel_options.wait_until = opt.deadline;
    wait = conn->open_session_channel_in_turn(events(), [self](Result<LockedChannel, std::string> r) {
      if (self->settled) return;
      if (!r.ok()) {
        // At the deadline the time-out is the answer, whichever of the two ends came first.
        if (self->opt.deadline && std::chrono::steady_clock::now() >= *self->opt.deadline)
          self->timed_out();
        else
          self->fail(ExecOutcome::OpenFailed, "channel_open_session failed: " + r.error());
        return;
      }
      r.value().lock.reset();
      self->ch = std::move(r.value().channel);
      self->ch->request_exec(self->line, [self](RequestResult rr) {
        // Only a request that could not be sent fails the run. A refusal is ignored (the server
        // ends the channel), and so is a request whose answer a lost connection cut off: the
        // channel's end that follows tells the loss, as it does once the answer has come.
        if (!self->settled && rr.kind == RequestResult::Failed)
          self->fail(ExecOutcome::ExecFailed, "exec failed: " + rr.error);
      });
      // Nothing is ever written to the command: its input ends once the request is answered.
      self->ch->send_eof();
    }, channel_options);
  }
};

}  // namespace

void run_exec(const std::shared_ptr<SshSession>& session, std::string command_line, ExecOptions options,
              std::function<void(ExecOutcome)> done) {
  if (command_line.size() > kMaxCommandLineBytes) {
    auto refuse = [done = std::move(done)] {
      ExecOutcome o;
      o.kind = ExecOutcome::TooLong;
      done(std::move(o));
    };
    if (options.offload) return options.offload(std::move(refuse));
    return refuse();
  }
  auto op = std::make_shared<ExecOp>();
  op->held = std::make_shared<HeldOutput>(options.held_limit);
  op->conn = session->handle;
  op->line = std::move(command_line);
  op->opt = std::move(options);
  op->done = std::move(done);
  // Everything of the run happens on the worker thread, from its first step on.
  op->conn->post([op](ssh_session) { op->start(); });
}

}  // namespace vemro::ssh
