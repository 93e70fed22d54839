// The SQLite layer lives in the workflow library, whose run store opens its connection through
// the same helper; the application's database code keeps including it from here.
#pragma once

#include "storage/sqlite.hpp"
