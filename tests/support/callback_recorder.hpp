// A recorder of host callbacks for the tests of the exports: every call of a
// HostCallbacks slot, with its argument, in order.
//
//   vorn_test::CallbackRecorder recorder;          // one at a time per process
//   recorder.cancel_from_query(2);                 // answer true from the 2nd query on
//   const HostCallbacks callbacks = recorder.callbacks();
//   ... run an export with &callbacks ...
//   EXPECT_EQ(recorder.events(), (std::vector<vorn_test::CallbackEvent>{
//       vorn_test::progress_event(0), vorn_test::reserve_event(64 << 20), ...}));
//
// The slots are plain functions that write into the recorder alive at the
// time; with none alive they do nothing and answer false. Two sets of slots
// tell apart the record passed to an operation (`callbacks()`) and the one
// given to CreateSyclQueue (`device_callbacks()`), through which asynchronous
// errors are reported.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/callbacks.hpp"

namespace vorn_test {

enum class CallbackKind { progress, cancel_query, info, spare_message, error, reserve_memory, release_memory, reserved };

// Which record the slot was taken from.
enum class CallbackSource { operation, device_exports };

struct CallbackEvent {
  CallbackKind kind = CallbackKind::progress;
  double percent = 0;        // progress
  std::string text;          // info, spare_message, error
  std::uint64_t bytes = 0;   // reserve_memory, release_memory
  bool answer = false;       // cancel_query: what the recorder answered
  CallbackSource source = CallbackSource::operation;

  friend bool operator==(const CallbackEvent&, const CallbackEvent&) = default;
};

// Expected events, for comparing whole sequences.
CallbackEvent progress_event(double percent, CallbackSource source = CallbackSource::operation);
CallbackEvent cancel_event(bool answer, CallbackSource source = CallbackSource::operation);
CallbackEvent info_event(std::string text, CallbackSource source = CallbackSource::operation);
CallbackEvent error_event(std::string text, CallbackSource source = CallbackSource::operation);
CallbackEvent reserve_event(std::uint64_t bytes, CallbackSource source = CallbackSource::operation);
CallbackEvent release_event(std::uint64_t bytes, CallbackSource source = CallbackSource::operation);

std::ostream& operator<<(std::ostream& out, CallbackKind kind);
std::ostream& operator<<(std::ostream& out, const CallbackEvent& event);
void PrintTo(const CallbackEvent& event, std::ostream* out);  // readable gtest failures

class CallbackRecorder {
 public:
  CallbackRecorder();  // becomes the process's recorder; only one may live at a time
  ~CallbackRecorder();
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;

  // A record whose eight slots write into this recorder.
  HostCallbacks callbacks() const;         // events marked CallbackSource::operation
  HostCallbacks device_callbacks() const;  // events marked CallbackSource::device_exports

  // cancel_requested answers true from the n-th query on (counting from 1);
  // 0, the default, never cancels.
  void cancel_from_query(unsigned n);

  // The error slot throws std::runtime_error after recording, to test what
  // happens when reporting itself fails.
  void make_error_slot_throw(bool on);

  std::vector<CallbackEvent> events() const;
  std::vector<CallbackKind> kinds() const;
  std::vector<double> progress_values() const;
  std::vector<std::string> messages(CallbackKind kind) const;  // texts of one kind, in order
  std::vector<std::string> errors() const { return messages(CallbackKind::error); }
  unsigned cancel_queries() const;
  void clear();

  // Used by the slots.
  void record(CallbackEvent event);
  bool answer_cancel_query(CallbackSource source);
  bool error_slot_throws() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CallbackEvent> events_;
  unsigned cancel_from_ = 0;
  unsigned queries_ = 0;
  bool error_slot_throws_ = false;
};

}  // namespace vorn_test
