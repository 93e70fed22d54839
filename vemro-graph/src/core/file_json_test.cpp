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

TEST_F(FileJson, ATextPastItsBoundIsRefused) {
  const std::string c(300u << 10, 'x');
  EXPECT_EQ(read(c, JsonForm::kLossyText, (300u << 10) + 2).value().size(), (300u << 10) + 2);
  EXPECT_EQ(read(c, JsonForm::kLossyText, (300u << 10) + 1).error(), "the text would be longer than 307201 bytes");
  EXPECT_EQ(read(c, JsonForm::kBytes, 1000).error(), "the text would be longer than 1000 bytes");
}

TEST(WholeFileLimit, TheSettingInWholeMegabytes) {
  EXPECT_EQ(whole_file_limit_from_text(nullptr), 512000000u);
  EXPECT_EQ(whole_file_limit_from_text(""), 512000000u);
  EXPECT_EQ(whole_file_limit_from_text("30"), 30000000u);
  EXPECT_EQ(whole_file_limit_from_text("0"), 0u);
  for (const char* bad : {"-1", "1.5", "30MB", " 30", "99999999999999999999"})
    EXPECT_EQ(whole_file_limit_from_text(bad), 512000000u) << bad;
  EXPECT_EQ(whole_file_limit_text("the file", 1000000000, 512000000),
            "the file is 1000000000 bytes, more than the limit of 512000000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
}

}  // namespace
}  // namespace vemro::fileio
