#include "ssh/commands.hpp"

#include "ssh/connect.hpp"
#include "ssh/pins.hpp"
#include "ssh/ssh_state.hpp"

namespace vemro::ssh::commands {

void ssh_connect(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  auto config = args.record<ConnectConfig>("config");
  auto dir = ctx.app.app_data_dir();
  if (!dir.ok()) {
    res->reject("could not resolve app data dir: " + dir.error());
    return;
  }
  std::string pins_path = dir.value() + "/" + kPinFileName;
  ssh::ssh_connect(ctx.states.ssh(), std::move(config), std::move(pins_path),
                   [res](ConnectResult r) { res->resolve(to_json_string(r)); });
}

void ssh_submit_otp(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  auto submission = args.record<OtpSubmission>("submission");
  ssh::ssh_submit_otp(ctx.states.ssh(), std::move(submission),
                      [res](ConnectResult r) { res->resolve(to_json_string(r)); });
}

}  // namespace vemro::ssh::commands

// ---------------------------------------------------------------- remote commands and keys

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "command/output_budget.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ssh/limits.hpp"
#include "ssh/pubkey_install.hpp"
#include "ssh/remote_exec.hpp"

namespace vemro::ssh::commands {

namespace {

void resolve_exec(const std::shared_ptr<command::Resolver>& res, const ExecResult& r) { res->resolve(exec_result_json(r)); }

// The result is finished on the shared pool, never on the connection's thread. The output is
// bounded by its setting and by the budget of all calls, both read at each call.
ExecOptions exec_options(command::CommandContext& ctx) {
  ExecOptions opt;
  opt.max_output = exec_output_limit();
  opt.held_limit = held_output_limit();
  opt.offload = [&pool = ctx.app.pool()](std::function<void()> work) { asio::post(pool, std::move(work)); };
  return opt;
}

// A run that failed because the connection is gone leaves the session refused from then on.
void clear_alive_when_lost(SshSession& session, const ExecOutcome& o) {
  if (o.kind != ExecOutcome::Finished && o.kind != ExecOutcome::TimedOut && o.transport_lost)
    session.alive.store(false);
}

}  // namespace

void ssh_exec(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  const std::string& cmd = args.str("cmd");
  uint64_t timeout_ms = args.opt_u64("timeoutMs").value_or(30000);
  // The server would run only the text before a NUL byte: another command.
  if (fileio::has_nul(cmd)) return resolve_exec(res, ExecResult::failure(fileio::nul_byte_text("cmd")));
  auto session = ctx.states.ssh().get(id);
  if (!session) return resolve_exec(res, ExecResult::failure(no_such_session_text(id)));
  if (!session->alive.load()) return resolve_exec(res, ExecResult::failure(session_not_alive_text(id)));
  ExecOptions opt = exec_options(ctx);
  auto now = std::chrono::steady_clock::now();
  opt.called_at = now;
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (timeout_ms < static_cast<uint64_t>(room.count())) opt.deadline = now + std::chrono::milliseconds(timeout_ms);
  const uint64_t limit = opt.max_output, held_limit = opt.held_limit;
  std::string line = login_bash_line(shlex_quote(cmd));
  const uint64_t line_size = line.size();
  std::string shown(text::first_chars(cmd, 80));
  run_exec(session, std::move(line), opt, [res, session, shown, timeout_ms, limit, held_limit, line_size](ExecOutcome o) {
    switch (o.kind) {
      case ExecOutcome::TimedOut:
        return resolve_exec(res, ExecResult::failure("SSH command timed out (" + std::to_string(timeout_ms) + "ms): " + shown));
      case ExecOutcome::TooLarge: return resolve_exec(res, ExecResult::failure(exec_output_limit_text(limit) + ": " + shown));
      case ExecOutcome::OverBudget:
        return resolve_exec(res, ExecResult::failure("SSH command ended: " + held_output_limit_text(held_limit) + ": " + shown));
      case ExecOutcome::TooLong:
        return resolve_exec(res, ExecResult::failure("SSH command refused: " + command_line_too_long_text(line_size) + ": " + shown));
      default: break;
    }
    clear_alive_when_lost(*session, o);
    res->resolve(std::move(o.reply));
  });
}

void ssh_install_pubkey(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  const std::string& key = args.str("publicOpenssh");
  if (fileio::has_nul(key)) return resolve_exec(res, ExecResult::failure(fileio::nul_byte_text("publicOpenssh")));
  auto session = ctx.states.ssh().get(id);
  if (!session) return resolve_exec(res, ExecResult::failure(no_such_session_text(id)));
  if (!session->alive.load()) return resolve_exec(res, ExecResult::failure(session_not_alive_text(id)));
  auto trimmed = accept_public_key(key);
  if (!trimmed.ok()) return resolve_exec(res, ExecResult::failure(std::move(trimmed).error()));
  ExecOptions opt = exec_options(ctx);
  opt.called_at = std::chrono::steady_clock::now();
  // A login profile that waits, or an authorized_keys that is a FIFO, would hold the call for
  // ever: it has a deadline as a remote command has.
  const std::chrono::milliseconds timeout = install_timeout();
  opt.deadline = *opt.called_at + timeout;
  opt.signal_lines = false;
  const uint64_t limit = opt.max_output, held_limit = opt.held_limit;
  std::string line = login_bash_line(shell_single_quote(install_script(trimmed.value())));
  const uint64_t line_size = line.size();
  run_exec(session, std::move(line), opt, [res, session, limit, held_limit, timeout, line_size](ExecOutcome o) {
    switch (o.kind) {
      case ExecOutcome::TimedOut:
        return resolve_exec(res, ExecResult::failure(
                                     "public key installation timed out (" + std::to_string(timeout.count()) + "ms, " +
                                     kInstallTimeoutSetting +
                                     "): the server did not finish it; the account's login profile or its "
                                     "~/.ssh/authorized_keys may be waiting for something, and the remote command was ended"));
      case ExecOutcome::TooLarge: return resolve_exec(res, ExecResult::failure(exec_output_limit_text(limit)));
      case ExecOutcome::OverBudget:
        return resolve_exec(res, ExecResult::failure("public key installation ended: " + held_output_limit_text(held_limit)));
      case ExecOutcome::TooLong:
        return resolve_exec(res, ExecResult::failure("refusing to install: the public key is too long: " +
                                                     command_line_too_long_text(line_size)));
      default: break;
    }
    clear_alive_when_lost(*session, o);
    res->resolve(std::move(o.reply));
  });
}

// ---------------------------------------------------------------- remote terminals

void ssh_pty_open(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  uint16_t cols = args.u16("cols");
  uint16_t rows = args.u16("rows");
  auto out = args.channel("onOutput");
  auto found = resolve_session(ctx.states.ssh(), id);
  if (!found.ok()) return res->reject(found.error());
  auto session = found.value();
  auto conn = session->handle;
  // The output waits for the page within a budget: while the page holds back as much as it
  // allows, the channel stops reading, so the remote program waits in its write until the page
  // has taken half of it.
  auto budget = command::OutputBudget::make();
  auto opened = std::make_shared<std::weak_ptr<RemoteChannel>>();
  ChannelEvents ev;
  // Standard output and standard error reach the page merged, in arrival order.
  ev.on_data = [out, budget, opened](std::string_view b) {
    std::string message = byte_array_json(b);
    command::Charge charge = budget->charge(message.size());
    out->send_charged(std::move(message), std::move(charge));
    if (!budget->has_room())
      budget->on_room([opened] {
        if (auto ch = opened->lock()) ch->resume_reading();
      });
  };
  ev.on_stderr = ev.on_data;
  ev.paused = [budget] { return !budget->has_room(); };
  // Input is sent at most this far ahead of the server's window adjustments: OpenSSH's sshd
  // answers each write to a terminal whose echo is off with an ignore packet as large as the
  // write, and beyond 256 KiB that packet ends the connection (see ChannelOptions).
  ChannelOptions options;
  options.write_ahead = kTerminalWriteAhead;
  options.called_at = std::chrono::steady_clock::now();
  conn->open_session_channel_in_turn(ev, [session, res, cols, rows, opened](Result<LockedChannel, std::string> r) mutable {
    if (!r.ok()) return res->reject("channel_open_session failed: " + r.error());
    auto ch = std::move(r.value().channel);
    r.value().lock.reset();  // held only while the channel opens
    *opened = ch;  // before any data: both happen on the connection's thread
    // A server's refusal of the terminal or the shell is not a failure; only a request that
    // could not be sent is. A shell request whose answer a lost connection cut off went out:
    // the terminal opens and has ended with its connection, as it would have a moment later.
    auto failed = std::make_shared<bool>(false);
    ch->request_pty("xterm-256color", cols, rows, [res, failed](RequestResult rr) {
      if (rr.kind == RequestResult::Failed && !*failed) {
        *failed = true;
        res->reject("request_pty failed: " + rr.error);
      }
    });
    ch->request_shell([res, failed, session, ch](RequestResult rr) mutable {
      if (*failed) return;
      if (rr.kind == RequestResult::Failed) return res->reject("request_shell failed: " + rr.error);
      std::string channel_id = uuid_v4();
      std::weak_ptr<RemoteChannel> weak = ch;
      session->insert_pty(channel_id, PtyHandle{ch, [weak] {
                                                  if (auto c = weak.lock()) c->set_events({});
                                                }});
      res->resolve(to_json_string(channel_id));
    });
  }, options);
}

void ssh_pty_write(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  const std::string& channel_id = args.str("channelId");
  auto data = args.bytes("data");
  auto session = ctx.states.ssh().get(id);
  if (!session) return res->reject(no_such_session_text(id));
  auto writer = session->get_pty_write(channel_id);
  if (!writer) return res->reject("No such PTY channel: " + text::short_text(channel_id));
  writer->write(std::string(data.begin(), data.end()), [res](Result<void, std::string> r) {
    if (r.ok())
      res->resolve("null");
    else
      res->reject("pty write failed: " + r.error());
  });
}

void ssh_pty_resize(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  const std::string& channel_id = args.str("channelId");
  uint16_t cols = args.u16("cols");
  uint16_t rows = args.u16("rows");
  auto session = ctx.states.ssh().get(id);
  if (!session) return res->reject(no_such_session_text(id));
  auto writer = session->get_pty_write(channel_id);
  if (!writer) return res->reject("No such PTY channel: " + text::short_text(channel_id));
  writer->window_change(cols, rows, [res](RequestResult r) {
    if (r.kind == RequestResult::Failed)
      res->reject("pty resize failed: " + r.error);
    else
      res->resolve("null");
  });
}

void ssh_pty_close(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  const std::string& id = args.str("sessionId");
  const std::string& channel_id = args.str("channelId");
  auto session = ctx.states.ssh().get(id);
  if (!session) return res->reject(no_such_session_text(id));
  if (auto pty = session->remove_pty(channel_id)) {
    if (pty->reader_task) pty->reader_task();
    pty->writer->close();
  }
  res->resolve("null");
}

}  // namespace vemro::ssh::commands
