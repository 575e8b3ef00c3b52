/*
 * Records each host callback the library makes as a CallbackEvent in the one live
 * CallbackRecorder, which the plain-function slots reach through a file-level pointer.
 * Slots<Source> stamps every event with its source, so callbacks() and device_callbacks() hand out
 * tables whose events differ only in that tag. A recorder must exist before the table's functions
 * are called; calls made with none alive are dropped and cancel queries answer 0. A mutex guards
 * the log, the query count and the settings, so slots and readers can run on different threads.
 */
#include "support/callback_recorder.hpp"

#include <cassert>
#include <stdexcept>
#include <utility>

namespace vorn_test {
namespace {

// The one live recorder, set by its constructor and cleared by its destructor; the slots find it
// here because they are plain functions with no context.
CallbackRecorder* active = nullptr;

template <CallbackSource Source>
struct Slots {
  static void progress(double percent) {
    if (active) active->record(progress_event(percent, Source));
  }
  // The query and its answer are logged inside answer_cancel_query; the library sees 1 for cancel
  // and 0 otherwise, also when no recorder is alive.
  static std::uint8_t cancel_requested() { return active && active->answer_cancel_query(Source) ? 1 : 0; }
  static void info(const char* text) {
    if (active) active->record(info_event(text, Source));
  }
  static void spare_message(const char* text) {
    if (!active) return;
    CallbackEvent e = info_event(text, Source);
    // Built as an info event for its text, then retagged.
    e.kind = CallbackKind::spare_message;
    active->record(std::move(e));
  }
  static void error(const char* text) {
    if (!active) return;
    active->record(error_event(text, Source));
    // The event is recorded before throwing, so the log keeps the error even when the slot throws.
    if (active->error_slot_throws()) throw std::runtime_error("error slot failed");
  }
  static void reserve_memory(std::uint64_t bytes) {
    if (active) active->record(reserve_event(bytes, Source));
  }
  static void release_memory(std::uint64_t bytes) {
    if (active) active->record(release_event(bytes, Source));
  }
  static void reserved() {
    if (!active) return;
    CallbackEvent e;
    e.kind = CallbackKind::reserved;
    e.source = Source;
    active->record(std::move(e));
  }

  // Brace initialisation fills HostCallbacks by position, so this order must match its field
  // order, the one the public header test checks.
  static HostCallbacks record() {
    return {progress, cancel_requested, info, spare_message, error, reserve_memory, release_memory, reserved};
  }
};

CallbackEvent make(CallbackKind kind, CallbackSource source) {
  CallbackEvent e;
  e.kind = kind;
  e.source = source;
  return e;
}

}  // namespace

CallbackEvent progress_event(double percent, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::progress, source);
  e.percent = percent;
  return e;
}

CallbackEvent cancel_event(bool answer, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::cancel_query, source);
  e.answer = answer;
  return e;
}

CallbackEvent info_event(std::string text, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::info, source);
  e.text = std::move(text);
  return e;
}

CallbackEvent error_event(std::string text, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::error, source);
  e.text = std::move(text);
  return e;
}

CallbackEvent reserve_event(std::uint64_t bytes, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::reserve_memory, source);
  e.bytes = bytes;
  return e;
}

CallbackEvent release_event(std::uint64_t bytes, CallbackSource source) {
  CallbackEvent e = make(CallbackKind::release_memory, source);
  e.bytes = bytes;
  return e;
}

std::ostream& operator<<(std::ostream& out, CallbackKind kind) {
  switch (kind) {
    case CallbackKind::progress: return out << "progress";
    case CallbackKind::cancel_query: return out << "cancel_requested";
    case CallbackKind::info: return out << "info";
    case CallbackKind::spare_message: return out << "spare_message";
    case CallbackKind::error: return out << "error";
    case CallbackKind::reserve_memory: return out << "reserve_memory";
    case CallbackKind::release_memory: return out << "release_memory";
    case CallbackKind::reserved: return out << "reserved";
  }
  // Reached only for a value outside the enumerators.
  return out << "?";
}

std::ostream& operator<<(std::ostream& out, const CallbackEvent& e) {
  out << e.kind << '(';
  switch (e.kind) {
    case CallbackKind::progress: out << e.percent; break;
    case CallbackKind::cancel_query: out << "-> " << (e.answer ? "true" : "false"); break;
    case CallbackKind::info:
    case CallbackKind::spare_message:
    case CallbackKind::error: out << '"' << e.text << '"'; break;
    case CallbackKind::reserve_memory:
    case CallbackKind::release_memory: out << e.bytes; break;
    case CallbackKind::reserved: break;
  }
  out << ')';
  // Events from the operation's own table print with no tag.
  if (e.source == CallbackSource::device_exports) out << " [device exports]";
  return out;
}

void PrintTo(const CallbackEvent& event, std::ostream* out) { *out << event; }

CallbackRecorder::CallbackRecorder() {
  // The check holds only in builds without NDEBUG.
  assert(active == nullptr && "only one CallbackRecorder may live at a time");
  active = this;
}

// From here on slots drop their calls and cancel queries answer 0.
CallbackRecorder::~CallbackRecorder() { active = nullptr; }

// The two tables differ only in the source stamped on each event.
HostCallbacks CallbackRecorder::callbacks() const { return Slots<CallbackSource::operation>::record(); }

HostCallbacks CallbackRecorder::device_callbacks() const { return Slots<CallbackSource::device_exports>::record(); }

// 0 means no query ever cancels; otherwise the nth query and all later ones answer true.
void CallbackRecorder::cancel_from_query(unsigned n) {
  std::lock_guard lock(mutex_);
  cancel_from_ = n;
}

void CallbackRecorder::make_error_slot_throw(bool on) {
  std::lock_guard lock(mutex_);
  error_slot_throws_ = on;
}

std::vector<CallbackEvent> CallbackRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CallbackKind> CallbackRecorder::kinds() const {
  std::lock_guard lock(mutex_);
  std::vector<CallbackKind> out;
  for (const CallbackEvent& e : events_) out.push_back(e.kind);
  return out;
}

std::vector<double> CallbackRecorder::progress_values() const {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (const CallbackEvent& e : events_)
    if (e.kind == CallbackKind::progress) out.push_back(e.percent);
  return out;
}

std::vector<std::string> CallbackRecorder::messages(CallbackKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const CallbackEvent& e : events_)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

unsigned CallbackRecorder::cancel_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void CallbackRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  // The query count resets with the log, so a cancel_from_query setting counts again from here;
  // the settings themselves stay.
  queries_ = 0;
}

void CallbackRecorder::record(CallbackEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

bool CallbackRecorder::answer_cancel_query(CallbackSource source) {
  std::lock_guard lock(mutex_);
  ++queries_;
  // With cancel_from_ at 3, queries one and two answer false and the third and every later one
  // true.
  const bool answer = cancel_from_ != 0 && queries_ >= cancel_from_;
  events_.push_back(cancel_event(answer, source));
  return answer;
}

bool CallbackRecorder::error_slot_throws() const {
  std::lock_guard lock(mutex_);
  return error_slot_throws_;
}

}  // namespace vorn_test
