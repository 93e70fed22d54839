/*
 * Reads the update feed's JSON reply into a ReleaseDocument, picks the download address and
 * signature for this build, orders semantic versions and fills placeholders in feed addresses.
 * Parsing goes through the two JsonCodec specialisations, and the platforms map is read entry by
 * entry with the entry codec. select_download then searches that map with the keys from
 * platform_keys, most specific first. compare_precedence splits pre-release tags at dots and
 * compares them one identifier at a time, and download_file_name reduces a download address to its
 * percent-decoded last path component.
 */
#include "shell/updater/release.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace vemro {

template <>
struct JsonCodec<updater::ReleaseEntry> {
  static void read(JsonReader& r, updater::ReleaseEntry& out) {
    // The callback receives a field's position in this array, so this order must match the
    // branches below: 0 is url, anything else is signature.
    static constexpr FieldDesc fields[] = {{"url", Presence::Optional}, {"signature", Presence::Optional}};
    read_record(
        r, "ReleaseManifestPlatform", fields,
        [&](size_t i) {
          if (i == 0)
            out.url = r.read_string();
          else
            out.signature = r.read_string();
        },
        RecordForms::ObjectOnly);
  }
};

template <>
struct JsonCodec<updater::ReleaseDocument> {
  static void read(JsonReader& r, updater::ReleaseDocument& out) {
    // Positions in this array are the case labels of the switch below, so reordering one without
    // the other reads values into the wrong members. The record name given to read_record shows up
    // in type errors, as in "expected struct RemoteRelease".
    static constexpr FieldDesc fields[] = {{"version", Presence::Required},  {"notes", Presence::Optional},
                                           {"pub_date", Presence::Optional}, {"platforms", Presence::Optional},
                                           {"url", Presence::Optional},      {"signature", Presence::Optional}};
    read_record(
        r, "RemoteRelease", fields,
        [&](size_t i) {
          switch (i) {
            case 0: out.version = r.read_string(); break;
            case 1: out.notes = r.read_string(); break;
            case 2: out.pub_date = r.read_string(); break;
            case 3: {
              std::map<std::string, updater::ReleaseEntry> m;
              // A value that is not an object fails here; an array gives the "expected a map"
              // error. After that, each key is followed by one platform entry, read with the codec
              // above.
              r.begin_object("a map");
              std::string key;
              while (r.next_key(key)) {
                updater::ReleaseEntry e;
                JsonCodec<updater::ReleaseEntry>::read(r, e);
                m[key] = std::move(e);  // a repeated platform keeps its last entry
              }
              // The field becomes set even for an empty object, so select_download treats {} as a
              // map with no match rather than as an absent map.
              out.platforms = std::move(m);
              break;
            }
            case 4: out.url = r.read_string(); break;
            case 5: out.signature = r.read_string(); break;
          }
        },
        RecordForms::ObjectOnly);
  }
};

}  // namespace vemro

namespace vemro::updater {

namespace {

// An empty identifier counts as a word, not a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numeric identifiers of any length: by their value, without leading zeros.
int compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // After stripping, the longer digit string is the larger number, and equal lengths compare
  // character by character. For example, "007" vs "10" becomes "7" vs "10"; length 1 < 2 gives -1.
  // There is no integer conversion, so 21-digit values cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Splits at every dot and keeps empty pieces: "alpha.1" gives {"alpha", "1"}, and "a..b" gives
// {"a", "", "b"}. The views point into s, which must outlive the result.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// Any reader error, whether syntax or shape, gets one fixed prefix that callers and tests match.
Result<ReleaseDocument, std::string> parse_release_document(std::string_view body) {
  auto r = from_json_text<ReleaseDocument>(body);
  if (!r.ok()) return Err("the updater response is not a valid release document: " + r.error().to_string());
  return std::move(r).value();
}

// Major, minor and patch decide first, and pre-release tags matter only when all three are equal.
// No other SemVer field is read, so build metadata has no effect.
int compare_precedence(const manifest::SemVer& a, const manifest::SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // If either side has no pre-release, the two are equal when both lack one; otherwise the one
  // without it is higher, so 1.4.14 > 1.4.14-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  // Compares identifier pairs up to the shorter list: two numbers by value, a number below a word,
  // and two words bytewise ("alpha" < "beta").
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
    int c;
    if (na && nb)
      c = compare_numeric(pa[i], pb[i]);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = three_way(pa[i], pb[i]);
    if (c) return c;
  }
  // When all shared identifiers are equal, the longer list wins, so "alpha" (1) < "alpha.1" (2).
  return three_way(pa.size(), pb.size());
}

std::string_view host_target() { return "linux"; }

// Chosen at compile time from the compiler's architecture macros; any other architecture yields
// "unknown", which then appears in platform keys and placeholders.
std::string_view host_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> bundle_type) {
  std::vector<std::string> keys;
  // For example, ("linux", "x86_64", "deb") gives {"linux-x86_64-deb", "linux-x86_64"}; without a
  // bundle kind, only the second key is produced.
  if (bundle_type) keys.push_back(fmt::format("{}-{}-{}", target, arch, *bundle_type));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Result<DownloadTarget, std::string> select_download(const ReleaseDocument& doc, const std::vector<std::string>& keys) {
  // Starts from the document's own fields. A platforms map, when present, replaces both, even if
  // the top-level url and signature are set and no key matches.
  const std::optional<std::string>* url = &doc.url;
  const std::optional<std::string>* signature = &doc.signature;
  if (doc.platforms) {
    const ReleaseEntry* entry = nullptr;
    for (const auto& k : keys) {
      auto it = doc.platforms->find(k);
      if (it != doc.platforms->end()) {
        entry = &it->second;
        break;
      }
    }
    // The message names keys.back(), the least specific key: "linux-x86_64" for
    // {"linux-x86_64-deb", "linux-x86_64"}. An empty key list gives an empty name.
    if (!entry)
      return Err(fmt::format("the platform `{}` was not found in the `platforms` object of the updater response",
                             keys.empty() ? std::string() : keys.back()));
    url = &entry->url;
    signature = &entry->signature;
  }
  // url is checked before signature, so an entry missing both reports the url.
  if (!*url) return Err(std::string(kMissingUrl));
  if (!*signature) return Err(std::string(kMissingSignature));
  return DownloadTarget{**url, **signature};
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", current_version}, {"target", target}, {"arch", arch}};
  for (const auto& [name, value] : names) {
    // In the format string, {{ and }} are escapes, so this builds "{{target}}". The next two lines
    // match the percent-encoded form with upper- and lower-case hex; a mix of cases within one
    // placeholder is left as it is.
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(out, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return out;
}

std::string download_file_name(std::string_view url) {
  size_t end = url.find_first_of("?#");
  std::string_view path = url.substr(0, end);
  size_t scheme = path.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name that does not decode names no file a signature could be made for.
  return text::percent_decode(last).value_or("");
}

}  // namespace vemro::updater
