// Host grids for the tests of every operation: a row-major grid of floats,
// random grids, upload and read-back of device arrays and buffers, bitwise
// comparison, and the device / execution-mode configurations under which
// results must come out bit for bit the same.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "runtime/usm_ptr.hpp"

namespace vorn_test {

// A row-major host grid.
struct HostGrid {
  int rows = 0;
  int cols = 0;
  std::vector<float> cells;

  HostGrid() = default;
  HostGrid(int r, int c, float value = 0.0f) : rows(r), cols(c), cells(static_cast<std::size_t>(r) * c, value) {}
  float& at(int r, int c) { return cells[static_cast<std::size_t>(r) * cols + c]; }
  float at(int r, int c) const { return cells[static_cast<std::size_t>(r) * cols + c]; }
  sycl::range<2> extent() const { return {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)}; }
};

// Uniform values in [-100, 100) from a fixed seed.
inline HostGrid random_grid(int rows, int cols, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  HostGrid grid(rows, cols);
  for (float& cell : grid.cells) cell = value(engine);
  return grid;
}

// A device array with its own allocation holding `grid` (nothing copied back).
inline usm_ptr<float, 2> upload(HostGrid& grid, sycl::queue& q) {
  return usm_ptr<float, 2>(grid.extent(), q, grid.cells.data(), false, false);
}

// The contents of a device array, after waiting for the work on its queue.
inline HostGrid download(const usm_ptr<float, 2>& array) {
  HostGrid grid(static_cast<int>(array.extent()[0]), static_cast<int>(array.extent()[1]));
  array.queue().wait_and_throw();
  if (array.count() != 0) array.queue().memcpy(grid.cells.data(), array.data(), array.byte_size()).wait();
  return grid;
}

// A buffer with its own storage holding a copy of `grid` (never written back).
inline sycl::buffer<float, 2> make_buffer(const HostGrid& grid) {
  sycl::buffer<float, 2> buffer(grid.extent());
  sycl::host_accessor access(buffer, sycl::write_only);
  if (!grid.cells.empty()) std::memcpy(access.get_pointer(), grid.cells.data(), grid.cells.size() * sizeof(float));
  return buffer;
}

inline HostGrid read_buffer(sycl::buffer<float, 2>& buffer) {
  HostGrid grid(static_cast<int>(buffer.get_range()[0]), static_cast<int>(buffer.get_range()[1]));
  sycl::host_accessor access(buffer, sycl::read_only);
  if (!grid.cells.empty()) std::memcpy(grid.cells.data(), access.get_pointer(), grid.cells.size() * sizeof(float));
  return grid;
}

// Bitwise equality of two grids of one extent (NaN patterns included).
inline void expect_same_bits(const HostGrid& expected, const HostGrid& actual) {
  ASSERT_EQ(expected.rows, actual.rows);
  ASSERT_EQ(expected.cols, actual.cols);
  for (int r = 0; r < expected.rows; ++r)
    for (int c = 0; c < expected.cols; ++c) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      std::memcpy(&a, &expected.cells[static_cast<std::size_t>(r) * expected.cols + c], sizeof a);
      std::memcpy(&b, &actual.cells[static_cast<std::size_t>(r) * actual.cols + c], sizeof b);
      ASSERT_EQ(a, b) << "cell (" << r << ", " << c << "): " << expected.at(r, c) << " vs " << actual.at(r, c);
    }
}

inline void expect_near(const HostGrid& expected, const HostGrid& actual, float tolerance) {
  ASSERT_EQ(expected.rows, actual.rows);
  ASSERT_EQ(expected.cols, actual.cols);
  for (int r = 0; r < expected.rows; ++r)
    for (int c = 0; c < expected.cols; ++c)
      ASSERT_NEAR(expected.at(r, c), actual.at(r, c), tolerance) << "cell (" << r << ", " << c << ")";
}

// Where and how kernels run.
struct RunConfig {
  const char* name;
  bool simulated_gpu;
  hostsycl::exec_mode mode;
  unsigned threads;  // parallel mode only; 0: the hardware's
};

inline const std::vector<RunConfig>& run_configs() {
  static const std::vector<RunConfig> configs = {
      {"cpu_serial", false, hostsycl::exec_mode::serial, 0},
      {"cpu_reverse", false, hostsycl::exec_mode::reverse, 0},
      {"cpu_parallel", false, hostsycl::exec_mode::parallel, 4},
      {"gpu_shuffled", true, hostsycl::exec_mode::shuffled, 0},
      {"gpu_parallel", true, hostsycl::exec_mode::parallel, 3},
  };
  return configs;
}

// Runs f(queue) on an in-order queue of the configuration's device and mode
// and returns its result, which must hold only host data.
template <typename F>
auto run_in(const RunConfig& config, F&& f) {
  std::optional<hostsycl::sim::scoped_registry> registry;
  if (config.simulated_gpu)
    registry.emplace(std::vector<hostsycl::sim::device_desc>{hostsycl::sim::hip_gpu("gpu", "gfx1030", 8ull << 30)});
  hostsycl::scoped_exec_mode mode(config.mode);
  const unsigned threads = hostsycl::get_thread_count();
  hostsycl::set_thread_count(config.threads);
  sycl::queue q = config.simulated_gpu ? sycl::queue(sycl::gpu_selector_v, sycl::property::queue::in_order{})
                                       : sycl::queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  auto result = f(q);
  q.wait_and_throw();
  hostsycl::set_thread_count(threads);
  return result;
}

// Runs f in every configuration and expects the bits of the first.
template <typename F>
void expect_same_in_every_config(F&& f) {
  const auto& configs = run_configs();
  const auto reference = run_in(configs.front(), f);
  for (std::size_t k = 1; k < configs.size(); ++k) {
    SCOPED_TRACE(configs[k].name);
    const auto result = run_in(configs[k], f);
    ASSERT_EQ(reference.size(), result.size());
    for (std::size_t g = 0; g < reference.size(); ++g) expect_same_bits(reference[g], result[g]);
  }
}

}  // namespace vorn_test
