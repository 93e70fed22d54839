/*
 * Assembles the application manifest: its product constants, a single main window, the dev server
 * address, bundled icons and binaries, updater settings, a generated default window icon and the
 * permission tables. The strict parsers for semantic versions and absolute URLs serve
 * build_app_manifest, which runs its own constant strings through them and throws std::logic_error
 * when they fail. The icon is drawn pixel by pixel with supersampling, so it needs no image file.
 */
#include "manifest/app_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "command/identity.hpp"
#include "manifest/updater_settings.hpp"

namespace vemro::manifest {

namespace {

// Rejects empty text and leading zeros other than a lone "0", and requires from_chars to consume
// every character. So "0" and "42" pass, while "01" and "12a" fail, and a value beyond 64 bits
// fails through the error code.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Each dot-separated part must be non-empty and hold only ASCII letters, digits or '-'. A trailing
// dot leaves start equal to the size, so the empty last part fails; "a..b" fails the same way.
bool valid_ident_list(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// The default window icon: a rounded dark-blue square with a light "V", anti-aliased by 4x4
// supersampling. Deterministic: the same bytes on every build.
Icon make_default_icon() {
  Icon icon;
  icon.rgba.resize(Icon::kWidth * Icon::kHeight * 4);
  // The point is clamped into the inner rectangle [7, 25] and must lie within radius 6 of that
  // clamped point. For example, (4, 4) clamps to (7, 7) with squared distance 18, which is inside,
  // but (2, 2) gives 50 > 36, a cut corner.
  auto inside_square = [](double x, double y) {
    const double r = 6.0, lo = 1.0, hi = 31.0;
    double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
    double dx = x - cx, dy = y - cy;
    return x >= lo && x <= hi && y >= lo && y <= hi && dx * dx + dy * dy <= r * r;
  };
  // The point is projected onto the segment, with t clamped to [0, 1] so that points past either
  // end measure to that endpoint.
  auto dist_to_segment = [](double px, double py, double ax, double ay, double bx, double by) {
    double vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
    double t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
    return std::sqrt(dx * dx + dy * dy);
  };
  // Two strokes of half-width 2.2 run from (9, 8) and (23, 8) and meet at (16, 24.5).
  auto on_v = [&](double x, double y) {
    return dist_to_segment(x, y, 9.0, 8.0, 16.0, 24.5) <= 2.2 || dist_to_segment(x, y, 23.0, 8.0, 16.0, 24.5) <= 2.2;
  };
  for (int py = 0; py < Icon::kHeight; ++py) {
    for (int px = 0; px < Icon::kWidth; ++px) {
      int sq = 0, v = 0;
      // Each pixel is sampled at 16 sub-pixel centres. Only samples inside the square can count
      // toward the letter, so the letter never spills past the rounded edge.
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          double x = px + (sx + 0.5) / 4.0, y = py + (sy + 0.5) / 4.0;
          if (inside_square(x, y)) {
            ++sq;
            if (on_v(x, y)) ++v;
          }
        }
      uint8_t* p = &icon.rgba[(py * Icon::kWidth + px) * 4];
      // A pixel with no covered sample is left fully transparent.
      if (sq == 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
        continue;
      }
      // Background #1f3a5f, letter #e8f1fa, blended by the letter's share of the covered samples.
      double f = static_cast<double>(v) / sq;
      // Example: sq = 8 and v = 4 give f = 0.5, red = lround(31 + 0.5 * 201) = 132 and alpha =
      // lround(127.5) = 128.
      p[0] = static_cast<uint8_t>(std::lround(0x1f + f * (0xe8 - 0x1f)));
      p[1] = static_cast<uint8_t>(std::lround(0x3a + f * (0xf1 - 0x3a)));
      p[2] = static_cast<uint8_t>(std::lround(0x5f + f * (0xfa - 0x5f)));
      p[3] = static_cast<uint8_t>(std::lround(255.0 * sq / 16.0));
    }
  }
  return icon;
}

}  // namespace

Result<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_ident_list(v.build)) return Err("invalid build metadata in version " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_ident_list(v.pre)) return Err("invalid pre-release in version " + std::string(text));
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos ||
      !parse_u64(core.substr(0, d1), v.major) || !parse_u64(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_u64(core.substr(d2 + 1), v.patch))
    return Err("invalid version " + std::string(text));
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

Result<Url, std::string> parse_url(std::string_view text) {
  Url u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return Err("not an absolute URL: " + std::string(text));
  u.scheme = std::string(text.substr(0, colon));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return Err("invalid scheme in URL: " + std::string(text));
  std::string_view rest = text.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return Err("URL without host: " + std::string(text));
  if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    uint64_t port = 0;
    if (!parse_u64(authority.substr(pc + 1), port) || port > 65535) return Err("invalid port in URL: " + std::string(text));
    u.port = static_cast<int>(port);
    authority = authority.substr(0, pc);
  } else {
    u.port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  }
  if (authority.empty()) return Err("URL without host: " + std::string(text));
  u.host = std::string(authority);
  return u;
}

// Returns the first definition with the label, or null. The pointer refers into config and stays
// valid only while window_definitions is not changed.
const WindowDefinition* AppManifest::window(std::string_view label) const {
  for (const auto& w : config.window_definitions)
    if (w.label == label) return &w;
  return nullptr;
}

AppManifest build_app_manifest() {
  AppManifest m;
  ManifestConfig& c = m.config;
  c.product_name = command::kProductName;
  c.version = command::kVersion;
  c.identifier = command::kIdentifier;

  WindowDefinition main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "Vemro - AI Workbench for Computational Materials";
  main.width = 1400;
  main.height = 900;
  main.min_width = 800;
  main.min_height = 600;
  main.center = true;
  c.window_definitions.push_back(std::move(main));

  c.dev_url = "http://localhost:3100/";
  c.frontend_dist = "../build-desktop";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_binaries = {"binaries/vemro-server", "binaries/vemro-agent"};
  c.plugin_settings["updater"] = updater_settings_json(builtin_updater_settings());

  // Constants that parse by construction; a failure here is a defect of the build.
  auto url = parse_url(c.dev_url);
  // The parsed URL and version are kept beside their source strings, so the rest of the manifest
  // uses structured values.
  if (!url.ok()) throw std::logic_error(url.error());
  m.dev_url = std::move(url).value();
  auto ver = parse_semver(c.version);
  if (!ver.ok()) throw std::logic_error(ver.error());

  m.package.product_name = command::kProductName;
  m.package.version = std::move(ver).value();
  m.package.authors = "The Vemro developers";
  m.package.description = "Interactive visualizations for materials science";
  m.package.crate_name = "vemro";

  m.assets = "ui";
  m.default_window_icon = make_default_icon();
  m.catalogues = build_permission_catalogues();
  m.grant_table = build_grant_table();
  return m;
}

}  // namespace vemro::manifest
