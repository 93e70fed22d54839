// The answers to a page's calls. Each call is settled exactly once, from any thread (a resolver
// dropped unanswered rejects its call), with a value or an error no longer than a page takes in
// one string: a longer one fails its call, and only that call. A call that came on the page's
// line is answered there, ahead of the events and channel messages waiting for the page; one
// that came through WebKit's transport is answered through it.
//
// Every reply is charged to the replies' budget (PageDelivery::reply_budget) until it has left
// this process for the page. A producer of a large reply (a whole file) asks for room first
// (command::Resolver::when_room) and makes its reply only once the replies still waiting leave
// room for it, so that a page that is slow, or many large calls at once, cost the memory of a
// few replies, never of all of them.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>

#include "command/invoke.hpp"
#include "shell/page_delivery.hpp"

namespace vemro::shell {

// How much of a reply's text an observer is shown: the start of a long one.
inline constexpr size_t kObservedReplyText = 64u << 10;

// The resolver of a call that came on the line of the page `page` (Window::page; 0 for a page that
// has gone) in `w`, the call's id there.
std::shared_ptr<command::Resolver> line_resolver(PageDelivery& delivery, const Window& w, uint64_t page,
                                                 std::string call, std::string cmd);
// The resolver of a call that came through WebKit's transport from the page `page` in `w`, its
// reply and the context of the value it arrived in.
std::shared_ptr<command::Resolver> webkit_resolver(PageDelivery& delivery, const Window& w, uint64_t page,
                                                   WebKitScriptMessageReply* reply, JSCContext* ctx, std::string cmd);

}  // namespace vemro::shell
