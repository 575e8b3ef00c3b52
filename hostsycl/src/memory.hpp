// Memory blocks shared by buffer storage and USM: aligned heap blocks that
// fail by returning null, and the poison pattern of simulated device memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostsycl::detail {

// 0x7FC0DEAD read as a float is a quiet NaN, so a kernel that reads memory
// nobody wrote produces NaNs instead of passing on zero pages by luck.
constexpr std::uint32_t poison_pattern = 0x7FC0DEAD;
// Fills the first min(bytes, limit) bytes of `p` with poison_pattern: only
// the start of a block (device_desc::poison_bytes).
void poison_memory(void* p, std::size_t bytes, std::size_t limit) noexcept;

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
