#include "shell/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vemro::shell {

namespace {

// TOKEN is replaced by the view's token (hex digits only, so no quoting issue).
constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== 'vemro:' || location.host !== 'localhost') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vemro;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var TOKEN = '@TOKEN@';
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = 1;

  function send(msg) {
    msg.t = TOKEN;
    var text;
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    return post(text).then(function (r) {
      if (typeof r === 'string') {
        try { r = parse(r); } catch (e) { throw 'invalid reply: not JSON'; }
      }
      if (r && r.ok === true) return r.value;
      throw (r && typeof r.error === 'string') ? r.error : 'no reply';
    }, function (e) { throw String(e && e.message || e); });
  }

  function invoke(cmd, args) {
    return send({ k: 'invoke', c: String(cmd), a: args === undefined ? {} : args });
  }

  function listen(event, fn) {
    event = String(event);
    if (typeof fn !== 'function') return Promise.reject('listen: handler is not a function');
    var set = listeners.get(event);
    var first = !set;
    if (first) { set = new Set(); listeners.set(event, set); }
    set.add(fn);
    var unlisten = function () {
      var s = listeners.get(event);
      if (!s || !s.delete(fn)) return Promise.resolve();
      if (s.size === 0) { listeners.delete(event); return send({ k: 'unlisten', e: event }).then(function () {}); }
      return Promise.resolve();
    };
    if (!first) return Promise.resolve(unlisten);
    return send({ k: 'listen', e: event }).then(function () { return unlisten; }, function (e) {
      set.delete(fn);
      if (set.size === 0) listeners.delete(event);
      throw e;
    });
  }

  function openChannel(fn) {
    var id = String(nextChannel++);
    channels.set(id, fn);
    return id;
  }

  function closeChannel(id) { channels.delete(String(id)); }

  function dispatch(fn, payload) {
    try { fn(payload); } catch (e) { console.error(e); }
  }

  function emitted(event, text) {
    var set = listeners.get(event);
    if (!set) return;
    var payload;
    try { payload = parse(text); } catch (e) { console.error(e); return; }
    Array.from(set).forEach(function (fn) { dispatch(fn, { event: event, payload: payload }); });
  }

  function channelMessage(id, text) {
    var fn = channels.get(id);
    if (!fn) return;
    var payload;
    try { payload = parse(text); } catch (e) { console.error(e); return; }
    dispatch(fn, payload);
  }

  // A batch from the native side: `text` holds each message's name and payload one after the
  // other; `index` gives, per message, its kind ("e" event, "c" channel message) and the two
  // lengths: "e10,42;c1,7;".
  function batch(index, text) {
    var i = 0, pos = 0, n = index.length;
    while (i < n) {
      var kind = index.charCodeAt(i);
      var comma = index.indexOf(',', i + 1), semi = index.indexOf(';', comma + 1);
      if (comma < 0 || semi < 0) return;
      var nameLength = +index.slice(i + 1, comma), payloadLength = +index.slice(comma + 1, semi);
      i = semi + 1;
      var name = text.substr(pos, nameLength);
      pos += nameLength;
      var payload = text.substr(pos, payloadLength);
      pos += payloadLength;
      if (kind === 101) emitted(name, payload);
      else channelMessage(name, payload);
    }
  }

  Object.defineProperty(window, '__VEMRO_IPC__', {
    value: Object.freeze({
      invoke: invoke, listen: listen, openChannel: openChannel, closeChannel: closeChannel,
      __e: emitted, __c: channelMessage, __b: batch
    }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s = kScript;
  std::string_view mark = "@TOKEN@";
  s.replace(s.find(mark), mark.size(), token);
  return s;
}

std::string new_view_token() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vemro::shell
