// Pieces shared by the project-database benchmarks: calls through the command router made the
// way the page's bridge makes them, Python peers timed inside their own process, and the
// hand-printed ratio line. A vemro-cli child driven request by request is the tests' CliSession
// (cli_runner.hpp).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "core/json.hpp"

namespace vemro::bench {

// The commands of one application instance, called in this process: each request's JSON text
// is parsed and handed to the router, whose answer comes back as JSON text.
class Router {
 public:
  Router() : host_([](std::string_view, const std::string&) {}), ctx_{host_, states_} {}
  command::AppStates& states() { return states_; }
  // Sends one request line {"cmd": ..., "args": {...}} of a synchronous command; false when it
  // was rejected (the error text is then in `answer`).
  bool call(const std::string& request, std::string& answer) {
    auto req = parse_json(request);
    if (!req.ok()) return false;
    command::Invoke inv;
    inv.cmd = (*req)["cmd"].get<std::string>();
    inv.args = std::move((*req)["args"]);
    auto resolver = std::make_shared<Answer>();
    inv.resolver = resolver;
    if (!app::invoke_handler(std::move(inv), ctx_)) return false;
    answer = std::move(resolver->text);
    return resolver->ok;
  }

 private:
  struct Answer : command::Resolver {
    void resolve(std::string json_text) override {
      ok = true;
      text = std::move(json_text);
    }
    void reject(std::string error) override {
      ok = false;
      text = std::move(error);
    }
    bool ok = false;
    std::string text;
  };
  command::AppStates states_;
  command::HeadlessHost host_;
  command::CommandContext ctx_;
};

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vemro-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs a Python script and returns its standard output (the script prints its own timing).
inline std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

template <class F>
double seconds_per_call(int calls, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count() / calls;
}

// The median over `batches` batches of the time per call: on a machine shared with other work
// a few slow batches then do not decide the figure (the Python peers measure the same way).
template <class F>
double median_seconds_per_call(int batches, int calls_per_batch, F&& f) {
  std::vector<double> per_call;
  for (int b = 0; b < batches; ++b) per_call.push_back(seconds_per_call(calls_per_batch, f));
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

// The size of a file (0 when it is missing), looked at every `every` on a thread of its own
// while the object lives: how large a database's write-ahead log grows during a run.
class FileSizeWatch {
 public:
  explicit FileSizeWatch(std::string path, std::chrono::microseconds every = std::chrono::microseconds(500))
      : path_(std::move(path)), thread_([this, every] {
          while (!stop_.load()) {
            largest_.store(std::max(largest_.load(), size_of(path_)));
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~FileSizeWatch() {
    stop_.store(true);
    thread_.join();
  }
  FileSizeWatch(const FileSizeWatch&) = delete;
  FileSizeWatch& operator=(const FileSizeWatch&) = delete;
  off_t largest() const { return std::max(largest_.load(), size_of(path_)); }

  static off_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<off_t> largest_{0};
  std::thread thread_;
};

// How long after now the file is empty or gone, or a negative time when it is not within `limit`.
inline double seconds_until_empty(const std::string& path, std::chrono::seconds limit) {
  auto t0 = std::chrono::steady_clock::now();
  while (FileSizeWatch::size_of(path) > 0) {
    if (std::chrono::steady_clock::now() - t0 > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline void print_ratio(const char* name, double ours_s, double peer_s) {
  std::printf("%-44s ours %10.3f ms  peer %10.3f ms  ratio %6.2fx\n", name, ours_s * 1e3, peer_s * 1e3,
              peer_s / ours_s);
}

}  // namespace vemro::bench
