// The window shell: windows built from definitions, each with a WebKitGTK web view that loads the
// asset table, the command bridge from the page to native handlers, events and channels to the
// page, and the application handle that command handlers use.
//
// Threads: windows are created, found and destroyed on the GTK main thread only. emit, emit_to,
// channel sends and command replies may come from any thread; they are queued and delivered on
// the main loop (page_delivery.hpp): events and channel messages in order, a reply ahead of the
// events still waiting. Events and channel messages of streams with a budget (emit_charged,
// Channel::send_charged) keep their charge until every page they go to has taken them: a page
// that does not read holds back those streams' producers, never more. Replies count against a
// budget of their own until they have left for the page (page_replies.hpp).
//
// When the web process behind a page ends (it crashed or ran out of memory), the shell logs why
// and loads the page again; the new page starts afresh, as at its first load. What the old page
// held (its listeners, what waited for it, the plug-ins' handles) goes with it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/invoke.hpp"
#include "app/startup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/assets.hpp"
#include "shell/page_line.hpp"
#include "shell/window.hpp"

namespace vemro::shell {

class Shell final : public command::AppHandle, public app::WindowScripts {
 public:
  // Handles one page command; false when the name is not a command (the shell then rejects the
  // call with "command {} not found"). Called on the main thread.
  using CommandHandler = std::function<bool(command::Invoke invoke)>;
  using WindowEventHandler = std::function<void(Window& window, WindowEvent event)>;

  // Builds the web context (asset scheme, data folders under the identifier) and the worker pool
  // (at least 4 threads). With `page_lines`, every page gets a line of its own to this process
  // (through the web process extension) for its calls, their replies, events and channel
  // messages; without it, or when the line cannot be set up, they travel through WebKit's
  // transport. `line_limits` are what the lines allow (tests make them small). Main thread, after
  // gtk_init.
  Shell(std::shared_ptr<AssetTable> assets, const manifest::AppManifest& manifest, size_t pool_threads = 0,
        bool page_lines = true, LineLimits line_limits = {});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(WindowEventHandler handler);
  void set_observer(ShellObserver* observer);

  // Creates a window from a definition and starts loading its page; an error text when the label
  // is taken.
  Result<Window*, std::string> create_window(const manifest::WindowDefinition& def);
  Window* find_window(std::string_view label);
  std::vector<Window*> windows();
  WebKitWebContext* context() const { return context_; }

  // Shows, unminimises and focuses a window, in this order (second launch).
  void present(Window& w);

  // Called with the label of every window after it is destroyed (main thread), in the order
  // added, before the window-event handler.
  void add_window_destroyed_listener(std::function<void(const std::string& label)> fn);
  // Called with a window's label and Window::page when the page shown there has gone: another
  // page was committed (a reload, a navigation), its web process ended, or the window is being
  // destroyed. Main thread.
  void add_page_gone_listener(std::function<void(const std::string& label, uint64_t page)> fn);

  // A listener of the page in `w` for `event`, delivering to the page's channel given as a
  // command argument ({"__channel": ...} as the bridge passes it); its id, or why not. A reload
  // of the page drops its listeners. Main thread.
  Result<uint64_t, std::string> add_page_listener(Window& w, std::string event, const Json& channel_arg);
  // Removes one; false when the page has no such listener.
  bool remove_page_listener(Window& w, uint64_t id);

  // command::AppHandle
  void emit(std::string_view event, std::string payload_json) override;
  void emit_charged(std::string_view event, std::string payload_json, command::Charge charge) override;
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;
  Result<std::string, std::string> app_data_dir() const override;
  Result<std::shared_ptr<command::Channel>, std::string> channel_from_arg(const Json& arg) override;
  asio::thread_pool& pool() override;

  // app::WindowScripts (main thread only)
  bool has_window(std::string_view label) override;
  Result<void, std::string> evaluate_script(std::string_view label, std::string script) override;
  Result<void, std::string> add_document_start_script(std::string_view label, std::string script) override;

  // Queues a channel message for the page `page` (Window::page) of a window (any thread); used by
  // the channel objects.
  void send_channel(uint64_t window_id, uint64_t page, std::string channel_id, std::string json_text,
                    command::Charge charge = nullptr);

  // Counts of event and channel messages handed to pages, and of the batches that carried them
  // (for tests and benchmarks).
  uint64_t delivered_messages() const;
  uint64_t delivery_batches() const;
  // Buffers of batches handed to pages that have not been released yet.
  int64_t delivery_buffers_held() const;
  // Large replies not made yet because the replies waiting for their pages leave no room.
  size_t replies_waiting_for_room() const;
  // Pages that have a line of their own to this process now.
  size_t open_page_lines() const;
  // The abstract name the pages' lines connect to (empty without lines), for tests.
  std::string page_line_name() const;
  // Ends the line of the window's page, as a broken line ends (for tests): the page's waiting
  // calls are rejected and it goes on over WebKit's transport.
  void end_page_line(Window& w);

  // Handles one message from a page (main thread); public for the signal trampoline.
  void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  // The page `key` of the window says it is being left, under its number `hold` (main thread);
  // public for the signal trampoline.
  void on_page_leaving(Window& w, const std::string& key, uint32_t hold);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  WebKitWebContext* context_ = nullptr;
};

}  // namespace vemro::shell
