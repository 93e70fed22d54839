// The page side of the command bridge: a document-start, top-frame-only user script that defines
// the frozen object window.__VEMRO_IPC__ on pages of our own origin. It holds the view's token
// in a closure and sends every call as JSON text, so only this script's calls carry the token:
// on the page's own line when the web process gave it one (the call then carries its id "i" and
// its reply comes back in a batch), else through the message handler "vemro"
// (script-message-with-reply).
//
// Messages (JSON text):
//   {"t": token, "k": "invoke", "c": command, "a": {args}}   -> reply {"ok": true, "value": v}
//                                                              or {"ok": false, "error": "text"}
//   {"t": token, "k": "listen" | "unlisten", "e": event}     -> reply {"ok": true, "value": null}
// (on the line, a reply is the value's JSON or the error as a JSON string, without the envelope).
// Native to page: batches, __VEMRO_IPC__.__b(kinds, texts), one kind letter per message ("e" an
// event, "c" a channel message, "v" a call's value, "x" a call's error) and its name and text in
// turn; names and payloads are never spliced into script.
#pragma once

#include <string>
#include <string_view>

namespace vemro::shell {

inline constexpr const char* kMessageHandler = "vemro";

// The script text for one view, with its token.
std::string bridge_script(std::string_view token);

// A fresh random token (32 lower-case hex digits from the OS random source).
std::string new_view_token();

// Compares a token or secret in a time that does not depend on where the texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace vemro::shell
