#include "ssh/remote_exec.hpp"

#include "core/text.hpp"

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

std::string install_script(std::string_view trimmed_key) {
  std::string s;
  s += "set -e\n";
  s += "mkdir -p ~/.ssh\n";
  s += "chmod 700 ~/.ssh\n";
  s += "touch ~/.ssh/authorized_keys\n";
  s += "chmod 600 ~/.ssh/authorized_keys\n";
  s += "KEY=" + shell_single_quote(trimmed_key) + "\n";
  s += "if grep -qF -- \"$KEY\" ~/.ssh/authorized_keys; then\n";
  s += "  echo \"already-present\"\n";
  s += "else\n";
  s += "  printf '%s\\n' \"$KEY\" >> ~/.ssh/authorized_keys\n";
  s += "  echo \"installed\"\n";
  s += "fi";
  return s;
}

std::optional<std::string> accept_public_key(std::string_view text) {
  std::string_view t = text::trim(text);
  if ((t.size() >= 4 && t.substr(0, 4) == "ssh-") || (t.size() >= 6 && t.substr(0, 6) == "ecdsa-"))
    return std::string(t);
  return std::nullopt;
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

namespace {

// One run, driven entirely on the connection's worker thread.
struct ExecOp : std::enable_shared_from_this<ExecOp> {
  std::shared_ptr<Connection> conn;
  std::string line;
  ExecOptions opt;
  std::function<void(ExecOutcome)> done;
  bool finished = false;
  HandleLock lock;
  std::shared_ptr<LockWait> wait;
  std::shared_ptr<RemoteChannel> ch;
  std::optional<uint64_t> timer;
  std::string out, err;
  std::optional<uint32_t> code;

  void finish(ExecOutcome o) {
    if (finished) return;
    finished = true;
    if (timer) conn->cancel_timer(*timer);
    if (wait) wait->cancel();
    if (ch) {
      ch->set_events({});
      ch.reset();
    }
    lock.reset();
    auto d = std::move(done);
    d(std::move(o));
  }
  void fail(ExecOutcome::Kind kind, std::string message) {
    ExecOutcome o;
    o.kind = kind;
    o.result = ExecResult::failure(std::move(message));
    o.transport_lost = conn->is_lost();
    finish(std::move(o));
  }
  ChannelEvents events() {
    auto self = shared_from_this();
    ChannelEvents ev;
    ev.on_data = [self](std::string_view b) { self->out.append(b); };
    ev.on_stderr = [self](std::string_view b) { self->err.append(b); };
    ev.on_exit_status = [self](uint32_t s) { self->code = s; };
    if (opt.signal_lines)
      ev.on_exit_signal = [self](const std::string& sig, const std::string& msg) {
        self->err += signal_line(sig, msg);
        if (!self->code) self->code = 0xFFFFFFFFu;
      };
    ev.on_end = [self] {
      ExecOutcome o;
      o.result.stdout_text = text::lossy_utf8(self->out);
      o.result.stderr_text = text::lossy_utf8(self->err);
      o.result.code = self->code ? static_cast<int32_t>(*self->code) : 0;
      self->finish(std::move(o));
    };
    return ev;
  }
  void start() {
    auto self = shared_from_this();
    if (opt.deadline)
      timer = conn->add_timer(*opt.deadline, [self] {
        ExecOutcome o;
        o.kind = ExecOutcome::TimedOut;
        self->finish(std::move(o));
      });
    wait = conn->lock_handle([self](HandleLock l) {
      if (self->finished) return;
      self->lock = std::move(l);
      self->conn->open_session_channel(self->events(), [self](Result<std::shared_ptr<RemoteChannel>, std::string> r) {
        if (self->finished) return;
        if (!r.ok()) {
          self->fail(ExecOutcome::OpenFailed, "channel_open_session failed: " + r.error());
          return;
        }
        self->ch = r.value();
        self->ch->request_exec(self->line, [self](RequestResult rr) {
          // A refusal of the request is ignored: the server ends the channel.
          if (!self->finished && rr.kind == RequestResult::Failed)
            self->fail(ExecOutcome::ExecFailed, "exec failed: " + rr.error);
        });
      });
    });
  }
};

}  // namespace

void run_exec(const std::shared_ptr<SshSession>& session, std::string command_line, ExecOptions options,
              std::function<void(ExecOutcome)> done) {
  auto op = std::make_shared<ExecOp>();
  op->conn = session->handle;
  op->line = std::move(command_line);
  op->opt = options;
  op->done = std::move(done);
  // Everything of the run happens on the worker thread, from its first step on.
  op->conn->post([op](ssh_session) { op->start(); });
}

}  // namespace vemro::ssh
