// Installing a verified release: how, depends on how this program was installed.
//
// - An AppImage (package kind "appimage" and $APPIMAGE naming the running image): the new image
//   replaces the old one in a single rename, executable (0755).
// - A Debian package (package kind "deb"): the package is handed to `pkexec /usr/bin/dpkg -i`,
//   which asks the user for the administrator's consent.
// - Anything else cannot install itself; the user installs the release by hand.
//
// The bytes installed are exactly the verified bytes: they are written with mode 0600 into a
// private temporary folder (0700) first, and nothing outside this process can change them there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::updater {

enum class InstallKind { AppImage, Deb, Unsupported };

struct InstallPlan {
  InstallKind kind = InstallKind::Unsupported;
  std::string appimage;  // the image to replace (real path)
  std::string reason;    // why it cannot install itself
};

// Decides from the package kind and the value of $APPIMAGE (null when unset).
InstallPlan plan_install(std::optional<std::string_view> bundle_type, const char* appimage_env);
// The same for this process.
InstallPlan plan_install_here();

// A private folder (0700) under $TMPDIR (or /tmp), or next to `near` when given, holding one
// file written with mode 0600. Removed with everything in it when destroyed.
class PrivateCopy {
 public:
  static Result<PrivateCopy, std::string> write(std::string_view bytes, std::string_view file_name,
                                                const std::string& near_folder = {});
  PrivateCopy(PrivateCopy&& other) noexcept;
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy();
  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }

 private:
  PrivateCopy(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_, path_;
};

// Installs the verified bytes as the plan says; the error tells the user what went wrong.
Result<void, std::string> install_update(std::string_view verified_bytes, const InstallPlan& plan);

}  // namespace vemro::updater
