/*
 * Verifies a minisign signature over the first size bytes of an open file without reading the
 * whole file into a buffer. For an "ED" signature the file is hashed with BLAKE2b-512 in 1 MiB
 * pieces read with pread, and the hash is then checked by verify as if it were an "Ed" message.
 * For an "Ed" signature the file is mapped read-only and the mapping handed to verify, then
 * unmapped.
 */
#include "shell/updater/minisign_file.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/text.hpp"

namespace vemro::updater {

namespace {

// 1 MiB, the buffer allocated for each hashing run.
constexpr size_t kPiece = size_t(1) << 20;

Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>, std::string> blake2b_512(int fd, uint64_t size) {
  // sodium_init returns a negative value only on failure; calling it again after success is
  // allowed.
  if (sodium_init() < 0) return Err(std::string("libsodium could not be initialised"));
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  std::vector<unsigned char> piece(kPiece);
  uint64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, piece.size()));
    // pread reads at an explicit offset, so the descriptor's own offset is never moved.
    ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    // A read interrupted by a signal is simply retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("could not read the download: " + text::os_error(errno));
    // End of file before size bytes means the file got shorter than stated; hashing fewer bytes
    // could not match anyway.
    if (n == 0) return Err(std::string("could not read the download: it became shorter"));
    crypto_generichash_update(&state, piece.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Result<void, std::string> verify_file(int fd, uint64_t size, const MinisignSignature& sig,
                                      const MinisignPublicKey& key) {
  if (sig.prehashed) {
    auto hash = blake2b_512(fd, size);
    if (!hash.ok()) return Err(hash.error());
    // An "ED" signature is an Ed25519 signature of the hash: verified as the older form over it.
    MinisignSignature over_hash = sig;
    // Cleared so verify checks Ed25519 directly over the 64 hash bytes instead of hashing them
    // once more.
    over_hash.prehashed = false;
    return verify(std::string_view(reinterpret_cast<const char*>(hash->data()), hash->size()), over_hash, key);
  }
  // mmap rejects a length of zero, so an empty file is checked as empty data without mapping.
  if (size == 0) return verify(std::string_view(), sig, key);
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Err("could not read the download: " + text::os_error(errno));
  ::madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
  auto r = verify(std::string_view(static_cast<const char*>(map), static_cast<size_t>(size)), sig, key);
  ::munmap(map, static_cast<size_t>(size));
  return r;
}

}  // namespace vemro::updater
