/*
 * Builds the update client's settings from the compile-time constants and key, writes them as the
 * nested JSON object the manifest stores, and reads such an object back through JsonCodec
 * specialisations that require endpoints and pubkey and treat windows as defaulted.
 */
#include "manifest/updater_settings.hpp"

#ifndef VEMRO_UPDATER_PUBKEY
#error "VEMRO_UPDATER_PUBKEY is set by manifest/updater_options.cmake"
#endif

namespace vemro::manifest {

namespace {

// Holds only the nested "windows" object while it is read; its one field is then moved into
// UpdaterSettings::windows_install_mode.
struct WindowsSettings {
  std::string install_mode;
};

}  // namespace
}  // namespace vemro::manifest

namespace vemro {

template <>
struct JsonCodec<manifest::WindowsSettings> {
  static void read(JsonReader& r, manifest::WindowsSettings& out) {
    static constexpr FieldDesc fields[] = {{"installMode", Presence::Required}};
    read_record(r, "WindowsConfig", fields, [&](size_t) { out.install_mode = r.read_string(); },
                RecordForms::ObjectOnly);
  }
};

template <>
struct JsonCodec<manifest::UpdaterSettings> {
  static void read(JsonReader& r, manifest::UpdaterSettings& out) {
    static constexpr FieldDesc fields[] = {
        {"endpoints", Presence::Required}, {"pubkey", Presence::Required}, {"windows", Presence::Defaulted}};
    read_record(
        r, "UpdaterConfig", fields,
        [&](size_t i) {
          // i is the index into fields: 0 is endpoints, 1 is pubkey, 2 is windows.
          switch (i) {
            case 0: JsonCodec<std::vector<std::string>>::read(r, out.endpoints); break;
            case 1: out.pubkey = r.read_string(); break;
            case 2: {
              manifest::WindowsSettings w;
              JsonCodec<manifest::WindowsSettings>::read(r, w);
              out.windows_install_mode = std::move(w.install_mode);
              break;
            }
          }
        },
        RecordForms::ObjectOnly);
  }
};

}  // namespace vemro

namespace vemro::manifest {

std::string_view updater_pubkey() { return VEMRO_UPDATER_PUBKEY; }

UpdaterSettings builtin_updater_settings() {
  // Each value is copied from its string_view into an owned string.
  return UpdaterSettings{{std::string(kUpdaterEndpoint)}, std::string(updater_pubkey()),
                         std::string(kWindowsInstallMode)};
}

Json updater_settings_json(const UpdaterSettings& s) {
  Json v = Json::object();
  v["endpoints"] = s.endpoints;
  v["pubkey"] = s.pubkey;
  // The "windows" key holds an object, matching the shape the WindowsSettings reader expects.
  v["windows"] = Json{{"installMode", s.windows_install_mode}};
  return v;
}

Result<UpdaterSettings, std::string> read_updater_settings(const Json& value) {
  auto r = from_json_value<UpdaterSettings>(value);
  // Reader errors come back prefixed, as "invalid updater settings: " followed by the reader's own
  // text.
  if (!r.ok()) return Err("invalid updater settings: " + r.error().to_string());
  return std::move(r).value();
}

}  // namespace vemro::manifest
