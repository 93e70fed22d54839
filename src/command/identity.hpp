// The application's identity, shared by the shell, the command tool and the data-folder rules.
#pragma once

#include <string>

#include "core/result.hpp"

namespace vemro::command {

inline constexpr const char* kProductName = "Vemro";
inline constexpr const char* kVersion = "1.4.14";
inline constexpr const char* kIdentifier = "org.vemro.workbench";

// The application-data folder: an absolute $XDG_DATA_HOME, else $HOME/.local/share, then the
// identifier. An error text when neither gives an absolute folder. Nothing is created.
Result<std::string, std::string> resolve_app_data_dir();

}  // namespace vemro::command
