// What the platform tests expect that differs between the systems; defined
// in platform_posix_test.cpp and platform_win32_test.cpp.
#pragma once

#include <string>

namespace platform::test_system {

enum class Missing { file, folder };

// The error text the layer reports for a missing file, or for a path whose
// folder does not exist.
std::string missing_text(Missing what);

}  // namespace platform::test_system
