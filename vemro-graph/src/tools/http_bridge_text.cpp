// A non-2xx answer's body as text, and the reason phrases of status codes.
#include <fmt/format.h>

#include "core/text.hpp"
#include "tools/http_bridge.hpp"
#include "tools/http_bridge_ascii.hpp"

namespace vemro::http_bridge {

namespace {

// The decodings decode_body_text can choose between; charset_for maps any unlisted label to Utf8.
enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// The charset parameter of a content type, lower case, or empty.
std::string charset_label(std::string_view content_type) {
  // Walks the parameters after each ';' in turn and returns the first one named charset in any
  // case, lower-cased with blanks and enclosing quotes removed; e.g. `text/html; Charset="UTF-8"`
  // gives "utf-8". A type with no ';' or no charset parameter gives an empty string.
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = ascii::trim(rest.substr(0, next));
    // A parameter without '=' is skipped and the search goes on.
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii::lower(ascii::trim(param.substr(0, eq))) == "charset") {
      std::string_view value = ascii::trim(param.substr(eq + 1));
      // Quotes are stripped only when both ends carry one; a lone quote stays in the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii::lower(ascii::trim(value));
    }
    // next counts from pos + 1, so the following ';' sits at pos + 1 + next in the full string;
    // with no further ';' the loop ends.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Exact comparison against lower-case labels, so it expects charset_label's lowered result; plain
// "utf-16" and its aliases are read as little-endian, and an empty or unlisted label falls through
// to Utf8.
Charset charset_for(const std::string& label) {
  static const char* const utf16le[] = {"utf-16le", "utf-16", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2",
                                        "unicodefeff"};
  static const char* const utf16be[] = {"utf-16be", "unicodefffe"};
  static const char* const latin[] = {"windows-1252", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1",
                                      "iso_8859-1:1987", "latin1", "l1", "us-ascii", "ascii", "cp1252",
                                      "cp819", "ibm819", "iso-ir-100", "csisolatin1", "x-cp1252",
                                      "ansi_x3.4-1968"};
  for (const char* l : utf16le)
    if (label == l) return Charset::Utf16Le;
  for (const char* l : utf16be)
    if (label == l) return Charset::Utf16Be;
  for (const char* l : latin)
    if (label == l) return Charset::Windows1252;
  return Charset::Utf8;
}

// Reads two bytes per code unit in the chosen byte order and appends UTF-8; each malformed spot
// yields U+FFFD instead of an error.
std::string decode_utf16(std::string_view b, bool little_endian) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(b[i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little_endian ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  size_t i = 0;
  // i + 1 < size guarantees a whole unit remains; a single trailing byte is handled after the
  // loop.
  while (i + 1 < b.size()) {
    char16_t u = unit(i);
    i += 2;
    // A high surrogate is combined with a following low one, e.g. 0xD83D then 0xDE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // An unpaired high surrogate becomes U+FFFD; i was not advanced past the next unit, so that
      // unit is decoded on its own in the next pass.
      text::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high surrogate before it is replaced too.
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < b.size()) text::append_utf8(out, 0xFFFD);  // an odd byte left over
  return out;
}

// Bytes 0x80 through 0x9F are looked up in the table; every other byte is taken as the code point
// of equal value, so 0xE9 becomes U+00E9, two UTF-8 bytes.
std::string decode_windows1252(std::string_view b) {
  static constexpr char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Bytes at 0x80 and above expand to more than one UTF-8 byte, so this reserve is only an
  // estimate.
  out.reserve(b.size() + b.size() / 4);
  for (char ch : b) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c < 0xA0)
      text::append_utf8(out, high[c - 0x80]);
    else
      text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// A leading byte-order mark outranks the content type's charset and is removed before decoding;
// without one, the charset label picks the decoder, and anything unlisted, including no label at
// all, goes through text::lossy_utf8.
std::string decode_body_text(std::string_view content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
  // The two-byte marks are tested after the three-byte one; FE FF selects big-endian, FF FE
  // little-endian.
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  switch (charset_for(charset_label(content_type))) {
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Windows1252: return decode_windows1252(body);
    case Charset::Utf8: break;
  }
  return text::lossy_utf8(body);
}

// Fixed English phrases for the listed codes; any other value, negative or out of range included,
// gets the same placeholder text instead of an empty view. The views point at string literals, so
// they stay valid for the life of the program.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace vemro::http_bridge
