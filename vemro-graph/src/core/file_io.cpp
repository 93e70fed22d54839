/*
 * Implements the NUL-byte checks, the closing descriptor wrapper, a whole-buffer write loop, and
 * reads and copies that stop at a limit. Every bounded read goes through read_rest, which counts
 * bytes against read_limit (the reported size plus slack, or the unsized cap when the size is 0)
 * and fails with read_limit_text once that count is passed. read_bounded, read_bounded_checked and
 * read_all_bounded differ only in the sink they hand it. copy_bounded tries copy_file_range first
 * and falls back to read_rest with a write_all sink, passing the bytes already copied so one limit
 * covers both paths.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/open_databases.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

// ---------------------------------------------------------------- NUL bytes

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string nul_byte_text(std::string_view name) { return std::string(name) + " contains a NUL byte"; }

Result<void, std::string> refuse_nul(std::string_view name, std::string_view value) {
  if (has_nul(value)) return Err(nul_byte_text(name));
  return {};
}

std::optional<std::string> nul_byte_error(std::initializer_list<NamedText> texts) {
  for (const auto& [name, value] : texts)
    if (has_nul(value)) return nul_byte_text(name);
  return std::nullopt;
}

// ---------------------------------------------------------------- descriptors

// Through close_descriptor: a descriptor of a database SQLite has open is kept instead.
Fd::~Fd() {
  if (fd >= 0) close_descriptor(fd);
}

int Fd::close_checked() {
  // The member is cleared before the close, so a later call or the destructor never closes the
  // same number twice.
  int f = std::exchange(fd, -1);
  // An interrupted close counts as success; any other failure is returned as its errno value.
  if (f >= 0 && close_descriptor(f) != 0 && errno != EINTR) return errno;
  return 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the rest in `data` for the next round: 10 bytes with 4 written leaves 6
    // to write.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// ---------------------------------------------------------------- reads that end

uint64_t read_limit(const struct stat& st, const ReadLimits& limits) {
  // A size of 0 or less selects the unsized cap, 256 MiB with the default limits.
  if (st.st_size <= 0) return limits.unsized;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Clamped at UINT64_MAX instead of wrapping; a 10000-byte file with the default slack gives
  // 14096.
  return size > UINT64_MAX - limits.slack ? UINT64_MAX : size + limits.slack;
}

std::string read_limit_text(const struct stat& st, const ReadLimits& limits) {
  // A file with a size can pass its limit only by growing beyond its slack while it is read.
  if (st.st_size > 0) return "file changed while being read";
  uint64_t n = limits.unsized;
  // Whole mebibytes are shown as such: the default 256 << 20 gives "256 MiB", while 1000000 gives
  // "1000000 bytes".
  std::string amount = n % (uint64_t{1} << 20) == 0 ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " bytes";
  return "file reports no size and gives more than " + amount;
}

namespace {

// Reads `fd` onwards from `done` bytes already taken, at most to one byte past the limit.
Result<void, std::string> read_rest(int fd, const struct stat& st, const ReadLimits& limits, uint64_t done,
                                    const std::function<Result<void, std::string>(std::string_view)>& sink) {
  const uint64_t limit = read_limit(st, limits);
  std::vector<char> buf(size_t{1} << 17);
  for (;;) {
    // Whole buffers: some files (such as /proc/self/pagemap) refuse reads of odd lengths.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(text::os_error(errno));
    }
    if (n == 0) return {};
    done += static_cast<uint64_t>(n);
    // Checked before the sink sees the piece, so nothing past the limit is handed on; the read
    // overshoots by at most one 128 KiB buffer.
    if (done > limit) return Err(read_limit_text(st, limits));
    if (auto r = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !r.ok()) return r;
  }
}

}  // namespace

Result<void, std::string> read_bounded(int fd, const struct stat& st, const std::function<void(std::string_view)>& sink,
                                       const ReadLimits& limits) {
  return read_rest(fd, st, limits, 0, [&](std::string_view piece) -> Result<void, std::string> {
    sink(piece);
    return {};
  });
}

Result<void, std::string> read_bounded_checked(int fd, const struct stat& st,
                                               const std::function<Result<void, std::string>(std::string_view)>& sink,
                                               const ReadLimits& limits) {
  return read_rest(fd, st, limits, 0, sink);
}

Result<std::string, std::string> read_all_bounded(int fd, const struct stat& st, const ReadLimits& limits) {
  std::string out;
  // Reserving the reported size avoids regrowing the string; a file that reports 0 starts from an
  // empty reservation.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  auto r = read_bounded(fd, st, [&](std::string_view piece) { out.append(piece); }, limits);
  if (!r.ok()) return Err(std::move(r).error());
  return out;
}

Result<void, std::string> copy_bounded(int in, int out, const struct stat& st, const ReadLimits& limits) {
  const uint64_t limit = read_limit(st, limits);
  uint64_t done = 0;
  auto by_reading = [&] {
    return read_rest(in, st, limits, done, [out](std::string_view piece) -> Result<void, std::string> {
      if (int e = write_all(out, piece)) return Err(text::os_error(e));
      return {};
    });
  };
  for (;;) {
    // One byte more than the remaining budget is asked for, so a file that overruns gives that
    // byte and fails the check below: with limit 14096 and done 0 the request is 14097.
    uint64_t room = limit - std::min(limit, done) + 1;
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min<uint64_t>(room, 1u << 30)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors switch to plain reads and writes, which go on from the current offsets and
      // count from `done`.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
          errno == EBADF || errno == ETXTBSY)
        return by_reading();
      return Err(text::os_error(errno));
    }
    // Files that report no size (such as those under /proc) give 0 at once: read them instead.
    if (n == 0) return done == 0 ? by_reading() : Result<void, std::string>{};
    done += static_cast<uint64_t>(n);
    if (done > limit) return Err(read_limit_text(st, limits));
  }
}

}  // namespace vemro::fileio
