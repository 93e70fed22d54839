// The reply of a remote command, written as its output arrives: each piece is decoded and
// escaped into the reply's text at once, so the output is held once, as the text it ends in,
// and the size of that text is known at every moment (the bound on a command's output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/json_body.hpp"

namespace vemro::ssh {

// Standard output and standard error of a command, each gathered as the text its reply holds.
class ExecReplyText {
 public:
  ExecReplyText();
  void append_stdout(std::string_view bytes);
  void append_stderr(std::string_view bytes);
  // The bytes the two outputs take in the reply so far: their length for plain text; a line
  // feed, a tab, a quote or a backslash takes 2, another control byte (NUL included) 6 (JSON
  // has no shorter form for them), an invalid UTF-8 sequence the 3 of U+FFFD. A sequence cut at
  // the end of what came so far counts as the U+FFFD it becomes if nothing completes it.
  uint64_t size() const {
    return out_.size() - kHead.size() + err_.size() + out_writer_.held_back_bound() + err_writer_.held_back_bound();
  }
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
