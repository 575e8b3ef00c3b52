// Names the step a test was at should the process crash or hang there. An
// assertion's failure names its step through SCOPED_TRACE; a crash, a
// sanitizer's report or a call that never returns ends the process before
// any trace is printed.
//
//   vorn_test::StepWatch watch(std::chrono::seconds(60));  // one at a time per process
//   watch.start("fault at kernel 11 of 17, memory of bytes 01");
//   ... the call ...
//   watch.stop();
//
// While a step runs, a fatal signal (SIGSEGV, SIGFPE, SIGBUS, SIGILL,
// SIGABRT) writes the step to stderr and then takes the action it had
// before (a sanitizer's report, or the default), a sanitizer's report that
// ends the process writes it too, and a step that outlasts the deadline
// writes the step and aborts the process.
#pragma once

#include <chrono>
#include <string>

namespace vorn_test {

class StepWatch {
 public:
  explicit StepWatch(std::chrono::seconds deadline);
  ~StepWatch();  // restores the actions it replaced
  StepWatch(const StepWatch&) = delete;
  StepWatch& operator=(const StepWatch&) = delete;

  // `step` (cut to its first 511 characters) is what a report names.
  void start(const std::string& step);
  void stop();

 private:
  std::chrono::seconds deadline_;
};

}  // namespace vorn_test
