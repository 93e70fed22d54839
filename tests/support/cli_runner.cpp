/*
 * Runs the vemro-cli program for tests in two ways. CliSession keeps one child running, writes
 * request lines to its standard input and reads its output line by line; run_cli writes a whole
 * batch of requests, gathers standard output and standard error until both close or a deadline
 * passes, and parses each output line as JSON. Both start the child through testproc::spawn with
 * pipe ends duplicated onto its standard descriptors, then close those ends in the test process so
 * that end of file can reach the reader. finish closes input, waits for the child and keeps its
 * exit status; the destructor calls it.
 */
#include "cli_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "child_process.hpp"
#include "patience.hpp"

namespace vemro::test {

// With VEMRO_BINARY_DIR the program from the build tree; otherwise the bare name, which spawn
// looks up in PATH.
std::string cli_path() {
#ifdef VEMRO_BINARY_DIR
  std::string path = VEMRO_BINARY_DIR;
  path += "/tools/vemro-cli";
  return path;
#else
  return "vemro-cli";
#endif
}

CliSession::CliSession(const std::map<std::string, std::string>& env, const std::string& exe) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of the child; dup2 onto descriptors 0 and 1 gives the child
  // copies without that flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Large answers (a list of 1,000 workflows is about 250 KB) pass in one piece rather than in
  // 64 KB turns of both processes.
  (void)fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  testproc::Launch launch;
  launch.argv = {exe};
  for (const auto& [k, v] : env) launch.env[k] = v;
  launch.dup2s = {{in[0], 0}, {out[1], 1}};
  pid_ = testproc::spawn(launch);
  // The child's ends are closed here, since while this process still held the write end of `out` a
  // read would never see end of file.
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = out[0];
}

CliSession::~CliSession() { finish(); }

std::string CliSession::call(const std::string& request_line) {
  send(request_line);
  return read_line();
}

void CliSession::send(const std::string& request_line) {
  std::fputs(request_line.c_str(), to_);
  std::fputc('\n', to_);
  std::fflush(to_);
}

namespace {
// Stopped by a signal (as the kill tests stop a child at a chosen call): it writes nothing until
// it is continued.
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter comes two characters after the last ')' of the stat line, since the command
  // name between the parentheses may itself hold one; in "123 (vemro-cli) T ..." it is 'T', and
  // 't' is a stop under tracing.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
}
}  // namespace

std::string CliSession::read_line() {
  const auto until = std::chrono::steady_clock::now() + patience(std::chrono::minutes(4));
  // The search resumes where the previous one ended, so a long partial line is not scanned again
  // after every read.
  size_t looked = read_at_;  // no line feed before it
  for (;;) {
    const size_t nl = read_.find('\n', looked);
    looked = read_.size();
    if (nl != std::string::npos) {
      std::string line = read_.substr(read_at_, nl - read_at_);
      read_at_ = nl + 1;
      // The buffer is trimmed only when fully consumed or when the consumed prefix passes 1 MiB,
      // which keeps erases rare and the buffer bounded.
      if (read_at_ == read_.size() || read_at_ > (size_t(1) << 20)) {
        read_.erase(0, read_at_);
        read_at_ = 0;
      }
      return line;
    }
    // After the output has closed, buffered complete lines are still returned first; then "" is
    // returned, and a final text with no line feed is never returned.
    if (from_ < 0) return "";
    pollfd p{from_, POLLIN, 0};
    // Waits at most 100 ms at a time, so a stopped child or the deadline is noticed while no
    // output comes.
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buf[1 << 16];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n > 0) {
        read_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(from_);
        from_ = -1;
      }
    } else if (ready == 0 && (stopped(pid_) || std::chrono::steady_clock::now() >= until)) {
      return "";
    }
  }
}

void CliSession::end_input() {
  if (to_) std::fclose(to_);
  to_ = nullptr;
}

// A second call, from the destructor for one, returns the kept status; a child ended by a signal
// gives -1.
int CliSession::finish() {
  if (pid_ < 0) return status_;
  // Input is closed before the wait so a child that reads until end of file can exit and waitpid
  // returns.
  end_input();
  if (from_ >= 0) close(from_);
  from_ = -1;
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

Json request(const Json& id, const std::string& cmd, Json args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

std::optional<Json> CliOutput::reply(const Json& id) const {
  for (const auto& l : lines)
    if (l.is_object() && l.contains("id") && l.contains("ok") && json_equal(l["id"], id)) return l;
  return std::nullopt;
}

std::vector<Json> CliOutput::events(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (l.is_object() && l.contains("event") && l["event"] == name) out.push_back(l);
  return out;
}

CliOutput run_cli(const std::vector<Json>& requests, const CliOptions& options) {
  std::string input;
  // One request per line, in the given order.
  for (const auto& r : requests) input += to_json_text(r) + "\n";

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

  testproc::Launch launch;
  launch.argv = {cli_path()};
  if (options.linger_seconds > 0) {
    launch.argv.push_back("--linger");
    launch.argv.push_back(std::to_string(options.linger_seconds));
  }
  for (const auto& u : options.unset_env) launch.env[u] = std::nullopt;
  for (const auto& [k, v] : options.env) launch.env[k] = v;
  launch.dup2s = {{in[0], 0}, {out[1], 1}, {err[1], 2}};
  launch.cwd = options.working_dir;
  pid_t pid = -1;
  std::string failed;
  // A failure to start is caught so that every pipe can be closed before throwing again with its
  // reason.
  try {
    pid = testproc::spawn(launch);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn vemro-cli: " + failed);
  }

  // Write all input, then read both outputs until they close.
  size_t written = 0;
  std::string out_text, err_text;
  bool in_open = true, out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + patience(options.timeout);
  // Non-blocking writes let the loop keep reading the child's output while its input pipe is full,
  // so neither process waits on the other.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  while (out_open || err_open) {
    // Closing input once everything is written tells the child the requests have ended.
    if (in_open && written == input.size()) {
      close(in[1]);
      in_open = false;
    }
    std::vector<pollfd> fds;
    if (in_open) fds.push_back({in[1], POLLOUT, 0});
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // At the deadline the child is killed; the waitpid below reaps it and exit_status becomes
      // -1.
      kill(pid, SIGKILL);
      break;
    }
    // At most one second per wait, so the deadline is checked again.
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A write error other than EAGAIN gives up on the rest of the input by counting it as
        // written, which closes the pipe on the next pass.
        if (n < 0 && errno != EAGAIN) written = input.size();
      } else {
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof buf);
        // End of file or a read error marks that stream closed, and the loop ends once both have
        // closed.
        if (n <= 0) {
          (p.fd == out[0] ? out_open : err_open) = false;
        } else {
          (p.fd == out[0] ? out_text : err_text).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  if (in_open) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  CliOutput result;
  result.stderr_text = err_text;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = parse_json(line);
    // A line that is not JSON is kept as a JSON string.
    result.lines.push_back(v.ok() ? v.value() : Json(line));
  }
  return result;
}

}  // namespace vemro::test
