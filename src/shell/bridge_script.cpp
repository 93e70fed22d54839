/*
 * Makes the page-side bridge script for one view and the random tokens that tie the script's
 * messages to that view. new_view_token draws 16 bytes from getrandom and writes them as hex
 * digits. bridge_script copies the fixed script text and puts such a token in place of its one
 * placeholder; the script keeps it in a closure and sets it as "t" on every message it posts or
 * sends on the line. tokens_equal compares two token texts without stopping at the first differing
 * byte. The three functions share no state.
 */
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
  // A long text arrives as UTF-8 bytes: decoded once (ASCII only as Latin-1, which makes a string
  // of one byte a character), their buffer is let go at once (by detaching it) rather than when
  // the collector gets to it.
  var utf8 = new TextDecoder('utf-8', { ignoreBOM: true }), latin1 = new TextDecoder('latin1');
  var decodeUtf8 = utf8.decode.bind(utf8), decodeAscii = latin1.decode.bind(latin1);
  var transfer = ArrayBuffer.prototype.transfer;
  var bufferOf = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'buffer').get;
  var TOKEN = '@TOKEN@';
  // The page's own line to the native side, when the web process has one: calls and their
  // replies then travel in order with events; without it (or once it ends), WebKit's transport.
  var line = typeof window.__VEMRO_LINE__ === 'function' ? window.__VEMRO_LINE__ : null;
  delete window.__VEMRO_LINE__;
  // This page's key: every call carries it, and whatever the native side sends is addressed to
  // it, so that nothing meant for a page this window showed before (or shows after) is taken
  // here, whatever its ids. The line's web process gives it one; otherwise it is made here.
  var PAGE = line && typeof line.key === 'string' ? line.key : randomKey();
  var holdLine = line && typeof line.hold === 'function' ? line.hold : function () {};
  var leave = handlers.vemroLeave;
  var calls = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = 1;
  // While a load that would replace the page is under way, nothing is handed to the page's code:
  // batches and replies wait here (and in the web process and the native side) until the native
  // side says the page stays (__r), or go with the page.
  var hold = 0, holds = 0;
  var waiting = [];

  function randomKey() {
    var b = new Uint8Array(16), k = '';
    crypto.getRandomValues(b);
    for (var i = 0; i < b.length; ++i) k += (b[i] < 16 ? '0' : '') + b[i].toString(16);
    return k;
  }

  // The page is being left (its load begins; the navigation policy has let it go on): told to
  // the web process at once, and to the native side through WebKit's transport, which carries it
  // ahead of the load's start.
  function leaving() {
    hold = ++holds;
    try { holdLine(hold); } catch (e) { /* the line has gone */ }
    if (leave) {
      try { leave.postMessage(stringify({ t: TOKEN, p: PAGE, n: hold })); } catch (e) { /* nothing to tell */ }
    }
  }
  window.addEventListener('beforeunload', leaving, true);

  // Runs `fn` now, or once the page is no longer being left.
  function whenKept(fn) {
    if (!hold) return fn();
    return new Promise(function (ok) { waiting.push(ok); }).then(fn);
  }

  function kept(key, n) {
    if (key !== PAGE || n !== hold) return;
    hold = 0;
    var go = waiting;
    waiting = [];
    go.forEach(function (ok) { ok(); });
  }

  // The value of a JSON string with nothing escaped in it, taken without parsing: what lies
  // between its quotes (the engine shares the characters rather than copying them).
  function Unescaped(quoted) { this.value = quoted.slice(1, -1); }
  function valueOf(text) { return text instanceof Unescaped ? text.value : parse(text); }

  function settle(r) {
    if (typeof r === 'string') {
      try { r = parse(r); } catch (e) { throw 'invalid reply: not JSON'; }
    }
    if (r && r.ok === true) return r.value;
    throw (r && typeof r.error === 'string') ? r.error : 'no reply';
  }

  function send(msg) {
    msg.t = TOKEN;
    msg.p = PAGE;
    var text;
    if (line) {
      var id = String(nextCall++);
      msg.i = id;
      try { text = stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
      var p = new Promise(function (ok, no) { calls.set(id, { ok: ok, no: no }); });
      var taken;
      // A call longer than the native side takes fails alone; the line stays.
      try { taken = line(text); } catch (e) { calls.delete(id); return Promise.reject(String(e && e.message || e)); }
      if (taken) return p;
      calls.delete(id);
      lineLost();
      delete msg.i;
    }
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    return post(text).then(function (r) { return whenKept(function () { return settle(r); }); },
                           function (e) { return whenKept(function () { throw String(e && e.message || e); }); });
  }

  // A reply on the line: the value's JSON text, or the error as a JSON string.
  function replied(id, text, ok) {
    var c = calls.get(id);
    if (!c) return;
    calls.delete(id);
    var v;
    try { v = valueOf(text); } catch (e) { c.no('invalid reply: not JSON'); return; }
    if (ok) c.ok(v);
    else c.no(typeof v === 'string' ? v : 'no reply');
  }

  // The line ended: calls still waiting on it get no reply.
  function lineLost() {
    line = null;
    var waiting = Array.from(calls.values());
    calls.clear();
    waiting.forEach(function (c) { c.no('the native side closed the page\'s line'); });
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
    try { payload = valueOf(text); } catch (e) { console.error(e); return; }
    Array.from(set).forEach(function (fn) { dispatch(fn, { event: event, payload: payload }); });
  }

  function channelMessage(id, text) {
    var fn = channels.get(id);
    if (!fn) return;
    var payload;
    try { payload = valueOf(text); } catch (e) { console.error(e); return; }
    dispatch(fn, payload);
  }

  // A batch from the native side for the page `key`: `kinds` has a letter per message ("e" an
  // event, "c" a channel message, "v" a call's value, "x" a call's error); `texts` holds, under 0,
  // 1, ..., each message's name (event, channel or call) and then its text (a long one as UTF-8
  // bytes, a Uint8Array); `marks` has a letter per message for such bytes: "a" ASCII only, "s"
  // (ASCII) or "u" a JSON string with nothing escaped, "-" none of these. A batch for another
  // page is dropped; one that comes while the page is being left waits.
  function batch(kinds, texts, marks, key) {
    if (key !== PAGE) return;
    if (hold) { whenKept(function () { batch(kinds, texts, marks, key); }); return; }
    for (var k = 0, n = kinds.length; k < n; ++k) {
      var c = kinds.charCodeAt(k);
      var text = texts[2 * k + 1];
      if (typeof text !== 'string') {
        var bytes = text, m = typeof marks === 'string' ? marks.charAt(k) : '-';
        text = (m === 'a' || m === 's' ? decodeAscii : decodeUtf8)(bytes);
        try { if (transfer) transfer.call(bufferOf.call(bytes), 0); } catch (e) { /* the collector frees it */ }
        if (m === 's' || m === 'u') text = new Unescaped(text);
      }
      if (c === 101) emitted(texts[2 * k], text);
      else if (c === 99) channelMessage(texts[2 * k], text);
      else if (c === 118 || c === 120) replied(texts[2 * k], text, c === 118);
    }
  }

  // Without a line, the native side hears of the page (its key) through WebKit's transport, ahead
  // of its calls.
  if (!line) post(stringify({ k: 'page', t: TOKEN, p: PAGE })).catch(function () {});

  Object.defineProperty(window, '__VEMRO_IPC__', {
    value: Object.freeze({
      invoke: invoke, listen: listen, openChannel: openChannel, closeChannel: closeChannel,
      __b: batch, __r: kept, __x: lineLost
    }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

// The token goes in without escaping, so its characters land as they are between the quotes of the
// script's TOKEN string. Only the first "@TOKEN@" is replaced, and the script text holds exactly
// one.
std::string bridge_script(std::string_view token) {
  // Each call copies the whole script, so every view gets a text of its own with its own token.
  std::string s = kScript;
  std::string_view mark = "@TOKEN@";
  // find returns npos only if the mark were absent from kScript, and replace would then throw
  // std::out_of_range because npos is past the string's size.
  s.replace(s.find(mark), mark.size(), token);
  return s;
}

// Texts of different lengths give false at once. For equal lengths every byte pair is XORed and
// the results are ORed into diff, so the loop always runs over the whole length. For example, "ab"
// and "ac" give 'b' ^ 'c' = 0x01, so diff is 1 and the answer is false.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // diff stays zero only when every pair matched. Two empty texts skip the loop and compare equal.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string new_view_token() {
  unsigned char buf[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from offset got until
  // all 16 bytes are there.
  while (got < sizeof buf) {
    // Flags 0 reads the urandom source and blocks only until that pool has been initialised.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      // An interrupted call is retried at the same offset. Any other failure throws
      // std::runtime_error, so no token is returned from a partly filled buffer.
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    // n is not negative here and never more than was asked for, so got ends at exactly sizeof buf.
    got += static_cast<size_t>(n);
  }
  // The table holds the 16 lower-case digits plus its terminator; only indices 0 to 15 are used,
  // since a nibble never exceeds 15.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first: 0xA7 gives "a7" and 0x05 gives "05". The result
  // is therefore always 32 characters, which is what the bridge script's quoting relies on.
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vemro::shell
