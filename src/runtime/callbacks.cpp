/*
 * Keeps one callback table per family in a constant-initialised array, each starting as the
 * do-nothing defaults. Installing copies a caller's record over one family's table, and reporting
 * an error calls that table's error slot with the message. The test reset puts every table back to
 * the defaults and clears both asynchronous-error flags.
 */
#include "runtime/callbacks.hpp"

#include <array>

#include "runtime/async_errors.hpp"
#include "runtime/test_reset.hpp"

namespace {

void ignore_progress(double) {}
std::uint8_t never_cancel() { return 0; }
void ignore_message(const char*) {}
void ignore_memory(std::uint64_t) {}
void ignore_reserved() {}

constexpr HostCallbacks defaults{
    ignore_progress, never_cancel, ignore_message, ignore_message,
    ignore_message,  ignore_memory, ignore_memory, ignore_reserved,
};

// Built in a constexpr function so that constinit can fill all twelve tables at compile time.
constexpr std::array<HostCallbacks, callback_family_count> all_defaults() {
  std::array<HostCallbacks, callback_family_count> tables{};
  tables.fill(defaults);
  return tables;
}

// Constant-initialised, so every table holds the defaults before any code of
// the library runs.
constinit std::array<HostCallbacks, callback_family_count> family_tables = all_defaults();

}  // namespace

HostCallbacks default_callbacks() noexcept { return defaults; }

const HostCallbacks& family_callbacks(CallbackFamily family) noexcept {
  // The enumerator's value is the index; device_exports is 11, the last of the 12 tables.
  return family_tables[static_cast<std::size_t>(family)];
}

void install_callbacks(CallbackFamily family, const HostCallbacks& callbacks) noexcept {
  family_tables[static_cast<std::size_t>(family)] = callbacks;
}

void report_error(CallbackFamily family, const std::string& message) {
  family_callbacks(family).error(message.c_str());
}

void reset_runtime_state_for_tests() noexcept {
  family_tables = all_defaults();
  async_error_occurred = false;
  suppress_async_errors = false;
}
