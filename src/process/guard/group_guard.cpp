// The group guard: the parent of one program that the process facility starts, and the keeper of
// every process that program starts in turn. It is a child subreaper, so a descendant whose
// parent ends (a daemon that forked twice, a job started with setsid) becomes its child instead of
// init's and stays within its reach. When the facility asks it to, or when the facility's process
// is gone however it ended (its end of the line closes), it sends SIGTERM to every descendant,
// waits for them up to a grace, sends SIGKILL to whatever is left, collects them all and ends.
//
// Started by the facility (process.cpp) with: descriptors 0 and 2 /dev/null, 1 the line to the
// facility (guard_protocol.hpp); argv = {guard name, program, its arguments...}; the program's
// environment and limits. It uses only the C library: it runs beside the application, which it
// must outlive, and it must stay small.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/guard_protocol.hpp"

extern char** environ;

namespace {

namespace g = vemro::process::guard;

// How often the guard looks whether the descendants have ended while it waits for them.
constexpr int kPollMs = 20;
// SIGKILL rounds give up after this long (a descendant stuck in the kernel cannot be waited for).
constexpr int kKillRoundsMs = 10000;

int g_line = -1;
pid_t g_program = -1;
bool g_exit_sent = false;

long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void send_message(const g::Message& m, const int* fds = nullptr, int nfds = 0) {
  iovec iov{const_cast<g::Message*>(&m), sizeof m};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  if (nfds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  while (sendmsg(g_line, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Collects every child that has ended; reports the program's own end once.
void reap_children() {
  for (;;) {
    int status = 0;
    pid_t p = waitpid(-1, &status, WNOHANG);
    if (p <= 0) return;
    if (p == g_program && !g_exit_sent) {
      g::Message m{g::kExited, -1, 0};
      if (WIFEXITED(status)) m.a = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) m.b = WTERMSIG(status);
      send_message(m);
      g_exit_sent = true;
    }
  }
}

struct Proc {
  pid_t pid;
  pid_t ppid;
  char state;
  unsigned long long start;
};

// The fields of /proc/PID/stat that matter here; false when the process is gone.
bool read_stat(pid_t pid, Proc& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime ..."; the name may hold anything.
  char* paren = std::strrchr(buf, ')');
  if (!paren) return false;
  int ppid = 0;
  unsigned long long start = 0;
  if (std::sscanf(paren + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &out.state, &ppid, &start) != 3)
    return false;
  out.pid = pid;
  out.ppid = ppid;
  out.start = start;
  return true;
}

// Every living descendant of this process (zombies aside: they have ended).
std::vector<Proc> descendants() {
  std::vector<Proc> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end != '\0' || pid <= 0) continue;
      Proc p{};
      if (read_stat(static_cast<pid_t>(pid), p)) all.push_back(p);
    }
    closedir(d);
  }
  std::vector<pid_t> tree{getpid()};
  std::vector<Proc> out;
  for (size_t i = 0; i < tree.size(); ++i)
    for (const Proc& p : all)
      if (p.ppid == tree[i]) {
        tree.push_back(p.pid);
        if (p.state != 'Z' && p.state != 'X') out.push_back(p);
      }
  return out;
}

// Signals every living descendant through a process descriptor, after checking that the id still
// names the process that was listed (same start time), so a reused id is never signalled.
int signal_descendants(int sig) {
  int signalled = 0;
  for (const Proc& p : descendants()) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    if (pidfd < 0) continue;
    Proc again{};
    if (read_stat(p.pid, again) && again.start == p.start &&
        syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0)
      ++signalled;
    close(pidfd);
  }
  return signalled;
}

void drain(int sigfd) {
  signalfd_siginfo si;
  while (read(sigfd, &si, sizeof si) > 0) {
  }
}

// Waits up to `ms` for a child's end (or returns at once when one is pending).
void wait_children(int sigfd, int ms) {
  pollfd p{sigfd, POLLIN, 0};
  if (poll(&p, 1, ms) > 0) drain(sigfd);
  reap_children();
}

[[noreturn]] void end_everything(int sigfd, int grace_ms) {
  signal_descendants(SIGTERM);
  long deadline = now_ms() + (grace_ms > 0 ? grace_ms : 0);
  while (!descendants().empty()) {
    long left = deadline - now_ms();
    if (left <= 0) break;
    wait_children(sigfd, left < kPollMs ? static_cast<int>(left) : kPollMs);
  }
  // Rounds of SIGKILL until nothing is left: a process that forked between a listing and its
  // signal is found by the next listing, as the subreaper's child.
  long give_up = now_ms() + kKillRoundsMs;
  while (signal_descendants(SIGKILL) > 0 && now_ms() < give_up) wait_children(sigfd, kPollMs);
  long settle = now_ms() + kKillRoundsMs;
  while (!descendants().empty() && now_ms() < settle) wait_children(sigfd, kPollMs);
  reap_children();
  send_message(g::Message{g::kDone, 0, 0});
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Its own name in ps and top (run from a memory file, the kernel would name it by the
  // descriptor's number).
  prctl(PR_SET_NAME, g::kGuardName);
  // The guard must outlive the process that started it; the signals that end a group or a
  // session are not for it.
  prctl(PR_SET_PDEATHSIG, 0);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(sig, SIG_IGN);
  g_line = fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (g_line < 0 || null_fd < 0 || argc < 2) _exit(2);
  // The line's first number is not kept.
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(2);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int out[2], err[2], exec_report[2];
  if (sigfd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec_report, O_CLOEXEC) != 0) {
    send_message(g::Message{g::kExecFailed, errno, 0});
    _exit(1);
  }
  const pid_t self = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    send_message(g::Message{g::kExecFailed, errno, 0});
    _exit(1);
  }
  if (pid == 0) {
    // The program: the leader of a group of its own, ended by the kernel if the guard is killed.
    auto fail = [&](int e) {
      while (write(exec_report[1], &e, sizeof e) < 0 && errno == EINTR) {
      }
      _exit(127);
    };
    if (setpgid(0, 0) != 0) fail(errno);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (getppid() != self) _exit(127);
    if (dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) fail(errno);
    // The report's descriptor moves to 3, close-on-exec; nothing else beyond the three standard
    // ones reaches the program.
    if (exec_report[1] != 3) {
      if (dup3(exec_report[1], 3, O_CLOEXEC) < 0) fail(errno);
      exec_report[1] = 3;
    }
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
      for (int fd = 4; fd < 65536; ++fd) close(fd);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[1], argv + 1, environ);
    fail(errno);
  }
  g_program = pid;
  close(null_fd);
  close(out[1]);
  close(err[1]);
  close(exec_report[1]);
  int exec_errno = 0;
  ssize_t n;
  while ((n = read(exec_report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(exec_report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    waitpid(pid, nullptr, 0);
    send_message(g::Message{g::kExecFailed, exec_errno, 0});
    _exit(0);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Cannot happen for a child that is not yet collected; without it the facility cannot watch.
    send_message(g::Message{g::kExecFailed, errno, 0});
    end_everything(sigfd, 0);
  }
  const int fds[3] = {pidfd, out[0], err[0]};
  send_message(g::Message{g::kStarted, static_cast<int32_t>(pid), 0}, fds, 3);
  close(pidfd);
  close(out[0]);
  close(err[0]);

  for (;;) {
    pollfd p[2] = {{g_line, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end_everything(sigfd, g::kGuardGraceMs);
    }
    if (p[1].revents) {
      drain(sigfd);
      reap_children();
    }
    if (p[0].revents) {
      g::Message m{};
      ssize_t got = recv(g_line, &m, sizeof m, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got == static_cast<ssize_t>(sizeof m) && m.kind == g::kEnd) end_everything(sigfd, m.a);
      if (got <= 0) end_everything(sigfd, g::kGuardGraceMs);  // the facility's process is gone
    }
  }
}
