// An independent serial transcription of the particle erosion, written from
// its rules rather than from the library's code: the run's derived values
// (feature-size clamp, depth, level count, iterations and factors per level),
// the direction table (MT19937 with the rejection draw), the level loop with
// its spawn streams, the tracing pass, the path deposit and its per-cell
// application, both shaping variants, the levels' detail and the erosion
// fold. Only the halving of the shared pyramid (tested with the resampling
// code) is borrowed. One particle after another, plain loops over vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "parallel_erosion/parameters.hpp"
#include "reference/flow_reference.hpp"

namespace erosion_reference {

// Row-major float grids, as the flow reference keeps them.
using Grid = flow_reference::Grid;

// ---- Random streams ---------------------------------------------------------------

std::uint32_t xorshift_step(std::uint32_t state);            // a zero state becomes 0xa2351342 first
float unit_of(std::uint32_t state);                          // float((s × 625341313 − 1) mod 2^32) × 2^-32

struct Spawn {
  float x = 0.0f;
  float y = 0.0f;
  float acceptance = 0.0f;  // U of the acceptance stream
};
// Candidate k of the iteration whose spawn offset is `base`, on a rows × cols level.
Spawn spawn_candidate(std::int32_t seed, std::uint32_t base, std::uint32_t k, int rows, int cols);

// Particles of a level: one per 256 cells, at least one.
std::uint32_t particle_count(int rows, int cols);

// ---- Schedule -------------------------------------------------------------------------

struct Schedule {
  float depth = 0.0f;  // log2 of half the clamped feature size in finest cells
  int level_count = 0;
  // Per level, the finest first: rows, cols and iterations.
  std::vector<int> rows, cols, iterations;
};
Schedule schedule_of(const parallel_erosion::Parameters& p);

// ---- The run ---------------------------------------------------------------------------

struct Result {
  Grid heights, flow, deposition, erosion;
};
// A whole run on the host's grids; `density` null for uniform spawning.
Result run(const parallel_erosion::Parameters& p, const Grid& heights, const Grid* density);

}  // namespace erosion_reference
