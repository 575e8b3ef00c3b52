// The per-cell helpers of the thermal kernels: the shared strip and
// neighbourhood helpers of src/kernel/, under the thermal namespace.
#pragma once

#include "kernel/neighbourhood.hpp"
#include "kernel/strip.hpp"

namespace thermal {
using namespace stencil;
}  // namespace thermal
