// minisign verification of a file read from its descriptor, with memory that does not grow
// with the file.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "shell/updater/minisign.hpp"

namespace vemro::updater {

// What `verify` checks, over the first `size` bytes of the file behind `fd` (read with pread,
// the descriptor's offset untouched). A prehashed signature ("ED") is checked over the file's
// BLAKE2b-512 hash, computed piece by piece. The older form ("Ed") signs the file itself, which
// libsodium verifies only in one piece: the file is mapped for reading, so what it occupies is
// the page cache, which the kernel reclaims under pressure, and no copy of it is made.
Result<void, std::string> verify_file(int fd, uint64_t size, const MinisignSignature& sig,
                                      const MinisignPublicKey& key);

}  // namespace vemro::updater
