// Memory blocks shared by buffer storage and USM: aligned heap blocks that
// fail by returning null, and the poisoning of new device memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hostsycl::detail {

struct device_impl;

// What new device memory of `dev` is filled with (faults::poison_pattern),
// so that a kernel that reads memory nobody wrote meets values no run
// writes instead of zero pages by luck; empty where the description asks
// for no poison.
std::vector<std::uint8_t> poison_pattern_of(device_impl& dev);
// Fills the first min(bytes, device_desc::poison_bytes) bytes of the new
// block `p` of `bytes` with `pattern` over and over: only the start of a
// block, and nothing of a block above device_desc::poison_max_block.
void poison_memory(void* p, std::size_t bytes, const device_impl& dev, std::span<const std::uint8_t> pattern) noexcept;

// A heap block of `bytes` (0 allowed) aligned to `align` (a power of two, at
// least sizeof(void*)), or null when it cannot be had. Sizes no machine can
// provide are refused before the allocator sees them. Blocks of 128 KiB or
// more are mappings of their own, from 512 KiB in huge pages where the system
// gives them; freed ones are kept (up to 1 GiB in all, and a sixteenth of the
// machine's memory) for requests of the same size.
void* heap_allocate(std::size_t bytes, std::size_t align) noexcept;
// Releases a block from heap_allocate; `bytes` is the size it was made with.
void heap_release(void* p, std::size_t bytes) noexcept;

// Maps and writes one huge-page block (for requests of 512 KiB to 2 MiB) and
// keeps it for reuse, once per process: called when a queue that launches in
// parallel is created. Fresh memory under virtualisation can cost ms at its
// first touch: MedianFilter's 0.7 MiB of band edge rows at 2048², in one huge
// page, made its first call on 8 threads take 4.6 to 9.5 ms in some runs on
// the machine measured, against 0.45 to 0.65 ms later; that cost now falls on
// the queue's creation, not on a call.
void prepare_heap() noexcept;

}  // namespace hostsycl::detail
