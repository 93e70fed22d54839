#include "manifest/bundle_type.hpp"

#ifndef VEMRO_PACKAGE_KIND
#error "VEMRO_PACKAGE_KIND is set by manifest/updater_options.cmake"
#endif

// Four bytes in a section of their own (the text, NUL-padded), so that the packaging step can
// rewrite them in a built executable (objcopy --update-section) without relinking.
extern "C" {
__attribute__((section(".vemro_pkgkind"), used)) const char vemro_package_kind_marker[4] = VEMRO_PACKAGE_KIND;
}

namespace vemro::manifest {

std::optional<std::string_view> bundle_type_for_marker(std::string_view marker) {
  if (marker == "DEB") return "deb";
  if (marker == "RPM") return "rpm";
  if (marker == "APP") return "appimage";
  if (marker == "MSI") return "msi";
  if (marker == "NSS") return "nsis";
  return std::nullopt;
}

std::string package_kind_marker() {
  // The initialiser above is only what the build wrote: hide the pointer's origin from the
  // optimiser so that the bytes are read from the section as the executable holds them.
  const char* p = vemro_package_kind_marker;
  asm("" : "+r"(p));
  std::string out;
  for (size_t i = 0; i < sizeof vemro_package_kind_marker && p[i] != '\0'; ++i) out.push_back(p[i]);
  return out;
}

std::optional<std::string_view> bundle_type() { return bundle_type_for_marker(package_kind_marker()); }

}  // namespace vemro::manifest
