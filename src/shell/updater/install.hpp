// Installing a verified release: how, depends on how this program was installed.
//
// - An AppImage (package kind "appimage" and $APPIMAGE naming the running image): the new image
//   replaces the old one in a single rename, executable (0755).
// - A Debian package (package kind "deb"): the package is handed to `pkexec /usr/bin/dpkg -i`,
//   which asks the user for the administrator's consent.
// - Anything else cannot install itself; the user installs the release by hand.
//
// What is installed is exactly the verified file: it gets its name (a new link to it, or a copy
// where it lies on another file system) in a private folder (0700) with mode 0600 first, made
// beside the AppImage for an AppImage, so that the image is replaced by a single rename.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/updater/release_file.hpp"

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

// A private folder (0700) under $TMPDIR (or /tmp), or in `near_folder` when given, holding the
// release under `file_name` (mode 0600): a second link to the file where it lies on the same file
// system, otherwise a copy, made durable either way. Removed with everything in it when
// destroyed.
class PrivateCopy {
 public:
  static Result<PrivateCopy, std::string> of(const ReleaseFile& release, std::string_view file_name,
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

// The folder a download for this plan best goes to: the AppImage's own folder (installing it is
// then a rename, with no copy), otherwise none (the temporary folder).
std::string download_folder(const InstallPlan& plan);

// Installs the verified file as the plan says; the error tells the user what went wrong.
Result<void, std::string> install_update(const ReleaseFile& verified, const InstallPlan& plan);

}  // namespace vemro::updater
