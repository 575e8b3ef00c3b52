// Marks a function as one of the library's exports: C linkage (an unmangled
// name) and default visibility. Everything else the library contains is
// hidden, so the exports are the whole of what the host can call.
#pragma once

#define VORN_EXPORT extern "C" __attribute__((visibility("default")))
