// The list of files named on the command line (of this launch or of a second one) that the
// page has not fetched yet.
#pragma once

#include <string>
#include <vector>

#include "core/guarded.hpp"

namespace vemro::app {

struct OpenedFiles {
  Guarded<std::vector<std::string>> paths;
};

}  // namespace vemro::app
