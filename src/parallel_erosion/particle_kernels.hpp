// The kernels of the erosion's particle passes (the rules are in
// particle_rules.hpp), each submitted to the run's in-order queue without a
// wait (the row-ordered spawning excepted):
//
//   clear_accumulators        deposit_sum = deposit_count = 0 on every cell
//   spawn_particles           n fresh particles, alive_list[k] = k
//   spawn_particles_weighted  n candidates; the accepted ones are packed at
//                             the front through survivor_count
//   spawn_particles_in_row_order  either, the particles ordered by row band
//                             (the run's form; it waits for the band counts)
//   trace_particles           one tracing pass of alive_list's first n
//                             particles; survivors appended to survivor_list
//   deposit_along_paths       the paths of the same particles into the
//                             fixed-point accumulators
//   trace_and_deposit         both in one launch, each particle deposited
//                             right after its tracing (the run's form)
//   apply_deposits            each touched cell's mean change into heights,
//                             deposition and erosion; accumulators back to 0
//                             (apply_touched_deposits visits only the cells
//                             the deposit pass listed, the defined form
//                             sweeps the level)
//   scale_flow_map            visit counts → min(0.001 v, 1)
//
// Order independence: the tracing and deposit kernels change shared cells
// only by integer atomics and by float additions of 1.0 (whole visit counts,
// exact up to 2^24 per cell), so their totals do not depend on the order of
// the work-items. The order in which survivors and accepted candidates land
// in the lists does, but no result depends on a particle's slot: every
// particle is traced and deposited from its own record alone.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "parallel_erosion/parameters.hpp"
#include "parallel_erosion/particle.hpp"
#include "parallel_erosion/particle_rules.hpp"

namespace parallel_erosion {

// Work-group size of the tracing and deposit kernels (one local record each).
inline constexpr std::size_t particle_group_size = 4;

void clear_accumulators(sycl::queue& queue, sycl::buffer<std::int64_t, 2>& deposit_sum,
                        sycl::buffer<std::int32_t, 2>& deposit_count);

// Spawn base = iteration × n; `columns` × `rows` is the level's extent.
void spawn_particles(sycl::queue& queue, std::uint32_t base, std::int32_t columns, std::int32_t rows,
                     const Parameters& parameters, sycl::buffer<Particle, 1>& particles,
                     sycl::buffer<std::uint32_t, 1>& alive_list);

// survivor_count[0] must be 0; afterwards it holds the number accepted.
void spawn_particles_weighted(sycl::queue& queue, std::uint32_t base, std::int32_t columns, std::int32_t rows,
                              const Parameters& parameters, sycl::buffer<float, 2>& spawn_density,
                              sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<Particle, 1>& particles,
                              sycl::buffer<std::uint32_t, 1>& alive_list);

// The particles of spawn_particles (weighted: the accepted candidates of
// spawn_particles_weighted, over `spawn_density`) placed in the batch by the
// row band of their start (band_slots' length is the number of bands, at
// most `rows`), so that the work-items of a pass read nearby rows of the
// grids; alive_list[k] = k. Returns how many were spawned. Waits twice: to
// clear the band counts and to turn them into first slots.
std::uint32_t spawn_particles_in_row_order(sycl::queue& queue, std::uint32_t base, std::int32_t columns,
                                          std::int32_t rows, const Parameters& parameters, bool weighted,
                                          sycl::buffer<float, 2>& spawn_density,
                                          sycl::buffer<std::uint32_t, 1>& band_slots,
                                          sycl::buffer<Particle, 1>& particles,
                                          sycl::buffer<std::uint32_t, 1>& alive_list);

// survivor_count[0] must be 0; afterwards it holds the number of survivors.
void trace_particles(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                     sycl::buffer<Particle, 1>& particles, sycl::buffer<float, 2>& heights,
                     sycl::buffer<float, 2>& flow_map, sycl::buffer<sycl::float2, 1>& directions,
                     sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<std::uint32_t, 1>& survivor_list);

// Also lists every cell whose weight it raises from 0 in touched_cells (one
// entry per cell, in no defined order), counting them in touched_count[0],
// which must be 0 before the pass. The list needs room for every distinct
// cell a pass can reach: min(12 n, cells).
void deposit_along_paths(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                         sycl::buffer<Particle, 1>& particles, const deposit_constants& constants,
                         sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<std::int32_t, 2>& deposit_count,
                         sycl::buffer<std::uint32_t, 1>& touched_cells, sycl::buffer<std::uint32_t, 1>& touched_count);

// trace_particles and deposit_along_paths of the same particles in one
// launch, each particle deposited as soon as it is traced: the same
// survivors (in no defined order), visits, sums and touched cells.
void trace_and_deposit(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                       sycl::buffer<Particle, 1>& particles, sycl::buffer<float, 2>& heights,
                       sycl::buffer<float, 2>& flow_map, sycl::buffer<sycl::float2, 1>& directions,
                       sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<std::uint32_t, 1>& survivor_list,
                       const deposit_constants& constants, sycl::buffer<std::int64_t, 2>& deposit_sum,
                       sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::uint32_t, 1>& touched_cells,
                       sycl::buffer<std::uint32_t, 1>& touched_count);

// The apply pass over every cell of the level: the defined form, which the
// touched-list form must match bit for bit.
void apply_deposits(sycl::queue& queue, sycl::buffer<std::int32_t, 2>& deposit_count,
                    sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<float, 2>& heights,
                    sycl::buffer<float, 2>& deposition_map, sycl::buffer<float, 2>& erosion_map);

// The apply pass over the cells of the touched list only (the first
// touched_count[0] entries, as the deposit pass left them on the device): the
// same result, since every other cell has weight 0 and is left untouched.
// `bound` is at least the list's length (12 × the pass's particles, or the
// list's capacity); touched_count is not reset.
void apply_touched_deposits(sycl::queue& queue, sycl::buffer<std::uint32_t, 1>& touched_cells,
                            sycl::buffer<std::uint32_t, 1>& touched_count, std::uint32_t bound,
                            sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::int64_t, 2>& deposit_sum,
                            sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& deposition_map,
                            sycl::buffer<float, 2>& erosion_map);

void scale_flow_map(sycl::queue& queue, sycl::buffer<float, 2>& flow_map);

}  // namespace parallel_erosion
