// For tests only: puts the runtime's process-wide state back to how it is when
// the library is loaded. Nothing in the library calls it, and it is not
// exported from the shared library.
#pragma once

// Every family callback table back to the do-nothing defaults, and both
// asynchronous-error flags cleared. (The pinned pool registry has its own
// release function.)
void reset_runtime_state_for_tests() noexcept;
