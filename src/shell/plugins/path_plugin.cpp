// The path plug-in: lexical helpers and the user's folders.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "command/identity.hpp"
#include "shell/plugins/plugins.hpp"

namespace vemro::shell::plugins {

namespace {

// Only an absolute value counts. An unset or relative variable gives nothing, which is how a
// relative XDG_CACHE_HOME falls back to the default.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

// HOME comes first when absolute, then the password entry's home folder when that is absolute;
// otherwise there is no home.
std::optional<std::string> home_folder() {
  if (auto h = absolute_env("HOME")) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

// The variable when it is absolute, else fallback under the home; with no home, nothing.
std::optional<std::string> under_home(const char* env, const char* fallback) {
  if (auto v = absolute_env(env)) return v;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

// One folder of the user-dirs file (XDG_DOCUMENTS_DIR="$HOME/Documents" and the like).
std::optional<std::string> user_dir(std::string_view key) {
  // The file is read anew on each call, and a missing file leaves found empty.
  auto config = under_home("XDG_CONFIG_HOME", ".config");
  auto home = home_folder();
  if (!config || !home) return std::nullopt;
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  // Each matching line overwrites found, so the last valid entry decides, including one that
  // points at the home and clears it.
  while (std::getline(in, line)) {
    std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
    // Only lines that start with XDG_<key>_DIR=" and end with a quote are read. The size check
    // rejects a line whose only quote is the opening one.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // "$HOME" is replaced only as a whole component ("$HOME" or "$HOME/..."). Any other value must
    // be absolute, or the line is skipped.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
      value = *home + value.substr(5);
    else if (value.empty() || value.front() != '/')
      continue;
    // The file marks a folder it does not set by pointing it at the home folder itself.
    found = normalize_path(value) == normalize_path(*home) ? std::nullopt : std::optional<std::string>(value);
  }
  return found;
}

std::optional<std::string> executable_folder() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the count it returns.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string exe(buf, static_cast<size_t>(n));
  return dir_name(exe);
}

// Splits on '/' and drops empty pieces, so leading, repeated and trailing slashes vanish: "/a//b/"
// gives ["a", "b"]. Callers check the first character themselves to tell absolute paths apart. The
// loop runs to i == size so a final component with no slash is taken.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Each name known_folder answers. Used only to tell a known folder missing on this system from an
// unknown name, since known_folder gives nothing in both cases.
const char* const kFolderNames[] = {"home",       "document",  "download",  "desktop",  "picture",      "video",
                                    "audio",      "public",    "template",  "config",   "data",         "localData",
                                    "cache",      "runtime",   "temp",      "font",     "executable",   "resource",
                                    "appConfig",  "appData",   "appLocalData", "appCache", "appLog"};

}  // namespace

// User folders come from the user-dirs file; the rest come from XDG variables with defaults under
// the home, or from the executable's own folder for resource.
std::optional<std::string> known_folder(std::string_view name, const manifest::AppManifest& manifest) {
  const std::string& id = manifest.config.identifier;
  if (name == "home") return home_folder();
  if (name == "document") return user_dir("DOCUMENTS");
  if (name == "download") return user_dir("DOWNLOAD");
  // The desktop folder is the only user folder with a fallback when the file lacks it.
  if (name == "desktop") {
    if (auto d = user_dir("DESKTOP")) return d;
    auto home = home_folder();
    return home ? std::optional<std::string>(*home + "/Desktop") : std::nullopt;
  }
  if (name == "picture") return user_dir("PICTURES");
  if (name == "video") return user_dir("VIDEOS");
  if (name == "audio") return user_dir("MUSIC");
  if (name == "public") return user_dir("PUBLICSHARE");
  if (name == "template") return user_dir("TEMPLATES");
  if (name == "config") return under_home("XDG_CONFIG_HOME", ".config");
  // data and localData name the same folder.
  if (name == "data" || name == "localData") return under_home("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return under_home("XDG_CACHE_HOME", ".cache");
  if (name == "runtime") return absolute_env("XDG_RUNTIME_DIR");
  // temp always has a value: TMPDIR when absolute, else /tmp.
  if (name == "temp") return absolute_env("TMPDIR").value_or("/tmp");
  if (name == "font") {
    auto data = under_home("XDG_DATA_HOME", ".local/share");
    return data ? std::optional<std::string>(*data + "/fonts") : std::nullopt;
  }
  if (name == "executable") return under_home("XDG_BIN_HOME", ".local/bin");
  if (name == "resource") return executable_folder();
  // The app folders recurse into known_folder for their base and add "/<identifier>" plus an
  // optional tail, so appLog is data/<identifier>/logs.
  auto in = [&](std::string_view base, const char* tail = "") -> std::optional<std::string> {
    auto b = known_folder(base, manifest);
    return b ? std::optional<std::string>(*b + "/" + id + tail) : std::nullopt;
  };
  if (name == "appConfig") return in("config");
  if (name == "appData" || name == "appLocalData") return in("data");
  if (name == "appCache") return in("cache");
  if (name == "appLog") return in("data", "/logs");
  // An unknown name gives nothing, just as a known folder that is missing does.
  return std::nullopt;
}

// Collects the home, document, download and desktop folders, each of which may be absent.
ScopeFolders scope_folders(const manifest::AppManifest& manifest) {
  return {known_folder("home", manifest), known_folder("document", manifest), known_folder("download", manifest),
          known_folder("desktop", manifest)};
}

ScopeFolders resolved_scope_folders(const ScopeFolders& folders) {
  auto resolve = [](const std::optional<std::string>& folder) -> std::optional<std::string> {
    if (!folder) return std::nullopt;
    // realpath with a null buffer allocates its result with malloc, so free releases it. When it
    // fails, for example for a folder that does not exist, the lexical path is kept.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(folder->c_str(), nullptr), std::free);
    return real ? std::optional<std::string>(real.get()) : folder;
  };
  return {resolve(folders.home), resolve(folders.document), resolve(folders.download), resolve(folders.desktop)};
}

// Purely lexical: "." is dropped and ".." removes the previous component. With nothing to remove,
// a relative path keeps the ".." and an absolute one drops it at the root, so "a/../../b" gives
// "../b" and "/../x" gives "/x". An empty result becomes ".".
std::string normalize_path(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  for (auto c : split(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(c);
      continue;
    }
    out.push_back(c);
  }
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) s = ".";
  return s;
}

// Joins the non-empty parts with '/' and normalizes. A later absolute part does not restart the
// path, because split drops the doubled slash: {"a", "/b"} gives "a/b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Builds from the last part back, prepending each non-empty one, and stops at the first absolute
// part: {"a", "/b", "c/../d"} gives "/b/d". Without an absolute part, the result is placed under
// cwd.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string acc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (it->front() == '/') return normalize_path(acc);
  }
  return normalize_path(std::string(cwd) + (acc.empty() ? "" : "/" + acc));
}

// The last split component as written, with no normalizing: "/a/b/.." gives "..". There is none
// for "" or "/".
std::optional<std::string> base_name(std::string_view path) {
  auto comps = split(path);
  if (comps.empty()) return std::nullopt;
  return std::string(comps.back());
}

// Drops the last component and keeps the rest as written. A single relative component gives "."
// ("dir/" gives "."), and "/x" gives "/".
std::optional<std::string> dir_name(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  auto comps = split(path);
  if (comps.empty()) return std::nullopt;
  comps.pop_back();
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) s += '/';
    s += comps[i];
  }
  if (s.empty()) s = ".";
  return s;
}

// The text after the last dot of the base name. There is none when that dot is first (".bashrc")
// or last ("name.").
std::string ext_name(std::string_view path) {
  auto base = base_name(path);
  if (!base) return "";
  size_t dot = base->rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base->size()) return "";
  return base->substr(dot + 1);
}

void install_path_plugin(PluginRegistry& registry, PluginEnv& env) {
  // The commands keep a pointer to env.manifest, so the manifest must stay alive as long as they
  // can be called.
  const manifest::AppManifest* m = &env.manifest;
  registry.add("plugin:path|resolve_directory", answer_now([m](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string name = args.str("directory");
                 auto rest = args.opt_str("path");
                 auto folder = known_folder(name, *m);
                 // known_folder gives nothing both for unknown names and for folders this system
                 // lacks; the name list tells the two errors apart.
                 if (!folder) {
                   bool known = false;
                   for (const char* n : kFolderNames) known = known || name == n;
                   return Err(known ? "no " + name + " folder on this system" : "unknown folder name: " + name);
                 }
                 if (rest && !rest->empty() && rest->front() == '/')
                   return Err("the path inside a folder must be relative: " + *rest);
                 // An empty path joins as the folder alone, and no path gives the normalized
                 // folder.
                 return command::json_text(Json(rest ? join_paths({*folder, *rest}) : normalize_path(*folder)));
               }));
  registry.add("plugin:path|resolve", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 auto parts = args.record<std::vector<std::string>>("paths");
                 std::string cwd = "/";
                 // With a null buffer and size 0, getcwd allocates the string (a glibc extension),
                 // which is freed after copying. On failure, the root is used.
                 if (char* c = getcwd(nullptr, 0)) {
                   cwd = c;
                   free(c);
                 }
                 return command::json_text(Json(resolve_paths(parts, cwd)));
               }));
  registry.add("plugin:path|normalize", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 return command::json_text(Json(normalize_path(args.str("path"))));
               }));
  registry.add("plugin:path|join", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 return command::json_text(Json(join_paths(args.record<std::vector<std::string>>("paths"))));
               }));
  registry.add("plugin:path|basename", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string path = args.str("path");
                 auto ext = args.opt_str("ext");
                 auto base = base_name(path);
                 if (!base) return Err("the path has no last component: " + path);
                 if (ext && !ext->empty()) {
                   // The extension may come with or without its dot. It is removed only when the
                   // name is longer than it, so ".cif" with "cif" stays whole.
                   std::string suffix = ext->front() == '.' ? *ext : "." + *ext;
                   if (base->size() > suffix.size() && base->compare(base->size() - suffix.size(), suffix.size(), suffix) == 0)
                     base->resize(base->size() - suffix.size());
                 }
                 return command::json_text(Json(*base));
               }));
  registry.add("plugin:path|dirname", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string path = args.str("path");
                 auto dir = dir_name(path);
                 if (!dir) return Err("the path has no parent: " + path);
                 return command::json_text(Json(*dir));
               }));
  registry.add("plugin:path|extname", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 return command::json_text(Json(ext_name(args.str("path"))));
               }));
  // Only a leading slash makes a path absolute, so "" counts as relative.
  registry.add("plugin:path|is_absolute", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string path = args.str("path");
                 return command::json_text(Json(!path.empty() && path.front() == '/'));
               }));
}

}  // namespace vemro::shell::plugins
