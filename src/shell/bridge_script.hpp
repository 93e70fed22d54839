// The page side of the command bridge: a document-start, top-frame-only user script that defines
// the frozen object window.__VEMRO_IPC__ on pages of our own origin. It holds the view's token
// in a closure and sends every call as JSON text, so only this script's calls carry the token:
// on the page's own line when the web process gave it one (the call then carries its id "i" and
// its reply comes back in a batch), else through the message handler "vemro"
// (script-message-with-reply).
//
// Every page (one document load of the window) has a key, which its web process gives it with the
// line or which the script makes; every message carries it as "p", and everything the native side
// sends is addressed to it.
//
// Messages (JSON text):
//   {"t": token, "p": key, "k": "invoke", "c": command, "a": {args}}
//                                                 -> reply {"ok": true, "value": v}
//                                                    or {"ok": false, "error": "text"}
//   {"t": token, "p": key, "k": "listen" | "unlisten", "e": event}
//                                                 -> reply {"ok": true, "value": null}
//   {"t": token, "p": key, "k": "page"}           the page is there (sent first, when it has no line)
// (on the line, a reply is the value's JSON or the error as a JSON string, without the envelope).
// Through the handler "vemroLeave" (script-message, no reply), as the page's load begins
// (beforeunload): {"t": token, "p": key, "n": hold}, the page holds everything that comes for it
// from then on, until __VEMRO_IPC__.__r(key, hold) says it stays.
// Native to page: batches, __VEMRO_IPC__.__b(kinds, texts, marks, key), one kind letter per
// message ("e" an event, "c" a channel message, "v" a call's value, "x" a call's error) and its
// name and text in turn; a batch for another key is dropped. Names and payloads are never spliced
// into script.
#pragma once

#include <string>
#include <string_view>

namespace vemro::shell {

inline constexpr const char* kMessageHandler = "vemro";
inline constexpr const char* kLeaveHandler = "vemroLeave";

// The script text for one view, with its token.
std::string bridge_script(std::string_view token);

// A fresh random token (32 lower-case hex digits from the OS random source).
std::string new_view_token();

// Compares a token or secret in a time that does not depend on where the texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace vemro::shell
