// Bytes as the page carries them: a JSON list of numbers 0 to 255 ("[1,2,3]"). The writer
// turns bytes into that text; the reader turns the text back into bytes as it arrives, piece by
// piece, without a JSON value of every number, and says so as soon as the text is something else
// (another value in the list, a number past 255), giving back the JSON text of what it had read
// so that an ordinary reader can take over from there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vemro {

// The writer, byte_array_json and append_byte_values, is declared with the JSON toolkit.
// The most text byte_array_json writes for this many bytes ("255," for each, and the brackets).
inline uint64_t byte_array_json_bound(uint64_t bytes) { return bytes * 4 + 2; }

class ByteArrayReader {
 public:
  enum class State {
    kReading,   // inside the list, more to come
    kDone,      // the closing ']' was read
    kNotBytes,  // the list holds something other than a number 0 to 255 here
  };

  // Reads on in the text that follows the opening '[' and returns how much of `text` it took:
  // all of it while reading; up to and with the ']' once done; up to (not with) the character
  // that is not part of a list of bytes. Call again with what follows while reading.
  size_t feed(std::string_view text);

  State state() const { return state_; }
  // The bytes read so far.
  std::vector<uint8_t>& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // Stops keeping bytes past `n` (they are counted, not kept): a list longer than its receiver
  // takes costs no more memory. over() tells whether that happened.
  void keep_at_most(uint64_t n) { keep_at_most_ = n; }
  bool over() const { return count_ > bytes_.size(); }
  uint64_t count() const { return count_; }

  // The JSON text of what was read, from the '[' on, so that another reader can go on from the
  // character where this one stopped (kNotBytes) or the text ended (kReading): the numbers read,
  // then a pending comma and the digits of a number not yet finished. Not for a list that is
  // over().
  void append_text(std::string& out) const;
  // The digits of a number begun and not finished where the reader stopped ("25" of "256"), for
  // an error that shows the element.
  std::string pending_digits() const { return expect_ == Expect::kNumber ? std::to_string(value_) : std::string(); }

 private:
  enum class Expect { kFirst, kValue, kNumber, kAfter };
  std::vector<uint8_t> bytes_;
  State state_ = State::kReading;
  Expect expect_ = Expect::kFirst;
  unsigned value_ = 0;
  int digits_ = 0;
  uint64_t count_ = 0;
  uint64_t keep_at_most_ = UINT64_MAX;
};

// Reads a whole text that is a list of bytes (white space around it allowed); an error that says
// where it is not one.
Result<std::vector<uint8_t>, std::string> read_byte_array(std::string_view text);

}  // namespace vemro
