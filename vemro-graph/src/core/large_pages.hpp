// Room for large results in large pages.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vemro {

// Asks for large pages over the whole 2 MiB pages within the `bytes` bytes at `data` (memory
// reserved and not yet written), where the system grants them.
void advise_large_pages(const void* data, size_t bytes);

// Reserves room for `n` bytes in `s`, in large pages where the system grants them: a large
// result written once from front to back then costs a few hundred page faults instead of one
// per 4 KiB, which took longer than the writing itself.
void reserve_in_large_pages(std::string& s, size_t n);

// Makes room for `more` bytes after the end of `s`, for a text of unknown final size gathered
// piece by piece. Small texts grow as usual; one that passes a megabyte gets a large
// reservation at once (address space only: memory is taken as it is written), so that a large
// output is not moved again to make room.
void make_room_in_large_pages(std::string& s, size_t more);

// Where a piece of a text written in pieces goes: each piece is valid only during the call.
using TextSink = std::function<void(std::string_view)>;

// The text that `write` hands to its sink in pieces, gathered into one string with room for
// about `expected` bytes made at once (in large pages once it is large).
std::string gather_pieces(size_t expected, const std::function<void(const TextSink&)>& write);

}  // namespace vemro
