// Runs vemro-cli as a child process for integration tests: feeds request lines, collects the
// reply and event lines (parsed) and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vemro::test {

struct CliOptions {
  std::map<std::string, std::string> env;  // set (added to the inherited environment)
  std::vector<std::string> unset_env;      // removed from the inherited environment
  double linger_seconds = 0;
  std::chrono::seconds timeout{60};  // scaled for the build (see test::patience)
  std::string working_dir;  // empty: inherit
};

struct CliOutput {
  std::vector<Json> lines;  // every stdout line, parsed (unparsable lines become strings)
  std::string stderr_text;
  int exit_status = -1;

  // The reply with this id, if any.
  std::optional<Json> reply(const Json& id) const;
  // Every event line with this name, in order of arrival.
  std::vector<Json> events(const std::string& name) const;
};

// Path of the built vemro-cli.
std::string cli_path();

// Starts vemro-cli, writes each request (one JSON object per line), closes its input and waits
// for it to exit (killing it at the time-out).
CliOutput run_cli(const std::vector<Json>& requests, const CliOptions& options = {});

// A vemro-cli child that takes one request at a time and answers it before the next one is
// written, so that a test or benchmark can act between two commands. Events are not expected
// between a request and its reply.
class CliSession {
 public:
  // `env` is added to the inherited environment.
  explicit CliSession(const std::map<std::string, std::string>& env, const std::string& exe = cli_path());
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;
  // Writes one request line and returns the next line of output: "" when none can come (the
  // child has ended, or stopped: a line is waited for only while the child runs) or none came
  // within the last-resort limit (four minutes, scaled for the build).
  std::string call(const std::string& request_line);
  // The two halves of call, for a stream of requests written on one thread while another reads
  // the answers.
  void send(const std::string& request_line);
  std::string read_line();
  // Ends the input; the output can still be read to its end.
  void end_input();
  // Ends the input and waits for the child (its shut-down runs); its exit status.
  int finish();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  std::string read_;  // output read but not yet handed out, from read_at_ on
  size_t read_at_ = 0;
};

// A request line {"id": id, "cmd": cmd, "args": args}.
Json request(const Json& id, const std::string& cmd, Json args = Json::object());

}  // namespace vemro::test
