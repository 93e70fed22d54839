// The current project-database path, behind one lock.
#pragma once

#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace vemro::db {

struct DbState {
  // Absent until a database is created, opened or saved as.
  Guarded<std::optional<std::string>> current_path;
};

}  // namespace vemro::db
