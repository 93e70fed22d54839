// Pieces shared by the project-database benchmarks: a vemro-cli child driven request by request
// over pipes, Python peers timed inside their own process, and the hand-printed ratio line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemro::bench {

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vemro-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A running vemro-cli whose requests are sent one at a time and whose reply is awaited.
class CliProcess {
 public:
  CliProcess(const std::string& exe, const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~CliProcess() {
    fclose(to_);
    fclose(from_);
    int st;
    waitpid(pid_, &st, 0);
  }
  // Sends one request line and returns the next reply line.
  std::string call(const std::string& request) {
    std::fputs(request.c_str(), to_);
    std::fputc('\n', to_);
    std::fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from_);
    std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
    free(buf);
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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

inline void print_ratio(const char* name, double ours_s, double peer_s) {
  std::printf("%-44s ours %10.3f ms  peer %10.3f ms  ratio %6.2fx\n", name, ours_s * 1e3, peer_s * 1e3,
              peer_s / ours_s);
}

}  // namespace vemro::bench
