#include "support/step_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_TEST_SANITIZED 1
#endif
#endif
#if defined(VORN_TEST_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn_test {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT};
constexpr std::size_t step_capacity = 512;  // bytes of the step's text, its terminating zero included

// Written by start() before the step runs, read only by the handlers.
char step_text[step_capacity] = "";
volatile sig_atomic_t step_running = 0;
volatile sig_atomic_t step_reported = 0;  // a report of the running step was written
struct sigaction previous_actions[NSIG];

void write_text(const char* text) {
  // Nothing can be done about a failed write while the process goes down.
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

// Writes the running step, once, after `what`.
void report_step(const char* what) {
  if (!step_running || step_reported) return;
  step_reported = 1;
  write_text(what);
  write_text(step_text);
  write_text("\n");
}

void on_fatal_signal(int signal) {
  report_step("\n*** the process ends during the step: ");
  // The previous action takes the signal: a fault raised by an instruction
  // comes again when the instruction is repeated on return, others are raised anew.
  sigaction(signal, &previous_actions[signal], nullptr);
  if (signal == SIGABRT) raise(signal);
}

void on_deadline(int) {
  report_step("\n*** a step did not end in time: ");
  sigaction(SIGABRT, &previous_actions[SIGABRT], nullptr);
  std::abort();
}

// A sanitizer's report ends the process without a signal.
[[maybe_unused]] void on_sanitizer_death() { report_step("\n*** a sanitizer ends the process during the step: "); }

void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &previous_actions[signal]);
}

}  // namespace

StepWatch::StepWatch(std::chrono::seconds deadline) : deadline_(deadline) {
  for (const int signal : fatal_signals) install(signal, on_fatal_signal);
  install(SIGALRM, on_deadline);
#if defined(VORN_TEST_SANITIZED)
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

StepWatch::~StepWatch() {
  stop();
  for (const int signal : fatal_signals) sigaction(signal, &previous_actions[signal], nullptr);
  sigaction(SIGALRM, &previous_actions[SIGALRM], nullptr);
#if defined(VORN_TEST_SANITIZED)
  __sanitizer_set_death_callback(nullptr);
#endif
}

void StepWatch::start(const std::string& step) {
  step_running = 0;
  step_reported = 0;
  const std::size_t length = std::min(step.size(), step_capacity - 1);
  std::memcpy(step_text, step.data(), length);
  step_text[length] = '\0';
  step_running = 1;
  alarm(static_cast<unsigned>(deadline_.count()));
}

void StepWatch::stop() {
  alarm(0);
  step_running = 0;
}

}  // namespace vorn_test
