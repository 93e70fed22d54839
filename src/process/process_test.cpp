// The process facility against real child processes (small shell scripts in a temporary folder).
#include "process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "process/guard_protocol.hpp"
#include "process/open_files_limit.hpp"
#include "patience.hpp"
#include "process_test_support.hpp"

extern char** environ;

namespace vemro::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = CommandEvent::Kind;
using proctest::process_gone;
using proctest::read_file;
using proctest::wait_for;

struct Collected {
  std::vector<std::string> out, err, errors;
  std::vector<Kind> kinds;
  std::optional<Termination> termination;
};

Collected collect(EventReceiver& rx) {
  Collected c;
  while (auto e = rx.next()) {
    c.kinds.push_back(e->kind);
    switch (e->kind) {
      case Kind::Stdout: c.out.push_back(e->bytes); break;
      case Kind::Stderr: c.err.push_back(e->bytes); break;
      case Kind::Error: c.errors.push_back(e->bytes); break;
      case Kind::Terminated: c.termination = e->termination; break;
    }
  }
  return c;
}

class Process : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return scripts_.script(name, body, mode);
  }

  Spawned spawn(const Command& cmd) {
    auto s = cmd.spawn();
    if (!s.ok()) throw std::runtime_error("spawn failed: " + s.error());
    return std::move(s).value();
  }

  proctest::ScriptFolder scripts_;
  const fs::path& dir_ = scripts_.dir();
};

TEST_F(Process, LinesAndTerminationArriveInOrderAndTheReceiverThenEnds) {
  auto s = spawn(Command(script("out.sh",
                                "printf 'one\\r\\n\\n'\n"
                                "printf 'e1\\n' >&2\n"
                                "printf '\\377bad\\n  spaced  \\nlast'\n"
                                "printf 'e2' >&2\n"
                                "exit 3\n")));
  Collected c = collect(s.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"one\r", "", "\xff" "bad", "  spaced  ", "last"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.termination);
  EXPECT_EQ(*c.termination, (Termination{3, std::nullopt}));
  EXPECT_EQ(c.kinds.back(), Kind::Terminated);
  EXPECT_FALSE(s.events.next());
  EXPECT_FALSE(s.events.next());
  EXPECT_FALSE(s.child.running());
}

TEST_F(Process, TerminationTexts) {
  EXPECT_EQ(debug_text({0, std::nullopt}), "Termination { code: Some(0), signal: None }");
  EXPECT_EQ(debug_text({std::nullopt, 9}), "Termination { code: None, signal: Some(9) }");

  auto s = spawn(Command(script("self-kill.sh", "kill -9 $$\n")));
  Collected c = collect(s.events);
  ASSERT_TRUE(c.termination);
  EXPECT_EQ(*c.termination, (Termination{std::nullopt, SIGKILL}));
}

TEST_F(Process, EnvironmentArgumentsDescriptorsSignalsAndGroup) {
  setenv("VEMRO_PT_INHERITED", "kept", 1);
  setenv("VEMRO_PT_REPLACED", "old", 1);
  std::optional<proctest::Clutter> clutter(std::in_place);
  const int stray = clutter->stray;
  ASSERT_GE(stray, 150);

  auto s = spawn(Command(script("env.sh",
                                "echo \"args=$#\"\n"
                                "echo \"inherited=$VEMRO_PT_INHERITED replaced=$VEMRO_PT_REPLACED new=$VEMRO_PT_NEW "
                                "empty=[${VEMRO_PT_EMPTY-unset}]\"\n"
                                "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked || echo closed\n"
                                "if read line; then echo \"stdin=$line\"; else echo stdin-at-end; fi\n" +
                                proctest::signal_mask_lines("\\t") +
                                "echo \"pid=$$ pgid=$(cut -d' ' -f5 /proc/$$/stat)\"\n"))
                     .env("VEMRO_PT_REPLACED", "new-value")
                     .env("VEMRO_PT_NEW", "a")
                     .env("VEMRO_PT_NEW", "b")
                     .env("VEMRO_PT_EMPTY", ""));
  Collected c = collect(s.events);
  clutter.reset();
  ASSERT_EQ(c.out.size(), 7u) << ::testing::PrintToString(c.out) << ::testing::PrintToString(c.err);
  EXPECT_EQ(c.out[0], "args=0");
  EXPECT_EQ(c.out[1], "inherited=kept replaced=new-value new=b empty=[]");
  EXPECT_EQ(c.out[2], "closed");
  EXPECT_EQ(c.out[3], "stdin-at-end");
  EXPECT_EQ(c.out[4], "SigBlk:\t0000000000000000");
  // No standard signal is ignored (the C library keeps its own real-time signals ignored).
  ASSERT_EQ(c.out[5].rfind("SigIgn:\t", 0), 0u);
  EXPECT_EQ(std::stoull(c.out[5].substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << c.out[5];
  std::string pid = std::to_string(s.child.pid());
  EXPECT_EQ(c.out[6], "pid=" + pid + " pgid=" + pid);
}

TEST_F(Process, KillStopsTheLeaderAndItsGroup) {
  fs::path pidfile = dir_ / "member.pid";
  auto s = spawn(Command(script("group.sh", "/bin/sleep 1000 &\necho $! > '" + pidfile.string() + "'\necho ready\nwait\n")));
  ASSERT_EQ(s.events.next()->bytes, "ready");
  pid_t member = std::stoi(read_file(pidfile));
  EXPECT_TRUE(s.child.running());

  std::optional<Collected> c;
  std::thread reader([&] { c = collect(s.events); });
  EXPECT_TRUE(s.child.kill(5s).ok());
  reader.join();
  ASSERT_TRUE(c->termination);
  EXPECT_EQ(*c->termination, (Termination{std::nullopt, SIGTERM}));
  EXPECT_TRUE(wait_for([&] { return process_gone(member); }));
  EXPECT_FALSE(s.child.running());
  // Once reaped, the process is never signalled again.
  auto again = s.child.kill(5s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the process has already ended");
}

TEST_F(Process, KillEscalatesWhenTermIsIgnoredAndKillsMembersLeftBehind) {
  // The leader ignores SIGTERM: SIGKILL after the grace.
  auto stubborn = spawn(Command(script("stubborn.sh", "trap '' TERM\necho ready\nexec /bin/sleep 1000\n")));
  ASSERT_EQ(stubborn.events.next()->bytes, "ready");
  EXPECT_TRUE(stubborn.child.kill(100ms).ok());
  Collected c = collect(stubborn.events);
  ASSERT_TRUE(c.termination);
  EXPECT_EQ(*c.termination, (Termination{std::nullopt, SIGKILL}));

  // The leader ends at SIGTERM, a member ignores it: the member is killed after the leader ends.
  fs::path pidfile = dir_ / "member.pid";
  auto s = spawn(Command(script("leader.sh", "/bin/sh -c \"trap '' TERM; exec /bin/sleep 1000\" &\necho $! > '" +
                                                  pidfile.string() + "'\necho ready\nwait\n")));
  ASSERT_EQ(s.events.next()->bytes, "ready");
  pid_t member = std::stoi(read_file(pidfile));
  std::thread reader([&] { collect(s.events); });
  EXPECT_TRUE(s.child.kill(5s).ok());
  reader.join();
  EXPECT_TRUE(wait_for([&] { return process_gone(member); }));
}

TEST_F(Process, TerminationDoesNotWaitForMembersThatHoldTheOutputOpen) {
  auto s = spawn(Command(script("orphan.sh", "/bin/sleep 1000 &\necho $!\necho done\n")));
  Collected c = collect(s.events);
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[1], "done");
  ASSERT_TRUE(c.termination);
  EXPECT_EQ(*c.termination, (Termination{0, std::nullopt}));
  pid_t member = std::stoi(c.out[0]);
  EXPECT_FALSE(process_gone(member));
  // The leader has ended, but the member it left behind is still its guard's descendant: it is
  // stopped all the same, and the kill reports that the leader had ended.
  auto killed = s.child.kill(2s);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error(), "the process has already ended");
  EXPECT_TRUE(wait_for([&] { return process_gone(member); }));
  EXPECT_TRUE(process_gone(s.child.guard_pid()));
  EXPECT_FALSE(proctest::group_alive(s.child.pgid()));
}

TEST_F(Process, TheGuardIsTheParentAndWaitsQuietly) {
  auto s = spawn(Command("/bin/sleep").arg("1000"));
  pid_t guard = s.child.guard_pid();
  ASSERT_GT(guard, 0);
  EXPECT_EQ(s.child.pgid(), s.child.pid());
  auto program = proctest::proc_stat("/proc/" + std::to_string(s.child.pid()));
  auto guard_stat = proctest::proc_stat("/proc/" + std::to_string(guard));
  EXPECT_EQ(program.ppid, guard);
  EXPECT_EQ(guard_stat.ppid, getpid());
  EXPECT_NE(guard_stat.pgrp, program.pgrp);
  // It holds nothing of this process's but its line: /dev/null as its standard descriptors, the
  // line and its signal descriptor (the program's output pipes are the program's alone). Right
  // after the start the dynamic loader may still hold libraries open for a moment, so the list is
  // read until it settles.
  auto guard_fds = [&] {
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(guard) + "/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:", 0) == 0) target = "socket";
      fds.push_back(target);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  const std::vector<std::string> expected{"/dev/null", "/dev/null", "/dev/null", "anon_inode:[signalfd]", "socket"};
  std::vector<std::string> fds;
  test::eventually([&] { return (fds = guard_fds()) == expected; }, 5s, 10ms);
  EXPECT_EQ(fds, expected);
  // The signals that end a group or a session do not end the guard; the program's end does not
  // either (what it started may live on).
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) kill(guard, sig);
  kill(-s.child.pgid(), SIGTERM);
  std::optional<Collected> c;
  std::thread reader([&] { c = collect(s.events); });
  reader.join();
  EXPECT_EQ(*c->termination, (Termination{std::nullopt, SIGTERM}));
  EXPECT_FALSE(process_gone(guard));
  EXPECT_FALSE(s.child.kill(2s).ok());
  EXPECT_TRUE(process_gone(guard));
}

// A program that leaves its group and session behind: a job started with setsid and a daemon
// that forked twice (its parent ended at once) and made a session of its own.
constexpr const char* kDaemons =
    "setsid /bin/sleep 1000 &\n"
    "echo \"setsid $!\"\n"
    "( setsid /bin/sh -c 'echo \"daemon $$\"; exec /bin/sleep 1000' & )\n"
    "/bin/sleep 1000 &\n"
    "echo \"worker $!\"\n"
    "wait\n";

struct Daemons {
  std::map<std::string, pid_t> pids;  // "setsid", "daemon", "worker"
};

Daemons read_daemons(EventReceiver& rx) {
  Daemons d;
  while (d.pids.size() < 3) {
    auto e = rx.next();
    if (!e) break;
    auto blank = e->bytes.find(' ');
    if (e->kind == Kind::Stdout && blank != std::string::npos)
      d.pids[e->bytes.substr(0, blank)] = std::stoi(e->bytes.substr(blank + 1));
  }
  return d;
}

TEST_F(Process, KillEndsDescendantsThatLeftTheGroupAndTheSession) {
  auto s = spawn(Command(script("daemons.sh", kDaemons)));
  Daemons d = read_daemons(s.events);
  ASSERT_EQ(d.pids.size(), 3u);
  for (const auto& [what, pid] : d.pids) {
    ASSERT_FALSE(process_gone(pid)) << what;
    // `setsid` makes its session only once it runs, which may be after its id was printed.
    if (what != "worker") {
      EXPECT_TRUE(wait_for([&] { return proctest::proc_stat("/proc/" + std::to_string(pid)).session == pid; })) << what;
    }
  }
  // The daemon's first parent ended: it is the guard's now, not init's.
  EXPECT_TRUE(wait_for([&] {
    return proctest::proc_stat("/proc/" + std::to_string(d.pids["daemon"])).ppid == s.child.guard_pid();
  }));
  std::thread reader([&] { collect(s.events); });
  EXPECT_TRUE(s.child.kill(5s).ok());
  reader.join();
  for (const auto& [what, pid] : d.pids) EXPECT_TRUE(wait_for([&] { return process_gone(pid); })) << what;
  EXPECT_TRUE(process_gone(s.child.guard_pid()));
}

TEST_F(Process, ProgramsStartedFromAThreadThatEndedKeepRunning) {
  std::optional<Spawned> s;
  std::thread([&] { s = spawn(Command("/bin/sleep").arg("1000")); }).join();
  std::this_thread::sleep_for(200ms);  // a parent-death signal tied to that thread would have come
  EXPECT_TRUE(s->child.running());
  EXPECT_TRUE(s->child.kill(2s).ok());
}

// Runs only inside the helper process of the next test: starts two programs, writes their ids
// to a file and waits to be killed.
TEST(ProcessHelper, StartsProgramsAndWaits) {
  const char* out = std::getenv("VEMRO_PROCESS_HELPER_OUT");
  if (!out) GTEST_SKIP() << "runs inside a helper process";
  auto plain = Command("/bin/sleep").arg("1000").spawn();
  auto stubborn = Command("/bin/sh")
                      .arg("-c")
                      .arg("trap '' TERM; /bin/sh -c \"trap '' TERM; exec /bin/sleep 1000\" & echo $!; exec /bin/sleep 1000")
                      .spawn();
  auto daemons = Command("/bin/sh").arg("-c").arg(kDaemons).spawn();
  ASSERT_TRUE(plain.ok() && stubborn.ok() && daemons.ok());
  auto worker = stubborn->events.next();
  ASSERT_TRUE(worker);
  Daemons d = read_daemons(daemons->events);
  ASSERT_EQ(d.pids.size(), 3u);
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << plain->child.pid() << " " << plain->child.guard_pid() << " " << stubborn->child.pid() << " " << worker->bytes
      << " " << d.pids["setsid"] << " " << d.pids["daemon"] << " " << d.pids["worker"] << "\n";
  }
  fs::rename(std::string(out) + ".tmp", out);
  for (;;) pause();
}

TEST_F(Process, ProgramsAndTheirGroupsEndWhenThisProcessIsKilled) {
  fs::path ids = dir_ / "ids";
  pid_t helper = -1;
  {
    std::string filter = "--gtest_filter=ProcessHelper.StartsProgramsAndWaits";
    std::string env = "VEMRO_PROCESS_HELPER_OUT=" + ids.string();
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&helper, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(ids); }, 20s));
  pid_t plain = 0, plain_guard = 0, stubborn = 0, worker = 0, setsid_job = 0, daemon = 0, daemons_worker = 0;
  std::istringstream(read_file(ids)) >> plain >> plain_guard >> stubborn >> worker >> setsid_job >> daemon >>
      daemons_worker;
  ASSERT_GT(daemons_worker, 0);
  // Without its guard, the plain program can end only through its parent-death signal.
  kill(plain_guard, SIGKILL);
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return process_gone(plain); }));
  // The stubborn leader and its worker ignore SIGTERM: the guard kills them after its grace.
  EXPECT_TRUE(wait_for([&] { return process_gone(stubborn) && process_gone(worker); }));
  EXPECT_FALSE(proctest::group_alive(stubborn));
  // So do the descendants that left the group and the session: a setsid job, a daemon that forked
  // twice.
  for (pid_t p : {setsid_job, daemon, daemons_worker}) EXPECT_TRUE(wait_for([&] { return process_gone(p); })) << p;
}

TEST_F(Process, OverlongLinesArriveInPiecesWithoutSplittingCharacters) {
  auto s = spawn(Command(script("long.sh", "printf 'abcdefghijkl\\nabcdefg\\303\\251xyz\\n12345678\\n'\n")).max_line_bytes(8));
  Collected c = collect(s.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"abcdefgh", "ijkl", "abcdefg", "\xc3\xa9xyz", "12345678"}));
}

TEST_F(Process, SpawnFailuresCarryTheSystemText) {
  auto missing = Command((dir_ / "missing").string()).spawn();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto not_executable = Command(script("plain.sh", "echo hi\n", 0644)).spawn();
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

TEST_F(Process, SidecarsResolveBesideTheExecutable) {
  auto dir = current_exe_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(fs::path(dir.value()), fs::canonical("/proc/self/exe").parent_path());
  auto cmd = sidecar("vemro-server");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->program(), dir.value() + "/vemro-server");
  EXPECT_EQ(sidecar_in("/opt/app/", "vemro-agent")->program(), "/opt/app/vemro-agent");
  for (std::string bad : {"", ".", "..", "../vemro-server", "bin/vemro-server"})
    EXPECT_FALSE(sidecar_in("/opt/app", bad).ok()) << bad;
}

// The program and its guard get the limit of open files this process was started with, not the
// one it raised for itself; the guard goes by its own name.
TEST_F(Process, ProgramsGetTheLimitOfOpenFilesThisProcessWasStartedWith) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 64) GTEST_SKIP() << "the hard limit of open files is too low to tell limits apart";
  rlimit started = was;
  started.rlim_cur = std::min<rlim_t>(1024, was.rlim_max / 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);
  EXPECT_EQ(raise_open_files_limit(), std::nullopt);
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, was.rlim_max);

  auto s = spawn(Command(script("limit.sh", "ulimit -n\nulimit -Hn\nread -r name < /proc/$PPID/comm\necho \"$name\"\n")));
  Collected c = collect(s.events);
  // The guard outlives its program (what it started may live on) until it is told to end.
  std::string guard_limits = read_file("/proc/" + std::to_string(s.child.guard_pid()) + "/limits");
  (void)s.child.kill(2s);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(c.out, (std::vector<std::string>{std::to_string(started.rlim_cur), std::to_string(was.rlim_max),
                                             guard::kGuardName}));
  std::istringstream lines(guard_limits);
  std::string line;
  while (std::getline(lines, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::strlen("Max open files")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(started.rlim_cur)) << guard_limits;
  EXPECT_EQ(hard, std::to_string(was.rlim_max)) << guard_limits;
}

// ---------------------------------------------------------------- hardened and stripped systems

// Set in this test program when it runs again inside the namespaces below.
constexpr const char* kNamespaceChild = "VEMRO_PT_NAMESPACE_CHILD";
// Printed by the child where it cannot make the system it needs.
constexpr const char* kCannotSetUp = "cannot be set up here: ";

struct NamespaceRun {
  std::string skipped;  // why the run could not be made; empty when it ran
  std::optional<int> code;
  std::vector<std::string> out;
  std::string text() const {
    std::string t;
    for (const auto& l : out) t += l + "\n";
    return t;
  }
};

// Runs the test `name` of the program `exe` (a copy of this one) again, alone, in new user and
// mount namespaces and, with `own_pids`, as the first process of a new PID namespace with a /proc
// of its own; there it changes the system as the test needs before anything else. Skipped where
// such namespaces cannot be made.
NamespaceRun run_in_namespaces(const std::string& exe, const std::string& name, bool own_pids) {
  NamespaceRun run;
  if (access("/usr/bin/unshare", X_OK) != 0) {
    run.skipped = "no unshare program";
    return run;
  }
  Command unshare("/usr/bin/unshare");
  unshare.arg("--user").arg("--map-root-user").arg("--mount");
  if (own_pids) unshare.arg("--pid").arg("--fork").arg("--mount-proc");
  auto s = unshare.arg("--").arg(exe).arg("--gtest_filter=Process." + name).env(kNamespaceChild, "1").spawn();
  if (!s.ok()) {
    run.skipped = "unshare could not start: " + s.error();
    return run;
  }
  Collected c = collect(s->events);
  run.out = c.out;
  run.out.insert(run.out.end(), c.err.begin(), c.err.end());
  if (c.termination) run.code = c.termination->code;
  for (const auto& l : run.out) {
    if (l.rfind("unshare:", 0) == 0) run.skipped = "namespaces cannot be made here: " + l;
    if (l.find(kCannotSetUp) != std::string::npos) run.skipped = l;
  }
  return run;
}

// The parent's side of a test run again in namespaces.
#define VEMRO_EXPECT_PASSED_IN_NAMESPACES(run)                                      \
  do {                                                                            \
    if (!(run).skipped.empty()) GTEST_SKIP() << (run).skipped;                    \
    EXPECT_EQ((run).code, 0) << (run).text();                                     \
    EXPECT_NE((run).text().find("[  PASSED  ] 1 test."), std::string::npos) << (run).text(); \
  } while (0)

// In the child: forbids executing memory files in this PID namespace and checks that the kernel
// holds to it; false (printing why) where it cannot be done.
bool forbid_memory_file_exec() {
  std::ofstream("/proc/sys/vm/memfd_noexec") << "2\n";
  if (read_file("/proc/sys/vm/memfd_noexec") != "2\n") {
    std::cout << "vm.memfd_noexec " << kCannotSetUp << "the kernel lacks it or refuses the change" << std::endl;
    return false;
  }
  int probe = static_cast<int>(syscall(SYS_memfd_create, "probe", MFD_CLOEXEC | 0x0010U /* MFD_EXEC */));
  EXPECT_LT(probe, 0);
  EXPECT_EQ(errno, EACCES);
  if (probe >= 0) close(probe);
  return true;
}

// Where the kernel lets no memory file be executed (vm.memfd_noexec 2, as hardened systems set
// it), the guard beside the executable is run: programs start, under a guard of that name, and
// end with everything they started.
TEST_F(Process, GuardRunsFromBesideTheExecutableWhereMemoryFilesMayNotRun) {
  const std::string exe = fs::canonical("/proc/self/exe").string();
  if (getenv(kNamespaceChild)) {
    if (!forbid_memory_file_exec()) return;
    auto s = spawn(Command(script("where.sh",
                                  "read -r name < /proc/$PPID/comm\necho \"$name\"\n"
                                  "echo \"$(readlink /proc/$PPID/exe)\"\n"
                                  "/bin/sleep 1000 &\necho \"worker $!\"\nwait\n")));
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(s.events.next()->bytes);
    EXPECT_EQ(lines[0], guard::kGuardName);
    EXPECT_EQ(lines[1], (fs::path(exe).parent_path() / guard::kGuardName).string());
    pid_t worker = std::stoi(lines[2].substr(7));
    EXPECT_TRUE(s.child.kill(2s).ok());
    EXPECT_TRUE(wait_for([&] { return process_gone(worker); }));
    return;
  }
  ASSERT_TRUE(fs::exists(fs::path(exe).parent_path() / guard::kGuardName)) << "the build puts the guard beside " << exe;
  NamespaceRun run = run_in_namespaces(exe, "GuardRunsFromBesideTheExecutableWhereMemoryFilesMayNotRun", true);
  VEMRO_EXPECT_PASSED_IN_NAMESPACES(run);
}

// Without the guard beside the executable as well, the start fails with each cause.
TEST_F(Process, GuardStartFailureNamesEachCause) {
  if (getenv(kNamespaceChild)) {
    if (!forbid_memory_file_exec()) return;
    auto s = Command("/bin/true").spawn();
    ASSERT_FALSE(s.ok());
    const std::string beside = (fs::canonical("/proc/self/exe").parent_path() / guard::kGuardName).string();
    EXPECT_EQ(s.error(),
              "could not start the guard of the process group: from memory: this system does not let memory files be "
              "executed: Permission denied (os error 13); " +
                  beside + ": No such file or directory (os error 2)");
    return;
  }
  // A copy of this program in a folder without the guard.
  fs::path copy = dir_ / "alone" / "process_tests";
  fs::create_directories(copy.parent_path());
  fs::copy_file("/proc/self/exe", copy);
  NamespaceRun run = run_in_namespaces(copy.string(), "GuardStartFailureNamesEachCause", true);
  VEMRO_EXPECT_PASSED_IN_NAMESPACES(run);
}

// Without /proc the start fails, saying why for each source (it said "Bad file descriptor").
TEST_F(Process, GuardStartWithoutProcNamesTheCause) {
  if (getenv(kNamespaceChild)) {
    if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      std::cout << "a /proc without processes " << kCannotSetUp << std::strerror(errno) << std::endl;
      return;
    }
    auto s = Command("/bin/true").spawn();
    // /proc back before anything can end the process (a leak checker reads it at exit).
    umount2("/proc", MNT_DETACH);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("could not start the guard of the process group: from memory: could not reopen "
                                      "the memory file read-only through /proc/self/fd/"))
        << s.error();
    EXPECT_TRUE(s.error().ends_with(": No such file or directory (os error 2); beside the executable: could not "
                                    "determine the running executable: No such file or directory (os error 2)"))
        << s.error();
    return;
  }
  NamespaceRun run = run_in_namespaces(fs::canonical("/proc/self/exe").string(), "GuardStartWithoutProcNamesTheCause", false);
  VEMRO_EXPECT_PASSED_IN_NAMESPACES(run);
}

}  // namespace
}  // namespace vemro::process
