// The page side of the command bridge: a document-start, top-frame-only user script that defines
// the frozen object window.__VEMRO_IPC__ on pages of our own origin. It holds the view's token
// in a closure and posts every call as JSON text through the message handler "vemro"
// (script-message-with-reply), so only this script's calls carry the token.
//
// Messages (JSON text):
//   {"t": token, "k": "invoke", "c": command, "a": {args}}   -> reply {"ok": true, "value": v}
//                                                              or {"ok": false, "error": "text"}
//   {"t": token, "k": "listen" | "unlisten", "e": event}     -> reply {"ok": true, "value": null}
// Native to page (evaluated script, names and payloads as JSON string literals):
//   __VEMRO_IPC__.__e("event", "payload JSON text")
//   __VEMRO_IPC__.__c("channel id", "message JSON text")
#pragma once

#include <string>
#include <string_view>

namespace vemro::shell {

inline constexpr const char* kMessageHandler = "vemro";

// The script text for one view, with its token.
std::string bridge_script(std::string_view token);

// A fresh random token (32 lower-case hex digits from the OS random source).
std::string new_view_token();

}  // namespace vemro::shell
