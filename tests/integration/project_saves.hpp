// What the project-file tests save through vemro-cli, and how they read a project back with the
// sqlite3 program (another program than ours, waiting up to 5 s for a lock).
#pragma once

#include <string>

#include "core/json.hpp"
#include "db_test_support.hpp"

namespace vemro::wftest {

// A structure of one copper atom.
inline const Json kStructure = {{"lattice", {{"matrix", {{3.6, 0, 0}, {0, 3.6, 0}, {0, 0, 3.6}}}}},
                                {"sites", {{{"species", {{{"element", "Cu"}, {"occu", 1.0}}}}, {"xyz", {0, 0, 0}}}}}};

// The arguments of db_save_structure for it, under `name` in project "P".
inline Json save_args(const std::string& name) {
  return {{"structure", kStructure}, {"name", name}, {"projectId", "P"}};
}

using dbtest::sqlite3;

}  // namespace vemro::wftest
