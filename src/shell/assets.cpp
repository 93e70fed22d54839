/*
 * Serves files bundled in a GResource blob to WebKit pages through a custom URI scheme. AssetTable
 * wraps the resource, looks up a path under kResourcePrefix and can list every stored path. For
 * each request, serve splits the URI, rejects other hosts, percent-decodes the path, normalizes
 * and checks it with asset_path_for, then looks up the bytes. finish answers with a content type
 * picked from the file extension; anything that fails along the way gets a plain 404.
 * register_asset_scheme gives WebKit a heap-held shared_ptr to the table, so the table lives as
 * long as the scheme handler.
 */
#include "shell/assets.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/text.hpp"

namespace vemro::shell {

// An absent or empty blob leaves res_ null, so lookup and paths then return nothing.
// g_bytes_new_static does not copy, so the blob's memory must outlive the table. On a parse error
// the error is dropped and res_ stays null.
AssetTable::AssetTable(AssetBlob blob) {
  if (!blob.begin || blob.end <= blob.begin) return;
  GBytes* bytes = g_bytes_new_static(blob.begin, static_cast<gsize>(blob.end - blob.begin));
  GError* err = nullptr;
  res_ = g_resource_new_from_data(bytes, &err);
  g_bytes_unref(bytes);
  if (err) g_error_free(err);
}

AssetTable::~AssetTable() {
  if (res_) g_resource_unref(res_);
}

// Returns a new reference, or null when the path is absent; the caller must unref it.
GBytes* AssetTable::lookup(std::string_view path) const {
  if (!res_) return nullptr;
  std::string full = std::string(kResourcePrefix) + std::string(path);
  return g_resource_lookup_data(res_, full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// Child names ending in '/' are directories and are walked in turn. Each file is listed without
// kResourcePrefix, so the results are in the form lookup takes. The list is sorted.
std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  if (!res_) return out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    char** children = g_resource_enumerate_children(res_, dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!children) return;
    for (char** c = children; *c; ++c) {
      std::string child = dir + *c;
      if (!child.empty() && child.back() == '/')
        walk(child);
      else
        out.push_back(child.substr(std::strlen(kResourcePrefix)));
    }
    g_strfreev(children);
  };
  walk(std::string(kResourcePrefix) + "/");
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTable[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      // Structure and trajectory samples are plain text.
      {"cif", "text/plain; charset=utf-8"},
      {"xyz", "text/plain; charset=utf-8"},
      {"extxyz", "text/plain; charset=utf-8"},
      {"pdb", "text/plain; charset=utf-8"},
      {"poscar", "text/plain; charset=utf-8"},
      {"vasp", "text/plain; charset=utf-8"},
      {"traj", "application/octet-stream"},
  };
  // Only the text after the last '/' and its last '.' counts, compared case-insensitively. For
  // example, "x/a.Tar.GZ" gives "gz", which maps to application/gzip. "README" or "a." has no
  // extension and falls to octet-stream.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& e : kTable)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view raw) { return text::percent_decode(raw); }

// For example, "" and "/" give "/index.html", and "/docs/" gives "/docs/index.html". "docs",
// "/a//b", "/a/./b" and "/../x" are refused.
std::optional<std::string> asset_path_for(std::string_view decoded) {
  if (decoded.empty()) return std::string("/index.html");
  if (decoded.front() != '/') return std::nullopt;
  std::string p(decoded);
  if (p.back() == '/') p += "index.html";
  // No "." or ".." segments, no empty inner segments.
  size_t start = 1;
  // After the index.html append, p never ends in '/', so the last segment checked is never empty.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return p;
}

namespace {

// The response reads from a memory stream over body, which holds its own reference. The caller
// still owns its reference to body. The local references to stream and response are dropped once
// WebKit has the response.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body, std::string_view type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, status, reason);
  std::string t(type);
  webkit_uri_scheme_response_set_content_type(resp, t.c_str());
  // The content type alone leaves fetch() without a Content-Type header (WASM streaming needs it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", t.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(g_bytes_get_size(body)).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static const char kBody[] = "Not Found";
  GBytes* body = g_bytes_new_static(kBody, sizeof kBody - 1);
  finish(request, 404, "Not Found", body, "text/plain; charset=utf-8");
  g_bytes_unref(body);
}

// data is the holder made in register_asset_scheme. Every failure answers 404 rather than leaving
// the request unfinished.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* table = static_cast<std::shared_ptr<AssetTable>*>(data)->get();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto parts = split_scheme_uri(uri ? uri : "");
  // The handler is also called for other hosts (vemro://evil/x): they get nothing.
  if (!parts || parts->host != kHost) return not_found(request);
  auto decoded = percent_decode(parts->raw_path);
  if (!decoded) return not_found(request);
  auto path = asset_path_for(*decoded);
  if (!path) return not_found(request);
  GBytes* bytes = table->lookup(*path);
  if (!bytes) return not_found(request);
  finish(request, 200, "OK", bytes, content_type_for(*path));
  g_bytes_unref(bytes);
}

}  // namespace

// The holder is freed by WebKit's destroy callback. It keeps the table alive while any request can
// still reach serve. Marking the scheme secure and CORS-enabled lets pages load its files as they
// would from https.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<AssetTable> table) {
  auto* holder = new std::shared_ptr<AssetTable>(std::move(table));
  webkit_web_context_register_uri_scheme(
      context, kScheme, serve, holder, [](gpointer p) { delete static_cast<std::shared_ptr<AssetTable>*>(p); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

}  // namespace vemro::shell
