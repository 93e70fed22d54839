// The package-kind marker: three letters that the packaging step writes into the executable
// when it wraps the program into an installable package, and the kind the window shell reports
// for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro::manifest {

// The name of the executable's section that holds the marker: four bytes, the text padded with
// NUL bytes.
inline constexpr std::string_view kPackageKindSection = ".vemro_pkgkind";

// "DEB" -> "deb", "RPM" -> "rpm", "APP" -> "appimage", "MSI" -> "msi", "NSS" -> "nsis";
// any other text, or a length other than three, -> no kind.
std::optional<std::string_view> bundle_type_for_marker(std::string_view marker);

// The marker this executable carries: the bytes of its section up to the first NUL.
std::string package_kind_marker();

// The kind reported by the window shell's `bundle_type` query (JSON null when none).
std::optional<std::string_view> bundle_type();

}  // namespace vemro::manifest
