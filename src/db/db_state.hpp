// The current project-database path, behind one lock.
#pragma once

#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace vemro::db {

struct DbState {
  // Absent until a database is created, opened or saved as.
  Guarded<std::optional<std::string>> current_path;

  // The current path, or the default path when none is current; the poisoned-lock text when
  // the lock is poisoned. Touches no file.
  Result<std::string, std::string> resolve_path();
};

}  // namespace vemro::db
