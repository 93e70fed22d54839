#include "shell/page_delivery.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/ascii.hpp"

namespace vemro::shell {

namespace {

constexpr size_t kBatchLimit = 1 << 20;  // text bytes per batch, about
// Batches a page may have in hand at once: while it works on one, the next is on its way.
constexpr int kMaxInFlight = 2;
// How long messages for a busy page are gathered before the main loop takes them in.
constexpr guint kGatherMillis = 2;
// What a line may hold unsent before the page's next batch waits for it to drain.
constexpr size_t kLineRoom = 2u << 20;

// Buffers for batches written out as call arguments, kept with their room so that a busy page
// does not cost an allocation (and the first touch of a megabyte of fresh pages) per batch.
// Taken on the main thread; given back from whichever thread releases the call's arguments.
// Never destroyed.
class TextPool {
 public:
  static TextPool& get() {
    static TextPool* p = new TextPool;
    return *p;
  }
  std::string* take(size_t room) {
    std::string* t = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
      }
    }
    if (!t) t = new std::string;
    held_.fetch_add(1);
    t->clear();
    t->reserve(room);
    return t;
  }
  void give(std::string* t) {
    held_.fetch_sub(1);
    std::lock_guard<std::mutex> g(m_);
    if (free_.size() < kKept && t->capacity() <= kLargest) {
      free_.push_back(t);
      return;
    }
    delete t;
  }

  int64_t held() const { return held_.load(); }

 private:
  static constexpr size_t kKept = 4;
  static constexpr size_t kLargest = 4 << 20;
  std::atomic<int64_t> held_{0};
  std::mutex m_;
  std::vector<std::string*> free_;
};

// The script that hands a batch to the page's bridge; the batch travels as its arguments.
// The batch is addressed to the page's key ("k"): a page that is not (or no longer) that page
// drops it.
constexpr const char* kDeliverBody = "const I = window.__VEMRO_IPC__; if (I) I.__b(x, t, undefined, k);";

}  // namespace

PageDelivery::PageDelivery(const Windows& windows, LineOf line_of, ShellObserver* const& observer, uint64_t max_text,
                           std::shared_ptr<bool> alive)
    : windows_(windows), line_of_(std::move(line_of)), observer_(observer), max_text_(max_text), alive_(std::move(alive)) {}

int64_t PageDelivery::buffers_held() { return TextPool::get().held(); }

void PageDelivery::reply_now(uint64_t window, uint64_t page, const std::string& call, bool ok,
                             std::string payload, const ReplyNote* note, command::Charge charge) {
  drain();
  if (observer_ && note) observer_->replied(note->cmd, note->ok, note->text);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second->page != page) return;
  Delivery& d = deliveries_[window];
  append(d, ok ? 'v' : 'x', call, std::move(payload), std::move(charge));
  deliver(*it->second, d);
}

// Sends the page what waits for it on its line, in batches addressed to its key, as long as the
// line has room.
void PageDelivery::deliver_on_line(PageLine& l, Delivery& d, const std::string& key) {
  while (!d.empty() && l.open() && l.pending() < kLineRoom) {
    l.begin_batch(key);
    take_batch(d, [&](Message&& m) { l.add(m.kind, m.name, std::move(m.payload), std::move(m.charge)); });
    l.end_batch();
  }
}

// Takes the page's next batch (about kBatchLimit bytes of waiting messages: the replies first,
// then the others in order), each message made valid text, and hands the messages to `take` one
// by one.
template <class Take>
void PageDelivery::take_batch(Delivery& d, Take&& take) {
  size_t size = 0;
  while (!d.empty() && size < kBatchLimit) {
    std::deque<Message>& from = d.replies.empty() ? d.waiting : d.replies;
    Message& m = from.front();
    size += m.name.size() + m.payload.size();  // as append counted it
    make_valid_text(m.name);
    make_valid_text(m.payload);
    take(std::move(m));
    from.pop_front();
  }
  d.waiting_bytes -= size;
  batches_.fetch_add(1);
}

void PageDelivery::add_drain_source() {
  // A drain still due when the shell goes (a timed one outlives the shell's last turns of the
  // loop) finds it gone.
  struct Due {
    std::shared_ptr<bool> alive;
    PageDelivery* self;
  };
  auto run = [](gpointer p) -> gboolean {
    auto* due = static_cast<Due*>(p);
    if (!*due->alive) return G_SOURCE_REMOVE;
    {
      std::lock_guard<std::mutex> g(due->self->qm_);
      due->self->drain_scheduled_ = false;
    }
    due->self->drain();
    return G_SOURCE_REMOVE;
  };
  auto done = [](gpointer p) { delete static_cast<Due*>(p); };
  // While a page works on a batch, what arrives is only gathered for its next one (which goes
  // out when that one ends): the main loop is woken for it every few milliseconds instead of
  // for every message.
  if (batches_in_hand_.load(std::memory_order_relaxed) > 0)
    g_timeout_add_full(G_PRIORITY_DEFAULT, kGatherMillis, run, new Due{alive_, this}, done);
  else
    g_idle_add_full(G_PRIORITY_DEFAULT, run, new Due{alive_, this}, done);
}

// At most one drain is due at a time: `drain_scheduled_` stays set from the moment one is
// asked for until it runs, so a message that arrives meanwhile costs one lock and nothing of
// the main loop's. Drains that a finished batch runs leave the due one alone.
void PageDelivery::enqueue(Outgoing o) {
  bool ask;
  {
    std::lock_guard<std::mutex> g(qm_);
    queue_.push_back(std::move(o));
    ask = !std::exchange(drain_scheduled_, true);
  }
  if (ask) add_drain_source();
}

void PageDelivery::reset(uint64_t window_id) {
  Delivery& d = deliveries_[window_id];
  batches_in_hand_ -= d.in_flight;
  d.replies.clear();
  d.waiting.clear();
  d.waiting_bytes = 0;
  d.in_flight = 0;
  ++d.ticket;
}

void PageDelivery::forget(uint64_t window_id) {
  for (auto* held : {&waiting_replies_, &gone_replies_}) {
    auto it = held->find(window_id);
    if (it == held->end()) continue;
    auto replies = std::move(it->second);
    held->erase(it);
    for (auto& r : replies) r.release();
  }
  reset(window_id);
  deliveries_.erase(window_id);
}

PageDelivery::~PageDelivery() {
  for (auto* held : {&waiting_replies_, &gone_replies_})
    for (auto& [id, replies] : *held)
      for (auto& r : replies) r.release();
}

void PageDelivery::answer(uint64_t window_id, uint64_t page, std::function<void(bool)> settle,
                          std::function<void()> release) {
  auto it = windows_.find(window_id);
  if (it == windows_.end()) {
    settle(true);  // the window is gone: WebKit drops the answer with the page
    return;
  }
  WebKitReply r{page, std::move(settle), std::move(release)};
  if (it->second->page == page && it->second->leaving) {
    waiting_replies_[window_id].push_back(std::move(r));
  } else if (it->second->page != page) {
    r.settle(false);
    gone_replies_[window_id].push_back(std::move(r));
  } else {
    r.settle(true);
  }
}

void PageDelivery::left(uint64_t window_id) {
  auto it = waiting_replies_.find(window_id);
  if (it != waiting_replies_.end()) {
    auto replies = std::move(it->second);
    waiting_replies_.erase(it);
    for (auto& r : replies) answer(window_id, r.page, std::move(r.settle), std::move(r.release));
  }
  drain();
}

struct PageDelivery::Evaluated {
  std::shared_ptr<bool> alive;
  PageDelivery* self;
  uint64_t window;
  uint64_t ticket;
};

void PageDelivery::on_evaluated(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Evaluated> e(static_cast<Evaluated*>(p));
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error))
    g_object_unref(v);
  if (error) g_error_free(error);
  if (!*e->alive) return;
  auto it = e->self->deliveries_.find(e->window);
  if (it == e->self->deliveries_.end() || it->second.ticket != e->ticket) return;
  --it->second.in_flight;
  --e->self->batches_in_hand_;
  e->self->drain();
}

// Hands the page its next batch: on its line when it has one, else through WebKit's transport
// unless it has kMaxInFlight in hand. There the batch travels as the call's arguments: "x" the
// kinds of its messages, one letter each ("e" an event, "c" a channel message, "v" or "x" a
// reply to a call made on a line that has ended since),
// and "t" an object whose entries "0", "1", ... are the names and payloads in turn.
// Each text arrives in the page as a string of its own: one string of the whole batch, cut
// apart there, would be copied several times over into fresh memory on its way.
void PageDelivery::deliver(Window& w, Delivery& d) {
  // Nothing goes while the page is being left, nor before its key is known.
  if (w.leaving || w.page_key.empty()) return;
  if (PageLine* l = line_of_(w)) {
    // Batches still on their way through WebKit go first.
    if (d.in_flight == 0) deliver_on_line(*l, d, w.page_key);
    return;
  }
  // A page with nothing in hand gets what there is at once; a busy one gets its next batch
  // once that is full (or when it is done), since every call costs the page about as much as
  // a few hundred kilobytes of payloads do.
  // A reply does not wait for a batch to fill.
  if (d.empty() || d.in_flight >= kMaxInFlight || (d.in_flight > 0 && d.waiting_bytes < kBatchLimit && d.replies.empty()))
    return;
  std::vector<Message> taken;  // their texts are referred to until the arguments are written out
  std::string kinds;
  take_batch(d, [&](Message&& m) {
    kinds += m.kind;
    taken.push_back(std::move(m));
  });
  ++d.in_flight;
  ++batches_in_hand_;
  auto text = [](const std::string& t) {
    return g_variant_new_from_data(G_VARIANT_TYPE_STRING, t.c_str(), t.size() + 1, TRUE, nullptr, nullptr);
  };
  GVariantBuilder texts;
  g_variant_builder_init(&texts, G_VARIANT_TYPE("a{sv}"));
  size_t n = 0;
  for (const Message& m : taken) {
    g_variant_builder_add(&texts, "{sv}", std::to_string(n++).c_str(), text(m.name));
    g_variant_builder_add(&texts, "{sv}", std::to_string(n++).c_str(), text(m.payload));
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "x", g_variant_new_string(kinds.c_str()));
  g_variant_builder_add(&args, "{sv}", "k", g_variant_new_string(w.page_key.c_str()));
  g_variant_builder_add(&args, "{sv}", "t", g_variant_builder_end(&texts));
  // The call reads its arguments in their serialised form; left as a tree, they would be
  // serialised into a fresh allocation for every batch, so they are written into a kept buffer.
  GVariant* tree = g_variant_ref_sink(g_variant_builder_end(&args));
  const size_t wire_size = g_variant_get_size(tree);
  std::string* wire = TextPool::get().take(wire_size);
  wire->resize(wire_size);
  g_variant_store(tree, wire->data());
  g_variant_unref(tree);
  // The call does not take a floating reference for itself: the arguments are ours to release
  // once it has read them (before it returns), or every batch would stay in memory.
  GVariant* arguments = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE("a{sv}"), wire->data(), wire_size, TRUE,
                              [](gpointer p) { TextPool::get().give(static_cast<std::string*>(p)); }, wire));
  webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, arguments, nullptr, nullptr, nullptr,
                                                 on_evaluated, new Evaluated{alive_, this, w.id, d.ticket});
  g_variant_unref(arguments);
}

// Invalid UTF-8 becomes U+FFFD as JSON text would carry it; a NUL becomes another control
// character, which keeps a text that was not JSON from becoming JSON.
void PageDelivery::make_valid_text(std::string& t) {
  if ((!ascii_only(t) && !text::is_valid_utf8(t)) || t.find('\0') != std::string::npos) {
    t = text::lossy_utf8(t);
    std::replace(t.begin(), t.end(), '\0', '\x01');
  }
}

// Adds one message to the page's waiting list.
void PageDelivery::append(Delivery& d, char kind, std::string_view name, std::string payload,
                          command::Charge charge) {
  // A page's channel id with a NUL in it cannot travel as text; the bridge never makes one.
  if (name.find('\0') != std::string_view::npos) return;
  // Nor can a message longer than the page takes (a reply that long has failed already).
  if (name.size() > line::kMaxName || payload.size() > max_text_) {
    log::warn("[Vemro] Dropped {} of {} bytes for a page: a page takes at most {}",
              kind == 'e' ? "an event" : kind == 'c' ? "a channel message" : "a reply", payload.size(), max_text_);
    return;
  }
  messages_.fetch_add(1);
  d.waiting_bytes += name.size() + payload.size();
  const bool reply = kind == 'v' || kind == 'x';
  (reply ? d.replies : d.waiting).push_back(Message{kind, std::string(name), std::move(payload), std::move(charge)});
}

void PageDelivery::drain() {
  std::deque<Outgoing> items;
  {
    std::lock_guard<std::mutex> g(qm_);
    items.swap(queue_);
  }
  // Events and channel messages go only to pages that have shown they are ours (see
  // Window::page_own): the window's address may name a load that never replaces the page.
  for (auto& o : items) {
    if (o.kind == Outgoing::Reply) {
      if (observer_ && o.note) observer_->replied(o.note->cmd, o.note->ok, o.note->text);
      o.note.reset();  // a long reply's text is not kept twice
      auto it = windows_.find(o.window);
      if (it == windows_.end() || it->second->page != o.page) continue;
      append(deliveries_[o.window], o.ok ? 'v' : 'x', o.name, std::move(o.payload), std::move(o.charge));
      continue;
    }
    if (o.kind == Outgoing::Channel) {
      auto it = windows_.find(o.window);
      if (it == windows_.end() || !it->second->page_own || it->second->page != o.page) continue;
      append(deliveries_[o.window], 'c', o.name, std::move(o.payload), std::move(o.charge));
      continue;
    }
    // Every page's own subscription and plug-in listener that takes the event, in order. The
    // payload is copied for every use but the last, which takes it when it is a subscription.
    uses_.clear();
    for (auto& [id, w] : windows_) {
      if (!w->page_own || (o.kind == Outgoing::Label && w->label != o.label)) continue;
      if (w->subscriptions.count(o.name)) uses_.push_back({id, 0, nullptr});
      for (const auto& [lid, l] : w->listeners)
        if (l.event == o.name) uses_.push_back({id, lid, &l});
    }
    for (size_t i = 0; i < uses_.size(); ++i) {
      const Use& u = uses_[i];
      if (!u.listener) {
        append(deliveries_[u.window], 'e', o.name, i + 1 == uses_.size() ? std::move(o.payload) : o.payload,
               o.charge);
        continue;
      }
      std::string message = "{\"event\":";
      append_json_string(message, o.name);
      message += ",\"id\":" + std::to_string(u.listener_id) + ",\"payload\":" + o.payload + "}";
      append(deliveries_[u.window], 'c', u.listener->channel_id, std::move(message), o.charge);
    }
  }
  for (auto& [id, d] : deliveries_) {
    auto it = windows_.find(id);
    if (it != windows_.end()) deliver(*it->second, d);
  }
}

}  // namespace vemro::shell
