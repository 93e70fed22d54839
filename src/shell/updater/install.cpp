/*
 * Installs a verified release file in the way the running application was packaged. plan_install
 * decides from the bundle type and $APPIMAGE whether a Debian package is installed, an AppImage
 * file is replaced, or nothing can be done and why; install_update then acts on that plan. Both
 * installers work on a PrivateCopy, a hard link or kernel-made copy of the release inside a fresh
 * private folder that is removed with the copy. An AppImage is replaced by renaming the copy over
 * it within its folder; a package goes to dpkg through pkexec, whose output is kept for the error
 * text.
 */
#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "manifest/bundle_type.hpp"
#include "process/start_program.hpp"

namespace vemro::updater {

namespace {

// dpkg is named by its absolute path, while pkexec is looked up on PATH.
constexpr const char* kDpkg = "/usr/bin/dpkg";

void sync_folder(const std::string& folder) {
  // Syncs the folder so that a rename in it reaches the disk; failures are ignored.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  // "/opt/app.AppImage" gives "/opt"; "/app" gives "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The last lines of a child's output, for an error text.
std::string output_tail(std::string out) {
  constexpr size_t kMax = 2000;
  // Keeps the last 2000 bytes behind "...", with invalid UTF-8 replaced, then trims.
  if (out.size() > kMax) out = "..." + out.substr(out.size() - kMax);
  return std::string(text::trim(text::lossy_utf8(out)));
}

// Runs argv (looked up on PATH) with standard input from /dev/null; returns the wait status and
// the combined output.
Result<std::pair<int, std::string>, std::string> run_program(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Err("could not create a pipe: " + text::os_error(errno));
  process::ProgramStart start;
  start.argv = argv;
  start.search_path = true;
  start.in = process::StdStream::null();
  start.out = process::StdStream::of(pipefd[1]);
  // Both output streams share the one write end, so standard output and error arrive mixed in one
  // text.
  start.err = process::StdStream::of(pipefd[1]);
  auto started = process::start_program(start);
  ::close(pipefd[1]);
  if (!started.ok()) {
    ::close(pipefd[0]);
    return Err(fmt::format("could not start {}: {}", argv[0], text::os_error(started.error().error)));
  }
  pid_t pid = started.value();
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Above 1 MiB the text is cut to its last 512 KiB, so a child that prints a lot cannot grow
      // it without bound while its tail stays for the error text.
      if (out.size() > (1u << 20)) out.erase(0, out.size() - (1u << 19));  // keep the tail only
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  // Retried when a signal interrupts the wait; status is the raw wait status, decoded by the
  // caller.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::make_pair(status, std::move(out));
}

Result<void, std::string> install_appimage(const ReleaseFile& release, const std::string& target) {
  // The copy is made in the target's own folder so the rename stays within one file system and
  // swaps the file in one step.
  auto copy = PrivateCopy::of(release, "update.AppImage", folder_of(target));
  if (!copy.ok()) return Err(fmt::format("could not write the new AppImage next to {}: {}", target, copy.error()));
  // The mode is set before the rename so the new image is executable as soon as it has the
  // target's name; on failure the old image stays and the copy's folder goes with the copy.
  if (::chmod(copy->path().c_str(), 0755) != 0 || ::rename(copy->path().c_str(), target.c_str()) != 0)
    return Err(fmt::format("could not replace the AppImage {}: {}", target, text::os_error(errno)));
  sync_folder(folder_of(target));
  return {};
}

Result<void, std::string> install_deb(const ReleaseFile& release) {
  // Without a folder given, the copy goes under ReleaseFile::temp_root().
  auto copy = PrivateCopy::of(release, "vemro-update.deb");
  if (!copy.ok()) return Err("could not write the downloaded package: " + copy.error());
  auto ran = run_program({"pkexec", kDpkg, "-i", copy->path()});
  if (!ran.ok()) return Err(ran.error());
  auto [status, out] = std::move(ran).value();
  // Only a normal exit with status 0 counts as installed; otherwise the text names the exit status
  // or the signal.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status) ? fmt::format("ended with status {}", WEXITSTATUS(status))
                                      : fmt::format("was ended by signal {}", WTERMSIG(status));
  std::string tail = output_tail(std::move(out));
  return Err(fmt::format("the package could not be installed (pkexec {} -i {}){}{}", kDpkg, how,
                         tail.empty() ? "" : ": ", tail));
}

}  // namespace

InstallPlan plan_install(std::optional<std::string_view> bundle_type, const char* appimage_env) {
  InstallPlan plan;
  // An absent bundle type compares unequal to both kinds and falls through to the last reason.
  if (bundle_type == "deb") {
    plan.kind = InstallKind::Deb;
    return plan;
  }
  if (bundle_type == "appimage") {
    // The variable is inherited by every program the image starts, so it is trusted only in an
    // executable that was itself packaged as an AppImage, and only for an existing file.
    if (!appimage_env || appimage_env[0] != '/') {
      plan.reason = "the application cannot install the update itself: the AppImage it runs from is unknown "
                    "($APPIMAGE is not set to an absolute path)";
      return plan;
    }
    char real[PATH_MAX];
    struct stat st {};
    // realpath resolves links and relative parts, and the plan keeps the resolved path, so the
    // later rename replaces the file itself rather than a link to it.
    if (!::realpath(appimage_env, real) || ::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
      plan.reason = fmt::format("the application cannot install the update itself: the AppImage {} is not a file",
                                appimage_env);
      return plan;
    }
    plan.kind = InstallKind::AppImage;
    plan.appimage = real;
    return plan;
  }
  plan.reason = fmt::format(
      "the application cannot install the update itself ({}); install the new release by hand",
      bundle_type ? fmt::format("package kind: {}", *bundle_type) : std::string("it was not installed from a package"));
  return plan;
}

// Reads this process's own bundle type and environment.
InstallPlan plan_install_here() { return plan_install(manifest::bundle_type(), std::getenv("APPIMAGE")); }

Result<PrivateCopy, std::string> PrivateCopy::of(const ReleaseFile& release, std::string_view file_name,
                                                 const std::string& near_folder) {
  // The name must be one path component, so the copy cannot land outside its folder.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
    return Err(fmt::format("invalid file name {}", file_name));
  std::string tmpl = near_folder.empty() ? ReleaseFile::temp_root() + "/vemro-update-XXXXXX"
                                         : near_folder + "/.vemro-update-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place and creates the folder for the owner only.
  if (!::mkdtemp(tmpl.data())) return Err(text::os_error(errno));
  // The copy owns the folder from here on, so each error return below removes it.
  PrivateCopy copy(tmpl, tmpl + "/" + std::string(file_name));
  // A hard link first: no bytes are copied.
  auto linked = release.link_as(copy.path_);
  if (linked.ok()) {
    // The same file under a second name: its mode is already 0600.
    if (::fsync(release.fd()) != 0) return Err(text::os_error(errno));
    return copy;
  }
  // Only these errors fall back to a copy, e.g. EXDEV when the folder is on another file system;
  // any other fails.
  if (linked.error() != EXDEV && linked.error() != EPERM && linked.error() != EMLINK)
    return Err(text::os_error(linked.error()));
  // Another file system (or one without links): a copy, made by the kernel.
  auto made = ReleaseFile::create(tmpl, false);
  if (!made.ok()) return Err(made.error());
  auto copied = made->append_copy_of(release);
  // The copy is synced before it gets its final name, so a file under that name is complete.
  if (copied.ok()) copied = made->sync();
  if (copied.ok() && ::rename(made->path().c_str(), copy.path_.c_str()) != 0) copied = Err(text::os_error(errno));
  if (!copied.ok()) return Err(copied.error());
  return copy;
}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // The moved-from object is left empty so only one destructor removes the folder.
  other.folder_.clear();
  other.path_.clear();
}

PrivateCopy::~PrivateCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ec);
}

std::string download_folder(const InstallPlan& plan) {
  // An AppImage's download goes to the image's own folder; an empty text for the other kinds.
  return plan.kind == InstallKind::AppImage ? folder_of(plan.appimage) : std::string();
}

Result<void, std::string> install_update(const ReleaseFile& verified, const InstallPlan& plan) {
  switch (plan.kind) {
    case InstallKind::AppImage: return install_appimage(verified, plan.appimage);
    case InstallKind::Deb: return install_deb(verified);
    case InstallKind::Unsupported: break;
  }
  // An unsupported plan returns its reason; a plan without one gets the general text.
  return Err(plan.reason.empty() ? std::string("the application cannot install the update itself") : plan.reason);
}

}  // namespace vemro::updater
