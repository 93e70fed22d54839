#include "shell/page_line.hpp"

#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include "core/log.hpp"
#include "shell/bridge_script.hpp"

namespace vemro::shell {

namespace {

// A frame larger than these ends the line: the hello is a few dozen bytes; a page's call may
// carry a large file's content, but not a gigabyte.
constexpr uint32_t kMaxHello = 1024;
constexpr uint32_t kMaxFrame = 1u << 30;

}  // namespace

PageLine::PageLine(PageLines* owner, GSocketConnection* connection)
    : owner_(owner),
      connection_(G_SOCKET_CONNECTION(g_object_ref(connection))),
      socket_(g_socket_connection_get_socket(connection), kMaxHello,
              {[this](char type, std::string_view body) { return on_frame(type, body); },
               [this] {
                 if (owner_->handlers_.writable) owner_->handlers_.writable(*this);
               },
               [this] { owner_->end(this); }}) {}

PageLine::~PageLine() {
  socket_.close();
  g_object_unref(connection_);
}

void PageLine::begin_batch() {
  std::string& out = socket_.out();
  batch_head_ = out.size();
  out.append(9, '\0');
  out[batch_head_ + 4] = 'B';
  batch_count_ = 0;
}

void PageLine::add(char kind, std::string_view name, std::string_view text) {
  std::string& out = socket_.out();
  out.push_back(kind);
  line::put_u32(out, static_cast<uint32_t>(name.size()));
  out.append(name);
  line::put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  ++batch_count_;
}

void PageLine::end_batch() {
  std::string& out = socket_.out();
  line::set_u32(out, batch_head_, static_cast<uint32_t>(out.size() - batch_head_ - 4));
  line::set_u32(out, batch_head_ + 5, batch_count_);
  socket_.flush();
}

bool PageLine::on_frame(char type, std::string_view body) {
  const std::string& secret = owner_->secret_;
  if (page_ == 0) {
    // The first frame must be the hello, with the secret and a page.
    if (type != 'H' || body.size() != secret.size() + 8 || !tokens_equal(body.substr(0, secret.size()), secret))
      return false;
    page_ = line::get_u64(body.data() + secret.size());
    if (page_ == 0 || !owner_->handlers_.hello || !owner_->handlers_.hello(*this)) return false;
    socket_.set_max_frame(kMaxFrame);
    return true;
  }
  if (type != 'M') return false;
  if (owner_->handlers_.message) owner_->handlers_.message(*this, std::string(body));
  return true;
}

PageLines::PageLines(Handlers handlers) : handlers_(std::move(handlers)) {}

PageLines::~PageLines() {
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  lines_.clear();
}

bool PageLines::start() {
  name_ = "vemro-lines-" + new_view_token();
  secret_ = new_view_token() + new_view_token();
  service_ = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new_with_type(name_.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  GError* e = nullptr;
  bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), addr, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &e);
  g_object_unref(addr);
  if (!ok) {
    log::warn("[Vemro] Cannot listen for the pages' lines: {}: pages use WebKit's transport", e->message);
    g_error_free(e);
    g_object_unref(service_);
    service_ = nullptr;
    name_.clear();
    return false;
  }
  g_signal_connect(service_, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*, gpointer p) -> gboolean {
                     static_cast<PageLines*>(p)->accept(c);
                     return TRUE;
                   }),
                   this);
  g_socket_service_start(service_);
  return true;
}

void PageLines::accept(GSocketConnection* connection) {
  // An abstract name is open to every user of the machine: only this user's processes are heard.
  GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  bool same_user = peer && g_credentials_get_unix_user(peer, nullptr) == ::getuid();
  if (peer) g_object_unref(peer);
  if (!same_user) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return;
  }
  auto line = std::unique_ptr<PageLine>(new PageLine(this, connection));
  PageLine* l = line.get();
  lines_.emplace(l, std::move(line));
}

void PageLines::end(PageLine* line) {
  auto it = lines_.find(line);
  if (it == lines_.end()) return;  // ended already
  line->socket_.close();
  if (handlers_.closed) handlers_.closed(*line);
  // The line may be in the middle of its own dispatch: it goes when that is over.
  std::unique_ptr<PageLine> owned = std::move(it->second);
  lines_.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, owned.release(),
      [](gpointer p) { delete static_cast<PageLine*>(p); });
}

}  // namespace vemro::shell
