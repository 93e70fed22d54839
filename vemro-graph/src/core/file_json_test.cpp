#include "core/file_json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "db_test_support.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace vemro::fileio {
namespace {

class FileJson : public ::testing::Test {
 protected:
  // The file's content in that form, read through append_file_json after `head`.
  Result<std::string, std::string> read(const std::string& content, JsonForm form, uint64_t max_out = UINT64_MAX,
                                        const std::string& head = "") {
    Fd out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(write_all(out.fd, content), 0);
    out.close_checked();
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(in.fd, &st);
    std::string text = head;
    auto r = append_file_json(in.fd, st, form, text, max_out);
    if (!r.ok()) return Err(r.error());
    return text;
  }
  dbtest::TempDir tmp_;
  const std::string path_ = tmp_.file("f");
};

// Contents of every kind, and long enough that the file is read in several pieces with
// characters cut at their edges, come out as the JSON writer writes the same bytes or text.
TEST_F(FileJson, ContentComesOutAsTheWriterWritesIt) {
  std::string mixed;
  for (size_t i = 0; mixed.size() < (600u << 10); ++i)
    mixed += i % 5 == 0 ? "\xf0\x9f\x98\x80" : i % 5 == 1 ? "\xe2\x82\xac" : i % 5 == 2 ? "\xc3\xa9" : i % 5 == 3 ? "\"\\\n" : "a";
  std::string invalid = mixed;
  for (size_t i = 1000; i < invalid.size(); i += 70001) invalid[i] = '\xff';
  std::string bytes;
  for (size_t i = 0; i < (700u << 10); ++i) bytes += static_cast<char>(i * 2654435761u >> 24);
  const std::string contents[] = {"", "plain", std::string("a\0b\x01", 4), mixed, invalid, bytes,
                                  "ends inside a character \xe2\x82", "\xf0\x9f"};
  for (const std::string& c : contents) {
    SCOPED_TRACE(c.substr(0, 30));
    EXPECT_EQ(read(c, JsonForm::kBytes).value(), byte_array_json(c));
    std::string lossy;
    append_json_string(lossy, text::lossy_utf8(c));
    EXPECT_EQ(read(c, JsonForm::kLossyText).value(), lossy);
    auto strict = read(c, JsonForm::kUtf8Text);
    if (text::is_valid_utf8(c)) {
      EXPECT_EQ(strict.value(), lossy);
    } else {
      EXPECT_EQ(strict.error(), "stream did not contain valid UTF-8");
    }
    // What the text is appended to stays in front of it.
    EXPECT_EQ(read(c, JsonForm::kBytes, UINT64_MAX, "{\"x\":").value(), "{\"x\":" + byte_array_json(c));
  }
}

// What a reply takes as it is sent, counted before anything is written: a plain byte one, a
// line feed, tab, quote or backslash two, another control byte six, an invalid UTF-8 byte the
// three of U+FFFD; in a list a byte its digits and a comma.
TEST(JsonReplySize, CountsTheTextAsItIsSent) {
  struct Row {
    std::string content;
    JsonForm form;
    uint64_t size;
  };
  const Row rows[] = {
      {"", JsonForm::kLossyText, 2},
      {"plain text", JsonForm::kLossyText, 12},
      {"\n\t\"\\", JsonForm::kLossyText, 2 + 4 * 2},
      {"\r\b\f", JsonForm::kLossyText, 2 + 3 * 2},
      {std::string(10, '\0'), JsonForm::kLossyText, 2 + 10 * 6},
      {"\x01\x1f\x7f", JsonForm::kLossyText, 2 + 6 + 6 + 1},
      {"\xff", JsonForm::kLossyText, 2 + 3},
      {"a\xff\xfe" "b", JsonForm::kLossyText, 2 + 1 + 3 + 3 + 1},
      {"\xc3\xa9\xe2\x82\xac", JsonForm::kLossyText, 2 + 5},  // valid: as it is
      {"\xe2\x82", JsonForm::kLossyText, 2 + 3},                // cut short: one U+FFFD
      {"\xc3\xa9", JsonForm::kUtf8Text, 2 + 2},
      {"", JsonForm::kBytes, 2},
      {std::string(1, '\0'), JsonForm::kBytes, 3},
      {std::string("\0\x09\x0a\x63\x64\xff", 6), JsonForm::kBytes, 2 + 2 + 2 + 3 + 3 + 4 + 3},
      {std::string(1000, '\0'), JsonForm::kBytes, 2 + 1999},
      {std::string(1000, '\xff'), JsonForm::kBytes, 2 + 3999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.content.substr(0, 20)));
    EXPECT_EQ(json_reply_size(row.content, row.form), row.size);
  }
}

TEST_F(FileJson, TheCountIsWhatIsWrittenAndTheBoundIsKeptAsTheFileIsRead) {
  std::string random;
  for (size_t i = 0; i < (900u << 10); ++i) random += static_cast<char>(i * 2654435761u >> 24);
  const std::string zeros(700u << 10, '\0');
  for (const std::string* c : {static_cast<const std::string*>(&random), &zeros}) {
    for (JsonForm form : {JsonForm::kBytes, JsonForm::kLossyText}) {
      const uint64_t size = json_reply_size(*c, form);
      auto whole = read(*c, form, size - 2);
      ASSERT_TRUE(whole.ok()) << whole.error();
      EXPECT_EQ(whole.value().size(), size);
      // One byte less of room: given up while it is read, with the setting named.
      auto cut = read(*c, form, size - 3);
      ASSERT_FALSE(cut.ok());
      EXPECT_NE(cut.error().find("the reply would be more than the limit of " + std::to_string(size - 3) +
                                 " bytes for a whole file through the page (VEMRO_PAGE_FILE_LIMIT_MB) after "),
                std::string::npos)
          << cut.error();
    }
  }
}

TEST_F(FileJson, ATextPastItsBoundIsRefused) {
  const std::string c(300u << 10, 'x');
  EXPECT_EQ(read(c, JsonForm::kLossyText, 300u << 10).value().size(), (300u << 10) + 2);
  EXPECT_FALSE(read(c, JsonForm::kLossyText, (300u << 10) - 1).ok());
  EXPECT_FALSE(read(c, JsonForm::kBytes, 1000).ok());
}

// A file whose shortest reply passes the bound is refused before it is read; one that may fit
// is read, and stopped at the bound if it does not.
TEST(WholeFileLimit, AFileIsRefusedBeforeItIsReadWhenEvenItsShortestReplyPassesTheBound) {
  EXPECT_TRUE(check_whole_file_size(1000, JsonForm::kLossyText, 1000).ok());
  EXPECT_TRUE(check_whole_file_size(1000, JsonForm::kUtf8Text, 1000).ok());
  EXPECT_EQ(check_whole_file_size(1001, JsonForm::kLossyText, 1000).error(),
            "the file is 1001 bytes, more than the limit of 1000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
  EXPECT_TRUE(check_whole_file_size(500, JsonForm::kBytes, 1000).ok());  // "0,0,...,0": 999
  EXPECT_EQ(check_whole_file_size(501, JsonForm::kBytes, 1000).error(),
            "the file is 501 bytes, a list of at least 1001 characters, more than the limit of 1000 bytes for a whole "
            "file through the page (VEMRO_PAGE_FILE_LIMIT_MB)");
  EXPECT_TRUE(check_whole_file_size(0, JsonForm::kBytes, 0).ok());
  // The room a reply is given in the budget: the longest it can be, within the bound.
  EXPECT_EQ(json_reply_room(100, JsonForm::kLossyText, 1000), 602u);
  EXPECT_EQ(json_reply_room(1000, JsonForm::kLossyText, 1000), 1002u);
  EXPECT_EQ(json_reply_room(100, JsonForm::kBytes, 1000), 402u);
}

TEST(WholeFileLimit, TheSettingInWholeMegabytes) {
  const uint64_t fallback = kWholeFileLimitDefaultMb * 1000000;
  EXPECT_EQ(whole_file_limit_from_text(nullptr), fallback);
  EXPECT_EQ(whole_file_limit_from_text(""), fallback);
  EXPECT_EQ(whole_file_limit_from_text("30"), 30000000u);
  EXPECT_EQ(whole_file_limit_from_text("0"), 0u);
  // No more than a page takes in one string.
  EXPECT_EQ(whole_file_limit_from_text("5000"), 2147483647u);
  for (const char* bad : {"-1", "1.5", "30MB", " 30", "99999999999999999999"})
    EXPECT_EQ(whole_file_limit_from_text(bad), fallback) << bad;
  EXPECT_EQ(whole_file_limit_text("the file", 1000000000, 512000000),
            "the file is 1000000000 bytes, more than the limit of 512000000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
}

}  // namespace
}  // namespace vemro::fileio
