// The wall-clock timer of DuneSimulation: samples of a monotonic clock, the
// fastest reported in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace arrakis {

class ExecutionTimer {
 public:
  void start();
  void stop();  // appends one sample (64-bit ticks)

  // The smallest sample in milliseconds; raises std::runtime_error("No
  // measurements is done") when there is none.
  double fastest_ms();

 private:
  std::vector<std::int64_t> samples_;
  std::size_t sorted_count_ = 0;
  std::chrono::steady_clock::time_point start_ticks_{};
  std::chrono::steady_clock::time_point stop_ticks_{};
};

// "Execution time: {} ms", the number in the shortest form that reads back
// to the same double.
std::string execution_time_message(double milliseconds);

}  // namespace arrakis
