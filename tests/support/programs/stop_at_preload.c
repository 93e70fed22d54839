// Preloaded into a child (LD_PRELOAD) to stop it at one chosen step of its work on files, so that
// a test can kill it exactly there without racing it: the process raises SIGSTOP on itself just
// before the n-th matching call once the "armed" file exists, and the test, having seen it
// stopped, sends SIGKILL.
//
//   VEMRO_STOP_AT="<call> <pattern> <n>"   e.g. "pwrite64 *-wal 2", "renameat *.tmp-* 1"
//   VEMRO_STOP_ARMED=<path>                calls count only while this file exists
//
// For calls on a descriptor (for copy_file_range, the one written), <pattern> (a shell pattern)
// matches the descriptor's path as /proc/self/fd shows it (a file without a name shows as
// "... (deleted)", a pipe as "pipe:[...]"); for calls on names, either name.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static char want_call[32], want_text[256];
static int want_n = -1;
static const char* armed_file;
static atomic_int seen;
static atomic_int parsed;

static void parse(void) {
  if (atomic_load(&parsed)) return;
  const char* spec = getenv("VEMRO_STOP_AT");
  armed_file = getenv("VEMRO_STOP_ARMED");
  if (spec && armed_file && sscanf(spec, "%31s %255s %d", want_call, want_text, &want_n) != 3) want_n = -1;
  if (!spec || !armed_file) want_n = -1;
  atomic_store(&parsed, 1);
}

static int matches(const char* s) { return s && fnmatch(want_text, s, 0) == 0; }

static void maybe_stop(int matches) {
  if (!matches || access(armed_file, F_OK) != 0) return;
  if (atomic_fetch_add(&seen, 1) + 1 == want_n) raise(SIGSTOP);
}

static void on_fd(const char* call, int fd) {
  parse();
  if (want_n < 0 || strcmp(call, want_call) != 0) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return;
  path[n] = 0;
  maybe_stop(matches(path));
}

static void on_names(const char* call, const char* a, const char* b) {
  parse();
  if (want_n < 0 || strcmp(call, want_call) != 0) return;
  maybe_stop(matches(a) || matches(b));
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
  on_fd("write", fd);
  return NEXT(write)(fd, buf, n);
}
ssize_t writev(int fd, const struct iovec* v, int count) {
  on_fd("write", fd);
  return NEXT(writev)(fd, v, count);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  on_fd("pwrite64", fd);
  return NEXT(pwrite)(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  on_fd("pwrite64", fd);
  return NEXT(pwrite64)(fd, buf, n, at);
}
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  on_fd("copy_file_range", out);
  return NEXT(copy_file_range)(in, in_at, out, out_at, n, flags);
}
int fsync(int fd) {
  on_fd("fsync", fd);
  return NEXT(fsync)(fd);
}
int fdatasync(int fd) {
  on_fd("fdatasync", fd);
  return NEXT(fdatasync)(fd);
}
int ftruncate(int fd, off_t size) {
  on_fd("ftruncate", fd);
  return NEXT(ftruncate)(fd, size);
}
int ftruncate64(int fd, off64_t size) {
  on_fd("ftruncate", fd);
  return NEXT(ftruncate64)(fd, size);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  on_names("renameat", from, to);
  return NEXT(renameat)(from_dir, from, to_dir, to);
}
int rename(const char* from, const char* to) {
  on_names("renameat", from, to);
  return NEXT(rename)(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  on_names("linkat", from, to);
  return NEXT(linkat)(from_dir, from, to_dir, to, flags);
}
int unlink(const char* name) {
  on_names("unlink", name, NULL);
  return NEXT(unlink)(name);
}
int unlinkat(int dir, const char* name, int flags) {
  on_names("unlink", name, NULL);
  return NEXT(unlinkat)(dir, name, flags);
}
