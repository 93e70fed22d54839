// What goes to the pages: events, channel messages and the replies to their calls, from any
// thread, delivered on the main loop, each page's in at most one batch per main-loop turn (while
// the page works on earlier ones, the next gathers). Events and channel messages keep their
// order; a reply goes into the page's next batch ahead of them, however many wait, so that a
// page flooded by terminal output still gets its answers at once. A page with a line of its own
// gets its batches there as long as the line has room; one without gets them through WebKit's
// transport, at most a few in hand at once. A message's charge (of a stream with a budget, or of
// the replies' budget) is held until it has left this process: a long text until the line has
// sent it, anything else once it is in a batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command/output_budget.hpp"
#include "shell/page_line.hpp"
#include "shell/window.hpp"

namespace vemro::shell {

// A reply settled off the main thread, for the observer.
struct ReplyNote {
  std::string cmd;
  bool ok;
  std::string text;
};

// Something for the pages, handed over from any thread.
struct Outgoing {
  enum Kind { All, Label, Channel, Reply } kind;
  std::string label;   // Label
  std::string name;    // event name, channel id or call id
  std::string payload; // JSON text
  uint64_t window = 0, page = 0;  // Channel, Reply: the page (Window::page) it is for
  std::unique_ptr<ReplyNote> note = nullptr;  // Reply, when there is an observer
  bool ok = true;                             // Reply
  command::Charge charge = nullptr;           // of a stream's budget, or of the replies'
};

class PageDelivery {
 public:
  using Windows = std::map<uint64_t, std::unique_ptr<Window>>;
  using LineOf = std::function<PageLine*(const Window& window)>;

  // Over the shell's windows, the lines of their pages and its observer (all read on the main
  // thread only);
  // `alive` is cleared when the shell goes, so that work due later finds it gone.
  PageDelivery(const Windows& windows, LineOf line_of, ShellObserver* const& observer, uint64_t max_text,
               std::shared_ptr<bool> alive);
  PageDelivery(const PageDelivery&) = delete;
  PageDelivery& operator=(const PageDelivery&) = delete;

  // Queues something for the pages (any thread); the main loop takes it in soon.
  void enqueue(Outgoing o);

  // Main thread only from here on.
  // Takes in what is queued and hands every page what it can take now.
  void drain();
  // A reply settled on the main thread.
  void reply_now(uint64_t window, uint64_t page, const std::string& call, bool ok, std::string payload,
                 const ReplyNote* note, command::Charge charge);
  // The page's delivery starts afresh: a new page, or none at all.
  void reset(uint64_t window_id);
  // The window is gone.
  void forget(uint64_t window_id);

  // WebKit's web process has been seen to hang in a reload, never to finish it (its module
  // loader spinning), when a reply reached a page that awaited it at the top of a module while
  // the page was being left, during the load or after the new page had committed. So while a
  // load that would replace a window's page is under way (Window::leaving) nothing is delivered
  // into the page; once it has ended without replacing the page, what waited goes to the page that
  // stayed, and once another page is shown, the new page gets its own and what was for the old one
  // is not delivered.
  // A reply through WebKit's transport to a call of the page `page` of the window: `settle(true)`
  // answers it, now or once the page is no longer being left; a reply to a page that has gone is
  // never answered: `settle(false)` says so (it may free what it holds) and `release` lets go of
  // the reply once the window has gone.
  void answer(uint64_t window_id, uint64_t page, std::function<void(bool)> settle, std::function<void()> release);
  // The window's page is no longer being left: what waited goes.
  void left(uint64_t window_id);
  ~PageDelivery();

  // What the replies for the pages may hold while they wait (about; see page_replies.hpp).
  static constexpr size_t kReplyBudget = 64u << 20;
  const std::shared_ptr<command::OutputBudget>& reply_budget() const { return reply_budget_; }
  uint64_t max_text() const { return max_text_; }
  const std::shared_ptr<bool>& alive() const { return alive_; }
  ShellObserver* observer() const { return observer_; }

  uint64_t batches() const { return batches_.load(); }
  uint64_t messages() const { return messages_.load(); }
  // Buffers of batches handed to pages that have not been released yet.
  static int64_t buffers_held();

 private:
  // What each page (by window id) is still to receive. Through WebKit's transport a page gets at
  // most one batch per main-loop turn and has at most kMaxInFlight in hand: while it works on
  // those, what arrives meanwhile waits as single messages and goes into the next batch, so a
  // busy page gets fewer and larger batches, and only the batches in hand take batch-sized
  // buffers. On a page's line, batches go out as long as the line has room. Payloads are never
  // escaped or parsed as script on the way. A message of a stream with a budget keeps its charge
  // until it is taken out of here (into a batch, or dropped): what a page does not take holds
  // back its producers, and what waits here stays bounded.
  struct Message {
    char kind;  // 'e' an event (name: the event), 'c' a channel message (name: the page's channel
                // id), 'v' or 'x' a reply (name: the call's id on the page's line; payload: the
                // value's JSON, or the error as a JSON string)
    std::string name;
    std::string payload;
    command::Charge charge;  // shared by the copies of one event for several pages
  };
  struct Delivery {
    std::deque<Message> replies;  // they go first
    std::deque<Message> waiting;  // events and channel messages, in order
    size_t waiting_bytes = 0;     // of both
    bool empty() const { return replies.empty() && waiting.empty(); }
    int in_flight = 0;    // batches handed to the page and not yet finished
    uint64_t ticket = 0;  // tells a finished call of an earlier page apart
  };
  struct Evaluated;

  void add_drain_source();
  void deliver(Window& w, Delivery& d);
  void deliver_on_line(PageLine& l, Delivery& d, const std::string& key);
  template <class Take>
  void take_batch(Delivery& d, Take&& take);
  void append(Delivery& d, char kind, std::string_view name, std::string payload, command::Charge charge = nullptr);
  static void make_valid_text(std::string& t);
  static void on_evaluated(GObject* src, GAsyncResult* res, gpointer p);

  const Windows& windows_;
  LineOf line_of_;
  ShellObserver* const& observer_;
  const uint64_t max_text_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<command::OutputBudget> reply_budget_ = command::OutputBudget::make(kReplyBudget);

  // Events, channel messages and replies from any thread, waiting for the main loop.
  std::mutex qm_;
  std::deque<Outgoing> queue_;
  bool drain_scheduled_ = false;
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> messages_{0};
  std::atomic<int> batches_in_hand_{0};  // every page's batches handed over and not yet finished
  std::map<uint64_t, Delivery> deliveries_;
  // Replies through WebKit's transport, by window: those waiting until its page is no longer
  // being left, and those to pages that have gone, let go of with the window.
  struct WebKitReply {
    uint64_t page;
    std::function<void(bool)> settle;
    std::function<void()> release;
  };
  std::map<uint64_t, std::vector<WebKitReply>> waiting_replies_, gone_replies_;

  // Who takes an event being drained (kept to spare an allocation per event).
  struct Use {
    uint64_t window;
    uint64_t listener_id;
    const PageListener* listener;  // null: the page's own subscription
  };
  std::vector<Use> uses_;
};

}  // namespace vemro::shell
