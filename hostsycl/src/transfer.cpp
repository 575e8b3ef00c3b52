// Copies and fills (queue and handler memcpy, memset, fill and copy): their
// count and injected failures, and their bodies.
//
// In parallel mode a large copy or fill is cut into pieces that the worker
// pool runs side by side: besides the bandwidth of several cores, the first
// touch of freshly allocated memory (a page fault and a page clear per page)
// is then spread over the threads instead of running on one. Small transfers
// and every other mode run on the calling thread, front to back, as a single
// memcpy or fill would.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <hostsycl/sim.hpp>

#include "engine.hpp"
#include "queue_impl.hpp"

namespace hostsycl::detail {
namespace {

// Transfers below this size run on the calling thread: waking the pool costs
// more than it saves.
constexpr std::size_t parallel_transfer_bytes = std::size_t{1} << 20;
// Bytes per piece of a parallel transfer (rounded to whole elements for a
// fill), and the most pieces.
constexpr std::size_t transfer_piece_bytes = std::size_t{256} << 10;
constexpr std::size_t max_transfer_pieces = 64;

// The fill pattern repeated into a block of about this size, copied from the
// cache over the target.
constexpr std::size_t pattern_tile_bytes = 4096;

bool runs_in_parallel(queue_impl& q, std::size_t bytes) {
  return bytes >= parallel_transfer_bytes && q.device()->current_mode() == exec_mode::parallel;
}

// Pieces of `units` elements of `unit_bytes` each, about transfer_piece_bytes
// a piece.
std::size_t piece_count(std::size_t units, std::size_t unit_bytes) {
  const std::size_t bytes = units * unit_bytes;
  return std::clamp<std::size_t>(bytes / transfer_piece_bytes, 1, std::min(max_transfer_pieces, units));
}

// Piece `piece` of `pieces` nearly equal pieces of [0, total).
struct piece_bounds {
  std::size_t begin, end;

  piece_bounds(std::size_t total, std::size_t pieces, std::size_t piece) {
    const std::size_t per = (total + pieces - 1) / pieces;
    begin = std::min(total, piece * per);
    end = std::min(total, begin + per);
  }
};

struct copy_job {
  std::byte* dst;
  const std::byte* src;
  std::size_t bytes;
  std::size_t pieces;

  static void run(void* ctx, std::size_t piece, unsigned) noexcept {
    const auto& job = *static_cast<const copy_job*>(ctx);
    const piece_bounds p(job.bytes, job.pieces, piece);
    if (p.end > p.begin) std::memcpy(job.dst + p.begin, job.src + p.begin, p.end - p.begin);
  }
};

// Writes `count` copies of the `size`-byte pattern at `dst`.
void fill_elements(std::byte* dst, const std::byte* pattern, std::size_t size, std::size_t count) noexcept {
  if (size == 1) {
    std::memset(dst, std::to_integer<int>(pattern[0]), count);
    return;
  }
  if (size > pattern_tile_bytes / 2 || count < 2) {
    for (std::size_t k = 0; k < count; ++k) std::memcpy(dst + k * size, pattern, size);
    return;
  }
  // A tile of whole patterns, then the tile over and over: every read comes
  // from the first level cache.
  alignas(64) std::byte tile[pattern_tile_bytes];
  const std::size_t per_tile = std::min(count, pattern_tile_bytes / size);
  for (std::size_t k = 0; k < per_tile; ++k) std::memcpy(tile + k * size, pattern, size);
  const std::size_t tile_bytes = per_tile * size;
  std::size_t done = 0;
  const std::size_t total = count * size;
  for (; done + tile_bytes <= total; done += tile_bytes) std::memcpy(dst + done, tile, tile_bytes);
  std::memcpy(dst + done, tile, total - done);  // whole patterns: total and tile_bytes are multiples of size
}

struct fill_job {
  std::byte* dst;
  const std::byte* pattern;
  std::size_t size;
  std::size_t count;
  std::size_t pieces;

  static void run(void* ctx, std::size_t piece, unsigned) noexcept {
    const auto& job = *static_cast<const fill_job*>(ctx);
    const piece_bounds p(job.count, job.pieces, piece);
    if (p.end > p.begin) fill_elements(job.dst + p.begin * job.size, job.pattern, job.size, p.end - p.begin);
  }
};

}  // namespace

void start_transfer(queue_impl& q) {
  device_impl& dev = *q.device();
  ++dev.counters.transfers;
  std::lock_guard lock(dev.mutex);
  const bool fail_now = dev.faults.fail_transfer_before > 0 && --dev.faults.fail_transfer_before == 0;
  if (fail_now || dev.faults.failed) {
    dev.note_injected_failure();
    throw_error(sycl::errc::runtime, dev.desc.name + ": injected failure of a copy or fill");
  }
}

void copy_memory(queue_impl& q, void* dst, const void* src, std::size_t bytes) {
  if (bytes == 0 || dst == src) return;
  auto* out = static_cast<std::byte*>(dst);
  const auto* in = static_cast<const std::byte*>(src);
  // Overlapping ranges are not a valid copy; they get memmove's result rather
  // than whatever the pieces would make of them.
  const auto o = reinterpret_cast<std::uintptr_t>(out), i = reinterpret_cast<std::uintptr_t>(in);
  if (o < i + bytes && i < o + bytes) {
    std::memmove(out, in, bytes);
    return;
  }
  if (!runs_in_parallel(q, bytes)) {
    std::memcpy(out, in, bytes);
    return;
  }
  copy_job job{out, in, bytes, piece_count(bytes, 1)};
  run_chunks(chunk_job{&copy_job::run, &job, job.pieces}, true);
}

void fill_memory(queue_impl& q, void* dst, const void* pattern, std::size_t pattern_bytes, std::size_t count) {
  if (count == 0 || pattern_bytes == 0) return;
  auto* out = static_cast<std::byte*>(dst);
  const auto* with = static_cast<const std::byte*>(pattern);
  const std::size_t bytes = count * pattern_bytes;  // the target holds them: no overflow
  if (!runs_in_parallel(q, bytes)) {
    fill_elements(out, with, pattern_bytes, count);
    return;
  }
  fill_job job{out, with, pattern_bytes, count, piece_count(count, pattern_bytes)};
  run_chunks(chunk_job{&fill_job::run, &job, job.pieces}, true);
}

}  // namespace hostsycl::detail
