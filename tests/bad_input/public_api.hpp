// The public C header, in a namespace of its own: the cases call the exports
// exactly as a host does, and the header's records stay apart from the
// library's C++ records of the same names. Its standard headers come first,
// outside the namespace.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace c_api {
#include "vorn/vorn.h"
}
