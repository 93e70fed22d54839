// Remote commands and public-key installation: one command line run on a fresh session channel,
// its output gathered into the reply as it arrives, up to a bound. The session's handle lock is
// held only while the channel opens: a long command holds up none of the session's other calls,
// which open their own channels beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ssh/exec_reply.hpp"
#include "ssh/session.hpp"

namespace vemro::ssh {

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  int32_t code = 0;
  static ExecResult failure(std::string message) { return {"", std::move(message), -1}; }
};

// The JSON text of a result (as its JsonCodec writes it), made in one buffer sized ahead: an
// output of many megabytes is copied once.
std::string exec_result_json(const ExecResult& r);

// POSIX shell quoting for `ssh_exec`: unchanged when every character is an ASCII letter or
// digit or one of %+,-./:=@_ , "''" for the empty text, otherwise single quotes with each
// apostrophe written '\''.
std::string shlex_quote(std::string_view s);
// Always single-quoted, each apostrophe written '\'' (for the key-installation script).
std::string shell_single_quote(std::string_view s);

// The line the server runs: a login bash given `quoted_command` (already quoted for a POSIX
// shell) as its command text. The "--" ends bash's options, so that a command beginning with
// "-" ("--version", "-c", "-") is run as a command and never read as an option of bash.
std::string login_bash_line(std::string_view quoted_command);

// "[signal TERM] message\n", or the Custom("...") form for names outside the usual set.
std::string signal_line(std::string_view name, std::string_view message);

struct ExecOutcome {
  // The JSON text of the result (empty for TimedOut, TooLarge, OverBudget and TooLong: the
  // caller words them).
  std::string reply;
  // Lost: the connection was lost while the command ran ("connection lost: {reason}").
  // TooLarge: the output passed ExecOptions::max_output, and the command was ended.
  // OverBudget: the output would have passed what all calls may hold together
  // (ExecOptions::held_limit), and the command was ended.
  // TooLong: the command line is longer than one request may carry (kMaxCommandLineBytes);
  // nothing was sent.
  enum Kind { Finished, OpenFailed, ExecFailed, Lost, TimedOut, TooLarge, OverBudget, TooLong } kind = Finished;
  bool transport_lost = false;  // with OpenFailed / ExecFailed; always with Lost
  // The run's share of the budget of all calls (HeldOutput), held for the reply: let it go once
  // the reply has been handed on.
  std::shared_ptr<const void> held;
};

struct ExecOptions {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // covers the wait for the lock
  // When the command was called: a refused channel open waits for a place until the
  // connection's channel wait after it (or the deadline, when earlier).
  std::optional<std::chrono::steady_clock::time_point> called_at;
  bool signal_lines = true;  // an exit signal adds its line to standard error (and code -1)
  // The most bytes standard output and standard error may take in the reply together
  // (ExecReplyText::size); past it the command is ended as at the deadline, its output dropped.
  uint64_t max_output = UINT64_MAX;
  // The budget of what the replies of all running calls hold together (HeldOutput); past it the
  // command is ended the same way.
  uint64_t held_limit = UINT64_MAX;
  // Runs the last step (finishing the reply and `done`) away from the connection's worker
  // thread, whose other channels and keepalive must not wait for a large result. Empty: on
  // the worker thread.
  std::function<void(std::function<void()>)> offload;
};

// How long the signal of a command that timed out (or passed its bound) may wait for the
// server's answer to the requests before it (an exec request not yet answered) before the
// channel is closed anyway.
inline constexpr std::chrono::milliseconds kTimeoutSignalGrace{2000};

// Runs `command_line` on the session's connection; `done` runs once, through
// `options.offload`. The command's input is ended (end-of-file) once the exec request is sent,
// as `ssh host cmd </dev/null` does: a command or login profile that reads it goes on at once.
// At the deadline, or once the output passes its bound or the budget of all calls, the output
// gathered is let go and the server is asked to end the command (signal TERM, then the
// channel's close) before the outcome TimedOut (TooLarge, OverBudget) is given. A command line
// too long for one request (which the server would answer by dropping the connection, with
// every channel on it) gives TooLong before anything is sent.
void run_exec(const std::shared_ptr<SshSession>& session, std::string command_line, ExecOptions options,
              std::function<void(ExecOutcome)> done);

}  // namespace vemro::ssh

namespace vemro {
template <>
struct JsonCodec<ssh::ExecResult> {
  static void write(JsonWriter& w, const ssh::ExecResult& v) {
    w.begin_object().field("stdout", v.stdout_text).field("stderr", v.stderr_text).field("code", v.code).end_object();
  }
};
}  // namespace vemro
