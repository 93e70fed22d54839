// The shell's own state, shared by shell.cpp (windows, calls) and page_lifecycle.cpp (which page a
// window shows, and its loads). Private to the shell.
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_json.hpp"
#include "shell/page_call.hpp"
#include "shell/page_delivery.hpp"
#include "shell/page_line.hpp"
#include "shell/shell.hpp"

namespace vemro::shell {

struct Shell::Impl {
  std::shared_ptr<AssetTable> assets;
  manifest::Icon icon;
  std::unique_ptr<asio::thread_pool> pool;
  std::map<uint64_t, std::unique_ptr<Window>> windows;
  uint64_t next_id = 1;
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  std::vector<std::function<void(const std::string&)>> destroyed_listeners;
  std::vector<std::function<void(const std::string&, uint64_t)>> page_gone_listeners;
  uint64_t next_page = 1;
  uint64_t next_listener = 1;
  ShellObserver* observer = nullptr;
  // Cleared when the shell goes; evaluations that end later find it so.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // The pages' own lines (none when they could not be set up), and each window's line once its
  // web page has said hello on it. A page announced on a line gets everything on it; one without
  // (no web process extension, or its line ended) gets batches through WebKit's transport.
  std::unique_ptr<PageLines> lines;
  LineLimits limits;
  std::map<uint64_t, PageLine*> window_lines;
  // What waits for each page, and its way there.
  std::unique_ptr<PageDelivery> delivery;

  PageLine* line_of(uint64_t window) {
    auto it = window_lines.find(window);
    return it == window_lines.end() ? nullptr : it->second;
  }

  // The window whose web page the line serves (window ids start at 1: 0 is none).
  uint64_t window_id_of(const PageLine& l) const {
    for (const auto& [id, line] : window_lines)
      if (line == &l) return id;
    return 0;
  }

  Window* window_of(const PageLine& l) {
    auto w = windows.find(window_id_of(l));
    return w == windows.end() ? nullptr : w->second.get();
  }

  void start_lines(WebKitWebContext* ctx);

  // Makes the resolver of a page call: the command's name, the call's id on the page's line and
  // the page (Window::page) its answer is for.
  using MakeResolver =
      std::function<std::shared_ptr<command::Resolver>(const std::string& cmd, const std::string& call, uint64_t page)>;
  // A call of a page of `w`, on the line `line` or (null) through WebKit's transport.
  void handle_call(Window& w, std::optional<PageCall> page_call, PageLine* line, const MakeResolver& make);
  void handle_line_call(Window& w, PageLine& line, std::optional<PageCall> call);

  // A long call on a page's line, read as it arrives (its lists of bytes straight into bytes).
  class CallSink final : public line::Sink {
   public:
    CallSink(Impl* impl, PageLine& line, size_t size)
        : impl_(impl), line_(line), reader_(fileio::whole_file_limit(), size), buf_(kPiece) {}
    std::span<char> room() override { return {buf_.data(), buf_.size()}; }
    void wrote(size_t n) override { reader_.feed(std::string_view(buf_.data(), n)); }
    bool done() override {
      if (Window* w = impl_->window_of(line_)) impl_->handle_line_call(*w, line_, reader_.finish());
      return true;
    }

   private:
    static constexpr size_t kPiece = 64u << 10;
    Impl* impl_;
    PageLine& line_;
    PageCallReader reader_;
    std::vector<char> buf_;
  };

  // Which page a window shows, and its loads (page_lifecycle.cpp).

  // The line of the page `w` shows, while it is open; null: the page uses WebKit's transport.
  PageLine* page_line_of(const Window& w) const;
  // The window shows a new page, whose key is `key` (empty: not known yet), announced on `line`
  // (null: through WebKit's transport or not at all). What belonged to the page before goes.
  void page_shown(Window& w, std::string key, PageLine* line);
  // Whether a message of the page `key` (on `line`, or null) is one of the page shown: a key the
  // window has not seen is a page shown from now on, a key of a page it showed before never again.
  bool admit(Window& w, const std::string& key, PageLine* line);
  // The page shown in a window has gone (another page is shown, its web process ended, the
  // window closed): what belongs to it goes too.
  void page_gone(Window& w);
  // The page `key` says it is being left: its load begins, and it holds everything that comes
  // for it under its number `hold` until it hears that it stays.
  void page_leaving(Window& w, const std::string& key, uint32_t hold);
  // WebKit's reports of the window's loads.
  void load_starting(Window& w);  // a load the application started, before WebKit reports it
  void load_started(Window& w);
  void load_committed(Window& w);
  void load_ended(Window& w);  // ended in any way (finished, failed, stopped, turned download)
  // The page asks whether it may be left (its beforeunload): the user answers in a dialog of
  // ours, so that a page the user stays on ends its hold. Takes a reference of the dialog.
  void ask_before_leaving(Window& w, WebKitScriptDialog* dialog);
  // The user answered that the page stays: no load follows its word that it is being left.
  void page_stays(Window& w);
  // The line ended: a page announced on it goes on through WebKit's transport.
  void line_closed(PageLine& l);

  // Web process ends of each window (times), to stop reloading a page that keeps ending it.
  std::map<uint64_t, std::deque<std::chrono::steady_clock::time_point>> web_process_ends;
  // The web process behind a window's page has ended: the page is gone. It is loaded again (what
  // was queued for the old page is dropped; the new page asks for what it needs, as at its first
  // load), unless the process keeps ending.
  void on_web_process_ended(Window& w, WebKitWebProcessTerminationReason reason);
};

}  // namespace vemro::shell
