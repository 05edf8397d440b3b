// Test helpers of the configuration tests, from the shared support library.
#pragma once

#include "support/env.h"
#include "support/temp_dir.h"

namespace config_test {

using testing_support::TempDir;

using testing_support::ScopedEnv;
using testing_support::SlurpFile;

}  // namespace config_test
