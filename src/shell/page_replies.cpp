#include "shell/page_replies.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/json.hpp"

namespace vemro::shell {

namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// What the page's bridge receives for a call settled through WebKit's transport.
constexpr std::string_view kResolved = "{\"ok\":true,\"value\":";
constexpr std::string_view kRejected = "{\"ok\":false,\"error\":";

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string reply_envelope(bool ok, const std::string& text) {
  std::string out;
  if (!ok) {
    out = kRejected;
    append_json_string(out, text);
    out += '}';
    return out;
  }
  // Written into one allocation of its size: a reply may be hundreds of megabytes long.
  out.reserve(kResolved.size() + text.size() + 1);
  out += kResolved;
  out += text;
  out += '}';
  return out;
}

// How long the envelope of a reply will be.
size_t reply_envelope_size(bool ok, const std::string& text) {
  if (ok) return kResolved.size() + text.size() + 1;
  return kRejected.size() + json_string(text).size() + 1;
}

// Runs `fn` on the main loop unless the shell has gone by then.
void on_main_loop(std::shared_ptr<bool> alive, std::function<void()> fn) {
  struct Job {
    std::shared_ptr<bool> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        if (*job->alive) job->fn();
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(alive), std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

// Settles a page call exactly once, from any thread; a resolver dropped without an answer
// rejects the call.
class ReplyResolver : public command::Resolver, public std::enable_shared_from_this<ReplyResolver> {
 public:
  ReplyResolver(PageDelivery& delivery, std::string cmd)
      : cmd_(std::move(cmd)),
        max_text_(delivery.max_text()),
        budget_(delivery.reply_budget()),
        alive_(delivery.alive()) {}
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string error) override { settle(false, std::move(error)); }

  // The reply waits for room in the replies' budget, which holds `bytes` for it from then until
  // it is settled. `produce` runs at once, on this thread, when there is room now; otherwise on
  // the main loop once there is.
  void when_room(uint64_t bytes, std::function<void()> produce) override {
    const auto caller = std::this_thread::get_id();
    auto asking = std::make_shared<std::atomic<bool>>(true);
    budget_->admit(static_cast<size_t>(bytes), [self = shared_from_this(), caller, asking,
                                                produce = std::move(produce)](command::Charge room) mutable {
      {
        std::lock_guard<std::mutex> g(self->m_);
        self->room_ = std::move(room);
      }
      if (*asking && std::this_thread::get_id() == caller) return produce();
      on_main_loop(self->alive_, std::move(produce));
    });
    *asking = false;
  }

 protected:
  // Called by the destructors of the final classes, which `settled` needs.
  void settle_unanswered() { settle(false, "command " + cmd_ + " ended without an answer"); }
  // The reply with the charge that holds its room until it has left for the page.
  virtual void settled(bool ok, std::string text, command::Charge charge) = 0;
  // The start of a reply's text, for an observer.
  static std::string observed(const std::string& text) { return text.substr(0, kObservedReplyText); }
  const std::string cmd_;

 private:
  void settle(bool ok, std::string text) {
    if (done_.exchange(true)) return;
    // A reply longer than a page can take fails its call, and only that call.
    bool may_be_long = (ok ? text.size() : text.size() * 6) + 64 > max_text_;
    if (may_be_long && reply_envelope_size(ok, text) > max_text_) {
      std::string why = ok ? "the reply" : "the error";
      why += " of command ";
      why += cmd_;
      why += " is too large for the page: " + std::to_string(text.size()) + " bytes (a page takes at most " +
             std::to_string(max_text_) + ")";
      text = std::move(why);
      ok = false;
    }
    command::Charge charge = budget_->charge(text.size());
    {
      // The reply's own charge takes the place of the room held for it.
      std::lock_guard<std::mutex> g(m_);
      room_.reset();
    }
    settled(ok, std::move(text), std::move(charge));
  }

  const uint64_t max_text_;
  const std::shared_ptr<command::OutputBudget> budget_;
  const std::shared_ptr<bool> alive_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  command::Charge room_;  // held for a reply being made
};

// One reply settled through WebKit's transport, carried to the main thread.
struct ReplyJob {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  bool ok;
  std::string text;
  std::string cmd;
  ShellObserver* observer;
  command::Charge charge;
  PageDelivery* delivery;
  std::shared_ptr<bool> alive;  // the delivery's
  uint64_t window, page;  // of the page that made the call
};

void deliver_reply(ReplyJob* job) {
  std::string envelope = reply_envelope(job->ok, job->text);
  // The envelope goes back as text, which the page's bridge parses (a reply that is not JSON is
  // rejected there): no object of it is built in this process's script engine.
  GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
  JSCValue* v = jsc_value_new_string_from_bytes(job->ctx, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(job->reply, v);
  if (job->observer) job->observer->replied(job->cmd, job->ok, job->text.substr(0, kObservedReplyText));
  g_object_unref(v);
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->ctx);
  delete job;
}

// Lets go of a reply without answering it.
void drop_reply(ReplyJob* job) {
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->ctx);
  delete job;
}

// Gives WebKit the reply when the page that made the call is there to take it (see
// PageDelivery::answer).
void answer(ReplyJob* job) {
  if (!*job->alive) return deliver_reply(job);
  job->delivery->answer(job->window, job->page, [job](bool give) {
    if (give) return deliver_reply(job);
    // Its text is not kept while the reply waits to be let go.
    std::string().swap(job->text);
    job->charge = nullptr;
  }, [job] { drop_reply(job); });
}

// A call that came through WebKit's transport: the reply goes back the same way; the WebKit
// objects are touched only on the main thread. The reply reuses the context of the received value.
class WebKitResolver final : public ReplyResolver {
 public:
  WebKitResolver(PageDelivery& delivery, const Window& w, uint64_t page, WebKitScriptMessageReply* reply,
                 JSCContext* ctx, std::string cmd)
      : ReplyResolver(delivery, std::move(cmd)),
        reply_(webkit_script_message_reply_ref(reply)),
        ctx_(static_cast<JSCContext*>(g_object_ref(ctx))),
        observer_(delivery.observer()),
        delivery_(delivery),
        alive_(delivery.alive()),
        window_(w.id),
        page_(page) {}
  ~WebKitResolver() override { settle_unanswered(); }

 private:
  void settled(bool ok, std::string text, command::Charge charge) override {
    auto* job = new ReplyJob{reply_, ctx_, ok, std::move(text), cmd_, observer_, std::move(charge),
                             &delivery_, alive_, window_, page_};
    reply_ = nullptr;
    ctx_ = nullptr;
    if (on_main_thread()) {
      answer(job);
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          answer(static_cast<ReplyJob*>(p));
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  ShellObserver* observer_;
  PageDelivery& delivery_;
  std::shared_ptr<bool> alive_;
  uint64_t window_, page_;
};

// A call that came on a page's line: the reply goes on the line, as its value's JSON ('v') or its
// error as a JSON string ('x'). A value (which may be hundreds of megabytes long) travels as the
// command gave it, not copied into an envelope; an observer gets the start of it.
class LineResolver final : public ReplyResolver {
 public:
  LineResolver(PageDelivery& delivery, const Window& w, uint64_t page, std::string call, std::string cmd)
      : ReplyResolver(delivery, std::move(cmd)),
        delivery_(delivery),
        alive_(delivery.alive()),
        window_(w.id),
        page_(page),
        observed_(delivery.observer() != nullptr),
        call_(std::move(call)) {}
  ~LineResolver() override { settle_unanswered(); }

 private:
  void settled(bool ok, std::string text, command::Charge charge) override {
    std::unique_ptr<ReplyNote> note;
    if (observed_) note = std::make_unique<ReplyNote>(ReplyNote{cmd_, ok, observed(text)});
    std::string payload = ok ? std::move(text) : json_string(text);
    if (on_main_thread()) {
      if (*alive_) delivery_.reply_now(window_, page_, call_, ok, std::move(payload), note.get(), std::move(charge));
      return;
    }
    Outgoing o{Outgoing::Reply, "", call_, std::move(payload), window_, page_, std::move(note), ok};
    o.charge = std::move(charge);
    delivery_.enqueue(std::move(o));
  }

  PageDelivery& delivery_;
  std::shared_ptr<bool> alive_;
  uint64_t window_, page_;
  bool observed_;
  std::string call_;
};

}  // namespace

std::shared_ptr<command::Resolver> line_resolver(PageDelivery& delivery, const Window& w, uint64_t page,
                                                 std::string call, std::string cmd) {
  return std::make_shared<LineResolver>(delivery, w, page, std::move(call), std::move(cmd));
}

std::shared_ptr<command::Resolver> webkit_resolver(PageDelivery& delivery, const Window& w, uint64_t page,
                                                   WebKitScriptMessageReply* reply, JSCContext* ctx, std::string cmd) {
  return std::make_shared<WebKitResolver>(delivery, w, page, reply, ctx, std::move(cmd));
}

}  // namespace vemro::shell
