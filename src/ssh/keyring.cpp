// The key-encryption key in the desktop keyring (Secret Service, through libsecret).
//
// A session bus or keyring may accept a call and never answer it (a hung keyring daemon, a bus
// that stays silent, an unlock prompt nobody answers). So the keyring is called only through
// libsecret's asynchronous functions, by one thread of the process that runs a main context of
// its own for good, one call at a time. A caller hands its call over and waits for the answer
// up to its deadline, holding no lock meanwhile; at the deadline the keyring's thread cancels
// the call and the caller is told the keyring did not answer. One call at a time also makes
// "look up, and store when there is none" a single step, so two first stores of the process
// cannot each store a key and lose the other's.
//
// A late answer goes nowhere: the caller has already been answered. A store cancelled late may
// still have reached the keyring; its key is then found by the next look-up and used from then
// on, and no file was sealed with it.
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "ssh/key_store.hpp"

namespace vemro::ssh {

namespace {

constexpr const char* kSecretAttr = "purpose";
constexpr const char* kSecretPurpose = "ssh-key-store";

const SecretSchema* kek_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.vemro.workbench.KeyEncryptionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kSecretAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SecretSchemaAttributeType(0)};
    return s;
  }();
  return &schema;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string no_answer_text(std::chrono::milliseconds timeout) {
  return "the Secret Service did not answer within " + duration_text(timeout);
}

// One call of the keyring, shared by its caller and the keyring's thread.
struct KeyringCall {
  enum Kind { Find, Create } kind = Find;
  SecretBytes key;  // Create: what to keep when the keyring holds no key yet
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point deadline;
  GCancellable* cancellable = g_cancellable_new();

  std::mutex m;
  std::condition_variable cv;
  bool done = false;       // `outcome` is set
  bool abandoned = false;  // the caller has stopped waiting
  KekResult<std::optional<SecretBytes>> outcome = std::optional<SecretBytes>();

  ~KeyringCall() { g_object_unref(cancellable); }
};

class KeyringThread {
 public:
  // The process's one keyring thread, started on first use; it lives as long as the process.
  static KeyringThread& get() {
    static KeyringThread* t = new KeyringThread();  // never destroyed: its thread never ends
    return *t;
  }

  // Queues the call; the keyring's thread makes it when the calls before it are done.
  void submit(std::shared_ptr<KeyringCall> c) {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.push_back(std::move(c));
    }
    GSource* s = g_idle_source_new();
    g_source_set_callback(s, &KeyringThread::pump_cb, this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
  }

 private:
  KeyringThread() : ctx_(g_main_context_new()) {
    std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  static gboolean pump_cb(gpointer self) {
    static_cast<KeyringThread*>(self)->pump();
    return G_SOURCE_REMOVE;
  }

  // Starts the next call whose caller still waits, unless one is under way.
  void pump() {
    while (!current_) {
      std::shared_ptr<KeyringCall> c;
      {
        std::lock_guard<std::mutex> g(m_);
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard<std::mutex> g(c->m);
        if (c->abandoned || std::chrono::steady_clock::now() >= c->deadline) continue;
      }
      start(std::move(c));
    }
  }

  void start(std::shared_ptr<KeyringCall> c) {
    current_ = std::move(c);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(current_->deadline - std::chrono::steady_clock::now());
    timer_ = g_timeout_source_new(guint(std::max<int64_t>(left.count(), 1)));
    g_source_set_callback(timer_, &KeyringThread::deadline_cb, this, nullptr);
    g_source_attach(timer_, ctx_);
    secret_password_lookup(kek_schema(), current_->cancellable, &KeyringThread::looked_up_cb, this, kSecretAttr,
                           kSecretPurpose, nullptr);
  }

  static gboolean deadline_cb(gpointer self) {
    auto* t = static_cast<KeyringThread*>(self);
    // The call ends through its own callback, with the cancellation's error.
    if (t->current_) g_cancellable_cancel(t->current_->cancellable);
    return G_SOURCE_REMOVE;
  }

  KekFailure failure(GError* err, std::string_view fallback) const {
    KekFailure f;
    if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      f.message = no_answer_text(current_->timeout);
      f.no_answer = true;
    } else {
      f.message = err && err->message ? err->message : std::string(fallback);
    }
    if (err) g_error_free(err);
    return f;
  }

  static void looked_up_cb(GObject*, GAsyncResult* res, gpointer self) {
    auto* t = static_cast<KeyringThread*>(self);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_nonpageable_finish(res, &err);
    if (err) {
      if (pw) secret_password_free(pw);
      return t->finish(Err(t->failure(err, "keyring lookup failed")));
    }
    if (pw) {
      auto bytes = b64::decode(pw);
      secret_password_free(pw);
      if (!bytes.ok() || bytes->size() != kKekBytes) {
        if (bytes.ok()) wipe_string(bytes.value());
        return t->finish(Err(KekFailure{"the keyring's key-encryption key is damaged", false}));
      }
      SecretBytes key(bytes->data(), bytes->size());
      wipe_string(bytes.value());
      return t->finish(std::optional<SecretBytes>(std::move(key)));
    }
    if (t->current_->kind == KeyringCall::Find) return t->finish(std::optional<SecretBytes>());
    std::string text = b64::encode(t->current_->key.view());
    secret_password_store(kek_schema(), SECRET_COLLECTION_DEFAULT, "Vemro SSH key store", text.c_str(),
                          t->current_->cancellable, &KeyringThread::stored_cb, t, kSecretAttr, kSecretPurpose,
                          nullptr);
    wipe_string(text);  // libsecret keeps a copy of its own
  }

  static void stored_cb(GObject*, GAsyncResult* res, gpointer self) {
    auto* t = static_cast<KeyringThread*>(self);
    GError* err = nullptr;
    gboolean ok = secret_password_store_finish(res, &err);
    if (!ok || err) return t->finish(Err(t->failure(err, "keyring store failed")));
    t->finish(std::optional<SecretBytes>(t->current_->key));
  }

  void finish(KekResult<std::optional<SecretBytes>> outcome) {
    auto c = std::move(current_);
    current_.reset();
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
    {
      std::lock_guard<std::mutex> g(c->m);
      c->outcome = std::move(outcome);
      c->done = true;
    }
    c->cv.notify_all();
    pump();
  }

  GMainContext* ctx_;
  std::mutex m_;
  std::deque<std::shared_ptr<KeyringCall>> queue_;  // guarded by m_
  // The keyring thread's own.
  std::shared_ptr<KeyringCall> current_;
  GSource* timer_ = nullptr;
};

class KeyringKekProvider : public KekProvider {
 public:
  explicit KeyringKekProvider(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::string_view name() const override { return "keyring"; }

  KekResult<std::optional<SecretBytes>> find() override { return call(KeyringCall::Find, {}); }

  KekResult<SecretBytes> create(const SecretBytes& key) override {
    auto r = call(KeyringCall::Create, key);
    if (!r.ok()) return Err(std::move(r).error());
    if (!r.value()) return Err(KekFailure{"keyring store failed", false});
    return std::move(*r.value());
  }

 private:
  KekResult<std::optional<SecretBytes>> call(KeyringCall::Kind kind, const SecretBytes& key) {
    auto c = std::make_shared<KeyringCall>();
    c->kind = kind;
    c->key = key;
    c->timeout = timeout_;
    c->deadline = std::chrono::steady_clock::now() + timeout_;
    try {
      KeyringThread::get().submit(c);
    } catch (const std::system_error& e) {
      return Err(KekFailure{std::string("could not start the keyring's thread: ") + e.what(), false});
    }
    std::unique_lock<std::mutex> l(c->m);
    if (!c->cv.wait_until(l, c->deadline, [&] { return c->done; })) {
      c->abandoned = true;
      return Err(KekFailure{no_answer_text(timeout_), true});
    }
    return std::move(c->outcome);
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<KekProvider> keyring_kek_provider(std::chrono::milliseconds timeout) {
  if (timeout == kKeyringTimeout) {
    // Never destroyed: a key command's thread may still use it while the process exits.
    static auto* p = new std::shared_ptr<KekProvider>(std::make_shared<KeyringKekProvider>(kKeyringTimeout));
    return *p;
  }
  return std::make_shared<KeyringKekProvider>(timeout);
}

}  // namespace vemro::ssh
