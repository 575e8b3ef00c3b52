// The narrow interface between the kernel-dispatch templates of the handler
// and the compiled engine. A launch is a number of units (rows of a 2-D
// range, items of a 1-D range, or work-groups of an nd-range) that the engine
// cuts into chunks; the templates run one chunk at a time with the kernel
// inlined into their loops, so the only indirect call is one per chunk (range
// kernels) or one per work-item (nd-range kernels, which may suspend).
#pragma once

#include <cstddef>
#include <cstdint>

#include "../config.hpp"
#include "hooks.hpp"

namespace hostsycl::detail {

enum class launch_order : std::uint8_t { forward, reverse, shuffled };

struct chunk_info {
  std::size_t index;  // chunk number, below the launch's chunk count
  std::size_t begin;  // first unit of the chunk
  std::size_t end;    // one past the last unit
  launch_order order;
  std::uint64_t seed;  // for launch_order::shuffled
  bool strict;         // check that every item of a group reaches every barrier
};

struct launch_stats {
  std::uint64_t fiber_groups = 0;
  std::uint64_t barriers = 0;
};

struct launch_desc {
  std::size_t units;         // rows, items or groups
  std::size_t unit_items;    // work-items per unit
  std::size_t local_bytes;   // local memory per group, alignment slack included
  std::size_t local_align;   // alignment of the local-memory arena
  bool nd_range;             // units are work-groups
  void* kernel;              // the command's launch state
  // Per-thread state: for nd-range kernels a copy of the kernel made while
  // the thread's arena is bound; for range kernels the launch state itself.
  void* (*make_thread_state)(void* kernel);
  void (*destroy_thread_state)(void* state);
  // Runs the units of one chunk; may throw (the launch is then abandoned).
  void (*run_chunk)(void* state, const chunk_info& chunk, launch_stats& stats);
  // Reductions: sizes the per-chunk partials, and combines them in chunk
  // order into the targets once every chunk has run. Null without reductions.
  void (*prepare)(void* kernel, std::size_t chunks);
  void (*finish)(void* kernel);
};

// Runs a launch on queue `q` in the mode of its device; throws the first
// failure of a kernel.
HOSTSYCL_EXPORT void launch(queue_impl& q, const launch_desc& desc);

// Runs the groups [chunk.begin, chunk.end) of an nd-range launch on the group
// executor of the calling thread, in the chunk's order; throws the first
// failure of an item.
HOSTSYCL_EXPORT void run_group_chunk(const chunk_info& chunk, std::size_t local_size,
                                     void (*run_item)(void* ctx, std::size_t group, std::size_t local), void* ctx,
                                     launch_stats& stats);

// Synchronous checks made when a command is recorded.
HOSTSYCL_EXPORT void check_nd_range(const queue_impl& q, const std::size_t* global, const std::size_t* local, int dims);
HOSTSYCL_EXPORT void check_local_memory(const queue_impl& q, std::size_t bytes);

// Runs first in every copy and fill command on queue `q`: counts it as a
// transfer of the queue's device, and throws the error its faults inject.
HOSTSYCL_EXPORT void start_transfer(queue_impl& q);

// The bodies of copy and fill commands on queue `q`: in parallel mode large
// ones are spread over the worker pool, otherwise they run on the calling
// thread. copy_memory gives memmove's result for overlapping ranges;
// fill_memory writes `count` copies of the `pattern_bytes` bytes at
// `pattern`, one after another from `dst`.
HOSTSYCL_EXPORT void copy_memory(queue_impl& q, void* dst, const void* src, std::size_t bytes);
HOSTSYCL_EXPORT void fill_memory(queue_impl& q, void* dst, const void* pattern, std::size_t pattern_bytes,
                                 std::size_t count);

// A permutation of [begin, end) drawn from `seed`, for the shuffled mode.
HOSTSYCL_EXPORT void shuffled_indices(std::size_t begin, std::size_t end, std::uint64_t seed, std::size_t* out);

}  // namespace hostsycl::detail
