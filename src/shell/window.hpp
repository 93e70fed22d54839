// A window of the shell as the page deliveries and the shell both see it: what the window holds,
// the listeners its page added, and the hooks tests and benchmarks observe the shell by. Kept
// apart from the shell itself so that what goes to the pages sits below the shell that makes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest/app_manifest.hpp"

namespace vemro::shell {

enum class WindowEvent { CloseRequested, Destroyed };

class Shell;
class PageLine;

// A listener that a page added with "plugin:event|listen": events go to its channel.
struct PageListener {
  std::string event;
  std::string channel_id;  // the page's own channel id
};

struct Window {
  Shell* shell = nullptr;
  uint64_t id = 0;
  std::string label;
  manifest::WindowDefinition definition;  // what the window was created from
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;  // held by the view's bridge script
  // The page shown (one document load): a number no other page of the process has had (0: none
  // yet), and its key as the page knows it (empty until it is known), which everything sent to
  // the page is addressed to. Messages of a page this window showed before (its key among the
  // last few) are never taken for the page shown.
  uint64_t page = 0;
  std::string page_key;
  std::deque<std::string> gone_keys;
  // The page has shown that it is one of the application's own: a call of it came on its line
  // (which only such pages get) or while the window's address was of our origin, with the view's
  // token and the page's key, which only our bridge in such a page holds. Its later calls stay its
  // own while the address shows a load that may never replace it (a download, a refused address).
  bool page_own = false;
  // The line the page's web process announced it on; none: the page uses WebKit's transport.
  PageLine* page_line = nullptr;
  // A load that would replace the page shown is under way: nothing is delivered into the page
  // meanwhile (see PageDelivery::answer). `hold` is the page's own number for its leaving (0 when
  // it did not say), which it waits to hear back when the load ends without replacing it;
  // `hold_started` says that load has started (an earlier one may end before it does).
  // `stayed`: the user answered the page's question (beforeunload) that it stays, before the page's
  // word that it is being left came.
  bool leaving = false;
  uint32_t hold = 0;
  bool hold_started = false, stayed = false;
  std::set<std::string, std::less<>> subscriptions;  // events the current page listens to
  std::map<uint64_t, PageListener> listeners;         // the current page's plug-in listeners
  std::vector<gulong> handlers;                       // signal handlers to drop at destruction
};

// Hooks for tests and benchmarks; every call comes on the main thread. Default: nothing.
class ShellObserver {
 public:
  virtual ~ShellObserver() = default;
  virtual void page_loaded(const std::string& /*label*/, const std::string& /*uri*/) {}
  virtual void invoked(const std::string& /*label*/, const std::string& /*cmd*/) {}
  // A reply to a page's call: its value's JSON or its error, cut after its first 64 KiB.
  virtual void replied(const std::string& /*cmd*/, bool /*ok*/, const std::string& /*text*/) {}
  virtual void refused(const std::string& /*label*/, const std::string& /*reason*/) {}
  virtual void presented(const std::string& /*label*/) {}
  virtual void window_event(const std::string& /*label*/, WindowEvent /*event*/) {}
  // The web process behind the window's page ended ("crashed", "exceeded its memory limit", "was
  // ended by the application"); the shell then loads the page again.
  virtual void web_process_ended(const std::string& /*label*/, const std::string& /*reason*/) {}
};

}  // namespace vemro::shell
