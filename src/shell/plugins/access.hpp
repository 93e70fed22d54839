// The shell's access authority: tests every plug-in command call of a page against the grant
// table before any plug-in sees it.
//
// A call passes when its key is not denied, is allowed, and one of the key's grants matches:
// the grant's context matches the page (local: a page of our own embedded interface; remote: a
// page whose address matches the grant's URL pattern) and one of its window patterns matches the
// calling window's label, or one of its webview patterns the webview's label. Anything else is
// refused with "Command {key} not allowed by ACL".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "manifest/grants.hpp"
#include "shell/plugins/scopes.hpp"

namespace vemro::shell::plugins {

// The calling page, as the shell knows it.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  std::string page_url;   // the address of the page in the webview
  bool own_page = false;  // served from our own embedded interface (vemro://localhost)
  uint64_t page = 0;      // the page that called (Window::page), which its handles belong to
};

// What an allowed call carries to its plug-in: the command scopes named by the matching grants'
// scope ids, and the global scope stored under the plug-in's name (or none).
struct Admission {
  Scopes command_scopes;
  const manifest::GrantScope* global_scope = nullptr;
};

std::string not_allowed_text(std::string_view key);

class AccessAuthority {
 public:
  // The table must outlive the authority (the manifest lives as long as the process).
  explicit AccessAuthority(const manifest::GrantTable& table) : table_(table) {}

  // Tests one call; the admission, or the refusal text. Any thread; one test at a time.
  Result<Admission, std::string> test(std::string_view key, const CallOrigin& origin) const;

 private:
  bool grant_matches(const manifest::CommandGrant& g, const CallOrigin& origin) const;

  const manifest::GrantTable& table_;
  mutable std::mutex m_;
};

}  // namespace vemro::shell::plugins
