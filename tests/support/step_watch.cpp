#include "support/step_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vorn_test {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT};
constexpr std::size_t step_capacity = 512;  // bytes of the step's text, its terminating zero included

// Written by start() before the step runs, read only by the handlers.
char step_text[step_capacity] = "";
volatile sig_atomic_t step_running = 0;
struct sigaction previous_actions[NSIG];

void write_text(const char* text) {
  // Nothing can be done about a failed write while the process goes down.
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

void on_fatal_signal(int signal) {
  if (step_running) {
    write_text("\n*** the process ends during the step: ");
    write_text(step_text);
    write_text("\n");
  }
  // The previous action takes the signal: a fault raised by an instruction
  // comes again when the instruction is repeated on return, others are raised anew.
  sigaction(signal, &previous_actions[signal], nullptr);
  if (signal == SIGABRT) raise(signal);
}

void on_deadline(int) {
  write_text("\n*** a step did not end in time: ");
  write_text(step_text);
  write_text("\n");
  sigaction(SIGABRT, &previous_actions[SIGABRT], nullptr);
  std::abort();
}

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
}

StepWatch::~StepWatch() {
  stop();
  for (const int signal : fatal_signals) sigaction(signal, &previous_actions[signal], nullptr);
  sigaction(SIGALRM, &previous_actions[SIGALRM], nullptr);
}

void StepWatch::start(const std::string& step) {
  step_running = 0;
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
