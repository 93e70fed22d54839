// The reply of a remote command, written as its output arrives: each piece is decoded and
// escaped into the reply's text at once, so the output is held once, as the text it ends in,
// and the size of that text is known at every moment (the bound on a command's output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemro::ssh {

// The body of a JSON string literal gathered piece by piece: escaped as it arrives, each
// maximal invalid UTF-8 subpart replaced by one U+FFFD, as text::lossy_utf8 of the whole would.
// A sequence cut between two pieces is held back (at most three bytes) until the next piece
// completes or breaks it.
class JsonBodyWriter {
 public:
  void append(std::string& out, std::string_view bytes);
  // The end of the text: a sequence still held back is incomplete, and becomes U+FFFD.
  void finish(std::string& out);

 private:
  // Appends `bytes`, which end on a character boundary or in bytes no later piece can complete.
  static void append_whole(std::string& out, std::string_view bytes);
  char held_[4] = {};
  uint8_t held_len_ = 0;
};

// Standard output and standard error of a command, each gathered as the text its reply holds.
class ExecReplyText {
 public:
  ExecReplyText();
  void append_stdout(std::string_view bytes);
  void append_stderr(std::string_view bytes);
  // The bytes the two outputs take in the reply so far: their length for plain text; a line
  // feed, a tab, a quote or a backslash takes 2, another control byte (NUL included) 6 (JSON
  // has no shorter form for them), an invalid UTF-8 sequence the 3 of U+FFFD.
  uint64_t size() const { return out_.size() - kHead.size() + err_.size(); }
  // The JSON text of {stdout, stderr, code}, as exec_result_json writes it for the decoded
  // outputs. The larger output stays where it is; only the smaller one is copied beside it.
  std::string finish(int32_t code) &&;

 private:
  static constexpr std::string_view kHead = "{\"stdout\":\"";
  std::string out_;  // the reply's opening, then standard output's text
  std::string err_;  // standard error's text
  JsonBodyWriter out_writer_, err_writer_;
};

}  // namespace vemro::ssh
