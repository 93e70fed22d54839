/*
 * Tests the helpers behind the vemro asset scheme (content types, percent-decoding, mapping a
 * request path to a table path, splitting scheme URIs and checking the origin), the asset table
 * built from the GResource the build links in, and the view token and bridge script. The table
 * tests read the real linked bundle, so they fail if the build leaves out its files.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>


#include "command/identity.hpp"
#include "shell/bridge_script.hpp"

// The first byte of the linked GResource and the byte one past its last, the [begin, end) pair
// that AssetBlob takes.
extern "C" const unsigned char vemro_ui_gresource[];
extern "C" const unsigned char vemro_ui_gresource_end[];

namespace vemro::shell {
namespace {

// Extensions match in any case, and only the last path segment counts: "/dir.d/noext" has none. A
// name ending in a dot, or with no dot at all, falls to the octet-stream default.
TEST(ContentTypes, ByExtensionCaseInsensitive) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/b/app.JS", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/x.wasm", "application/wasm"},
      {"/d.json", "application/json"},
      {"/i.svg", "image/svg+xml"},
      {"/i.PNG", "image/png"},
      {"/f.woff2", "font/woff2"},
      {"/samples/NaCl.cif", "text/plain; charset=utf-8"},
      {"/file with blank.txt", "text/plain; charset=utf-8"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Decoding comes before the path checks, so "%2F" becomes a real separator. A "%" needs two hex
// digits after it; too few, non-hex digits, or "%00" give nullopt.
TEST(PercentDecode, Table) {
  EXPECT_EQ(percent_decode("/file%20with%20blank.txt"), "/file with blank.txt");
  EXPECT_EQ(percent_decode("/%E2%82%AC"), "/\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("/plain"), "/plain");
  EXPECT_EQ(percent_decode("/a%2Fb"), "/a/b");
  EXPECT_EQ(percent_decode("/bad%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/bad%"), std::nullopt);
  EXPECT_EQ(percent_decode("/bad%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("/nul%00"), std::nullopt);
}

// Besides "." and "..", an empty segment as in "/a//b" is refused too, and a trailing "/" maps to
// that directory's index.html.
TEST(AssetPath, Table) {
  EXPECT_EQ(asset_path_for(""), "/index.html");
  EXPECT_EQ(asset_path_for("/"), "/index.html");
  EXPECT_EQ(asset_path_for("/docs/"), "/docs/index.html");
  EXPECT_EQ(asset_path_for("/a/b.js"), "/a/b.js");
  EXPECT_EQ(asset_path_for("/../etc/passwd"), std::nullopt);
  EXPECT_EQ(asset_path_for("/a/./b"), std::nullopt);
  EXPECT_EQ(asset_path_for("/a//b"), std::nullopt);
  EXPECT_EQ(asset_path_for("relative"), std::nullopt);
}

// split_scheme_uri drops the query and fragment, keeps the path still encoded, and returns any
// host as given. is_own_origin also refuses look-alikes: a host with a suffix ("localhost.evil")
// or with userinfo before "@".
TEST(SchemeUri, HostAndPath) {
  auto u = split_scheme_uri("vemro://localhost/a%20b.txt?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->raw_path, "/a%20b.txt");
  u = split_scheme_uri("vemro://evil/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "evil");
  u = split_scheme_uri("vemro://localhost");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->raw_path, "");
  EXPECT_FALSE(split_scheme_uri("http://localhost/"));
  EXPECT_TRUE(is_own_origin("vemro://localhost/index.html"));
  EXPECT_TRUE(is_own_origin("vemro://localhost"));
  EXPECT_FALSE(is_own_origin("vemro://localhost.evil/index.html"));
  EXPECT_FALSE(is_own_origin("vemro://evil/index.html"));
  EXPECT_FALSE(is_own_origin("http://localhost/index.html"));
  EXPECT_FALSE(is_own_origin("about:blank"));
  EXPECT_FALSE(is_own_origin("vemro://localhost@evil/"));
}

TEST(AssetTable, TheBuiltInPageIsEmbedded) {
  AssetTable t({vemro_ui_gresource, vemro_ui_gresource_end});
  auto paths = t.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/index.html"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/vemro-api.js"), paths.end());
  GBytes* b = t.lookup("/index.html");
  ASSERT_NE(b, nullptr);
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string html(data, n);
  g_bytes_unref(b);
  // The page names the product and this version.
  std::string heading = ">";
  // The match is on ">Name <span id="version">Version<", so the product name must open the
  // element's text and the version must be the span's whole content.
  heading += command::kProductName;
  heading += " <span id=\"version\">";
  heading += command::kVersion;
  heading += "<";
  EXPECT_NE(html.find(heading), std::string::npos);
  EXPECT_EQ(t.lookup("/missing.js"), nullptr);
  // Zero-copy: the bytes are the linked bundle itself.
  b = t.lookup("/vemro-api.js");
  ASSERT_NE(b, nullptr);
  auto* p = static_cast<const unsigned char*>(g_bytes_get_data(b, nullptr));
  EXPECT_TRUE(p >= vemro_ui_gresource && p < vemro_ui_gresource_end);
  g_bytes_unref(b);
}

// A null pair gives a table with no resource: paths() is empty and every lookup gives nullptr.
TEST(AssetTable, EmptyBlobIsAnEmptyTable) {
  AssetTable t({nullptr, nullptr});
  EXPECT_TRUE(t.paths().empty());
  EXPECT_EQ(t.lookup("/index.html"), nullptr);
}

// The test checks once that two fresh tokens differ. The script must hold the token between single
// quotes and keep no placeholder.
TEST(BridgeScript, TokenIsRandomHexAndOnlyInTheScript) {
  std::string a = new_view_token(), b = new_view_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  std::string s = bridge_script(a);
  EXPECT_NE(s.find("'" + a + "'"), std::string::npos);
  EXPECT_EQ(s.find("@TOKEN@"), std::string::npos);
}

}  // namespace
}  // namespace vemro::shell
