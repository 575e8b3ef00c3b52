// The host grids of the resampling tests, now shared by every test folder
// (support/host_grid.hpp); this name stays for code written against it.
#pragma once

#include "support/host_grid.hpp"

namespace resampling_test {
using namespace vorn_test;
}  // namespace resampling_test
