// The body of a JSON string literal written piece by piece as its bytes arrive (a remote
// command's output, a remote file), so that a large text is held once, as the reply it ends in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemro::ssh {

// The body of a JSON string literal gathered piece by piece: escaped as it arrives, each
// maximal invalid UTF-8 subpart replaced by one U+FFFD, as text::lossy_utf8 of the whole would.
// A sequence cut between two pieces is held back (at most three bytes) until the next piece
// completes or breaks it. The text is given its room ahead (make_room_in_large_pages), so that
// a large text is never copied to grow.
class JsonBodyWriter {
 public:
  void append(std::string& out, std::string_view bytes);
  // The end of the text: a sequence still held back is incomplete, and becomes U+FFFD.
  void finish(std::string& out);
  // The most the sequence held back adds to the text at its end: 3 (the U+FFFD it becomes if no
  // piece completes it; one completed later is counted then, as it is written), or 0.
  uint64_t held_back_bound() const { return held_len_ > 0 ? 3 : 0; }

 private:
  // Appends `bytes`, which end on a character boundary or in bytes no later piece can complete.
  static void append_whole(std::string& out, std::string_view bytes);
  char held_[4] = {};
  uint8_t held_len_ = 0;
};

}  // namespace vemro::ssh
