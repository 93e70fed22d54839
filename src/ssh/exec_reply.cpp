/*
 * Gathers a command's two outputs as escaped reply text and joins them when the command ends:
 * finish appends the separator, the smaller output's text and the closing tail to whichever text
 * is larger, so the large one is never copied.
 */
#include "ssh/exec_reply.hpp"

#include "core/large_pages.hpp"

namespace vemro::ssh {

ExecReplyText::ExecReplyText() : out_(kHead) {}

void ExecReplyText::append_stdout(std::string_view bytes) { out_writer_.append(out_, bytes); }

void ExecReplyText::append_stderr(std::string_view bytes) { err_writer_.append(err_, bytes); }

std::string ExecReplyText::finish(int32_t code) && {
  out_writer_.finish(out_);
  err_writer_.finish(err_);
  constexpr std::string_view kBetween = "\",\"stderr\":\"";
  const std::string tail = "\",\"code\":" + std::to_string(code) + "}";
  // Ties go to standard output: with 4 bytes in each, standard error is appended to out_.
  if (out_.size() - kHead.size() >= err_.size()) {
    make_room_in_large_pages(out_, kBetween.size() + err_.size() + tail.size());
    out_ += kBetween;
    out_ += err_;
    std::string().swap(err_);
    out_ += tail;
    return std::move(out_);
  }
  // Standard error is the larger: the reply is built in its text, standard output put before it.
  std::string head = std::move(out_);
  head += kBetween;
  make_room_in_large_pages(err_, head.size() + tail.size());
  err_.insert(0, head);
  std::string().swap(head);
  err_ += tail;
  return std::move(err_);
}

}  // namespace vemro::ssh
