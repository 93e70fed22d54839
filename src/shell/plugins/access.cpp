/*
 * Decides whether a page may call a plug-in command by looking the key up in a grant table shared
 * under one lock, and on success gathers the scopes the plug-in will read.
 */
#include "shell/plugins/access.hpp"

namespace vemro::shell::plugins {

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// The context is tested first: a local grant needs a page of our own, and a remote grant needs a
// foreign page whose parsable address matches its parsable pattern. Then any one webview or window
// pattern is enough, so a grant with no patterns admits nobody.
bool AccessAuthority::grant_matches(const manifest::CommandGrant& g, const CallOrigin& origin) const {
  if (g.context.kind == manifest::GrantContext::Kind::Local) {
    if (!origin.own_page) return false;
  } else {
    auto pattern = UrlPattern::parse(g.context.url_pattern);
    auto url = split_url(origin.page_url);
    if (origin.own_page || !pattern.ok() || !url.ok() || !pattern.value().matches(url.value())) return false;
  }
  for (const auto& p : g.webviews)
    if (p.matches(origin.webview_label)) return true;
  for (const auto& p : g.windows)
    if (p.matches(origin.window_label)) return true;
  return false;
}

Result<Admission, std::string> AccessAuthority::test(std::string_view key, const CallOrigin& origin) const {
  std::lock_guard<std::mutex> g(m_);
  // The denied set is consulted before the allowed one, so a key present in both is refused.
  if (table_.denied.find(key) != table_.denied.end()) return Err(not_allowed_text(key));
  auto it = table_.allowed.find(key);
  if (it == table_.allowed.end()) return Err(not_allowed_text(key));
  Admission a;
  bool any = false;
  // Every matching grant adds its command scope; a scope id missing from the table is skipped, and
  // the pointers stay valid as long as the table does.
  for (const auto& grant : it->second) {
    if (!grant_matches(grant, origin)) continue;
    any = true;
    if (grant.scope_id) {
      auto s = table_.command_scopes.find(*grant.scope_id);
      if (s != table_.command_scopes.end()) a.command_scopes.push_back(&s->second);
    }
  }
  if (!any) return Err(not_allowed_text(key));
  // A key that does not split into plug-in and command carries no global scope.
  if (auto names = manifest::split_command_key(key)) {
    auto s = table_.global_scopes.find(names->plugin);
    if (s != table_.global_scopes.end()) a.global_scope = &s->second;
  }
  return a;
}

}  // namespace vemro::shell::plugins
