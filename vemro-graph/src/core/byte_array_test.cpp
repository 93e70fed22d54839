/*
 * Checks the byte-list writer against the general JSON parser for all 256 values, and the reader
 * against a table of texts fed whole and in pieces of every size. Where the reader stops short,
 * the JSON it gives back followed by the untaken rest must parse exactly as the original list
 * would, or fail as it would.
 */
#include "core/byte_array.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace vemro {
namespace {

TEST(ByteArray, EveryValue) {
  EXPECT_EQ(byte_array_json(""), "[]");
  // One value of each digit count, at each edge of the count: 0, 9, 10, 99, 100, 255.
  EXPECT_EQ(byte_array_json(std::string("\0\x09\x0a\x63\x64\xff", 6)), "[0,9,10,99,100,255]");
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // The output must be valid JSON to the ordinary parser, and read_byte_array must read it back to
  // the same bytes.
  Json parsed = parse_json(byte_array_json(all)).value();
  ASSERT_EQ(parsed.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(parsed[i].get<int>(), i);
  EXPECT_EQ(read_byte_array(byte_array_json(all)).value(), std::vector<uint8_t>(all.begin(), all.end()));
}

// Every text read whole, then again cut into pieces of every length: the reader says the same
// at every cut, and where it stops, the text it gives back followed by the rest is the text.
TEST(ByteArray, ReaderTakesListsOfBytesAndGivesBackAnythingElse) {
  struct Row {
    const char* name;
    std::string text;  // after the '['
    ByteArrayReader::State state;
    std::vector<uint8_t> bytes;  // read, when done
    size_t taken;                // where it stopped, when not done
  };
  using S = ByteArrayReader::State;
  // taken counts characters of the text after the '['. For "7,256]" it is 4: the reader stops on
  // the '6' that would make 256.
  const Row rows[] = {
      {"empty", "]", S::kDone, {}, 0},
      {"empty with spaces", " \n\t\r ]", S::kDone, {}, 0},
      {"0 and 255", "0,255]", S::kDone, {0, 255}, 0},
      {"spaces everywhere", " 1 ,\n2\t, 30 ]", S::kDone, {1, 2, 30}, 0},
      {"a text element", "1,\"a\"]", S::kNotBytes, {}, 2},
      {"a list element", "1,[2]]", S::kNotBytes, {}, 2},
      {"a negative number", "-1]", S::kNotBytes, {}, 0},
      {"a fraction", "1.5]", S::kNotBytes, {}, 1},
      {"an exponent", "1e2]", S::kNotBytes, {}, 1},
      {"a number past 255", "7,256]", S::kNotBytes, {}, 4},
      {"four digits", "1000]", S::kNotBytes, {}, 3},
      {"a leading zero", "05]", S::kNotBytes, {}, 1},
      {"a comma first", ",1]", S::kNotBytes, {}, 0},
      {"two commas", "1,,2]", S::kNotBytes, {}, 2},
      {"a trailing comma", "1,]", S::kNotBytes, {}, 2},
      {"unclosed", "1,2", S::kReading, {}, 3},
      {"unclosed in a number", "1,25", S::kReading, {}, 4},
      {"unclosed after a comma", "1,2,", S::kReading, {}, 4},
  };
  for (const Row& row : rows) {
    // Piece sizes run from 1 to one past the length, so the last runs see the whole text in one
    // call.
    for (size_t piece = 1; piece <= row.text.size() + 1; ++piece) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      ByteArrayReader r;
      size_t at = 0;
      // Each feed returns what it took from its own piece, so at stays an offset into the whole
      // text. Feeding stops once the reader leaves kReading.
      while (at < row.text.size() && r.state() == S::kReading)
        at += r.feed(std::string_view(row.text).substr(at, piece));
      ASSERT_EQ(r.state(), row.state);
      if (row.state == S::kDone) {
        EXPECT_EQ(r.bytes(), row.bytes);
        EXPECT_EQ(at, row.text.size());
        continue;
      }
      EXPECT_EQ(at, row.taken);
      std::string back;
      r.append_text(back);
      // What it read, in JSON, then what it did not take, reads as the original list would.
      std::string whole = back + row.text.substr(at);
      auto original = parse_json("[" + row.text, false);
      auto given = parse_json(whole, false);
      // Texts that are not bytes may still be valid JSON ("1,[2]]"), so the two parses must
      // succeed or fail together, and give equal values when they succeed.
      ASSERT_EQ(original.ok(), given.ok()) << whole;
      if (original.ok()) {
        EXPECT_EQ(given.value(), original.value()) << whole;
      }
    }
  }
}

TEST(ByteArray, ReadingWholeTextsSaysWhatIsWrong) {
  EXPECT_EQ(read_byte_array(" [ 0 , 255 ] ").value(), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(read_byte_array("[]").value(), std::vector<uint8_t>{});
  EXPECT_EQ(read_byte_array("[1,\"a\"]").error(), "not a list of bytes: element 1 at offset 3 is not a number from 0 to 255");
  EXPECT_EQ(read_byte_array("[256]").error(), "not a list of bytes: element 0 at offset 3 is not a number from 0 to 255");
  EXPECT_EQ(read_byte_array("[1,2").error(), "not a list of bytes: the list is not closed");
  EXPECT_EQ(read_byte_array("{}").error(), "not a list of bytes: it does not begin with '['");
  EXPECT_EQ(read_byte_array("[1] 2").error(), "not a list of bytes: text follows the list at offset 4");
}

// With room for three, all five values are read up to the ']', but only the first three are kept.
TEST(ByteArray, AListLongerThanItsReceiverTakesIsCountedNotKept) {
  ByteArrayReader r;
  r.keep_at_most(3);
  r.feed("1,2,3,4,5]");
  EXPECT_EQ(r.state(), ByteArrayReader::State::kDone);
  EXPECT_EQ(r.bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(r.count(), 5u);
  EXPECT_TRUE(r.over());
}

}  // namespace
}  // namespace vemro
