// Seeding, the direction table and the batch plan of the particle road (the
// rules are in particles.hpp).
#include "flow/particles.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "kernel/random.hpp"
#include "kernel/shuffle.hpp"

namespace flow {
namespace {

// ---- Constants ------------------------------------------------------------------

// A particle starts 0.1 into its cell and spreads over the next 0.8 of it:
// the draw (an integer below 2^32, as a float) times 0.8 × 2^-32.
constexpr float cell_margin = 0.1f;
constexpr float placement_scale = 0.8f * xorshift32_unit_scale;  // exact: a power-of-two scaling

// The angle between neighbouring directions, π/16 rounded to single precision.
constexpr float direction_step = static_cast<float>(std::numbers::pi / 16.0);

// The weight's spread term c = −0.25 − 0.7 n / cells.
constexpr float weight_offset = -0.25f;
constexpr float weight_density_gain = 0.7f;

}  // namespace

// ---- Seeding ----------------------------------------------------------------------

std::size_t seed_particles(const float* density, std::int32_t width, std::int32_t height, std::uint32_t seed,
                           Position* out) {
  // count rises only for accepted cells, so it never exceeds width × height.
  std::size_t count = 0;
  // One stream serves the whole grid. It spends one draw on rejection only when a density is
  // given, then two draws per particle, so giving a density shifts every later placement.
  std::uint32_t state = xorshift32_seed(seed);
  for (std::int32_t r = 0; r < height; ++r) {
    // The multiply is done in size_t so that the row offset of a large grid does not overflow
    // int32.
    const float* row = density == nullptr ? nullptr : density + static_cast<std::size_t>(r) * width;
    for (std::int32_t c = 0; c < width; ++c) {
      // u ≥ density rejects; a NaN density never does.
      if (row != nullptr && xorshift32_unit(xorshift32(state)) >= row[c]) continue;
      // The first draw places the row and the second the column. For cell (r 2, c 5) with a column
      // draw of 2^31, x = 2^31 × 0.8 × 2^-32 + 5.1 = 5.5.
      const float first = xorshift32_draw_float(xorshift32(state));
      const float second = xorshift32_draw_float(xorshift32(state));
      out[count++] = Position(std::fma(second, placement_scale, static_cast<float>(c) + cell_margin),
                              std::fma(first, placement_scale, static_cast<float>(r) + cell_margin));
    }
  }
  return count;
}

std::vector<Position> seed_particles(const float* density, std::int32_t width, std::int32_t height,
                                     std::uint32_t seed) {
  std::vector<Position> particles(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // The vector is sized for every cell first, then shrunk to the number of accepted particles.
  particles.resize(seed_particles(density, width, height, seed, particles.data()));
  return particles;
}

// ---- Direction table ----------------------------------------------------------------

std::array<Position, direction_count> unshuffled_directions() {
  std::array<Position, direction_count> table{};
  for (std::uint32_t k = 0; k < direction_count; ++k) {
    // The angle k × π/16 is formed in float, then widened, so the table matches single-precision
    // angle steps.
    const double angle = static_cast<double>(static_cast<float>(k) * direction_step);
    // The double results round once more to float: correctly rounded for these 32 angles.
    table[k] = Position(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  }
  return table;
}

std::array<Position, direction_count> direction_table(std::uint32_t seed) {
  std::array<Position, direction_count> table = unshuffled_directions();
  // The offset makes the direction shuffle draw a different sequence from the particle shuffle,
  // which uses the bare seed; the unsigned addition wraps.
  shuffle_in_place(std::span<Position>(table), seed + direction_seed_offset);
  return table;
}

// ---- Batches --------------------------------------------------------------------------

BatchPlan plan_batches(std::int32_t particle_count) {
  // chunk is the ceiling of n / max_batches, so all particles fit in at most max_batches batches.
  // With 100 particles and 32 batches, chunk is 4, which gives 25 batches.
  const std::int32_t chunk = particle_count / max_batches + (particle_count % max_batches != 0 ? 1 : 0);
  const std::int32_t full_count = std::min(particle_count, max_full_traced) / max_batches;
  return BatchPlan{particle_count, chunk, full_count};
}

Batch batch_at(const BatchPlan& plan, std::int32_t start) {
  // The last batch takes only what is left, so it can be smaller than chunk.
  const std::int32_t size = std::min(plan.chunk, plan.particle_count - start);
  // The full traces are the last full_count particles of a batch and the rest are short. A batch
  // smaller than full_count is traced fully, with no short traces.
  const std::int32_t short_count = std::max(size - plan.full_count, 0);
  return Batch{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(short_count),
               static_cast<std::uint32_t>(start + short_count),
               static_cast<std::uint32_t>(std::min(plan.full_count, size))};
}

float trace_length(std::int32_t width, float step_factor) {
  // A single rounding: width 512 with step factor 1.5 gives 770 steps.
  return std::fma(static_cast<float>(width), step_factor, 2.0f);
}

float short_length(float trace_length) { return trace_length < short_trace_length ? trace_length : short_trace_length; }

float batch_weight(const BatchPlan& plan, const Batch& batch, float trace_length, std::uint64_t cell_count) {
  const float s = trace_length;
  const float m = short_length(s);
  const float n = static_cast<float>(plan.particle_count);
  // w = short_count × m + full_count × s. Summing the counts in int64 at the next step keeps them
  // from overflowing.
  const float w = std::fma(static_cast<float>(batch.short_count), m, s * static_cast<float>(plan.full_count));
  const float r = 1.0f / w;
  const float a = r * ((m + s) * static_cast<float>(static_cast<std::int64_t>(batch.short_count) + plan.full_count));
  const float c = weight_offset - (weight_density_gain * n) / static_cast<float>(cell_count);
  // Result = c (a − r n) + a. With s = m = 10, 4 short, 0 full, n = 100 and 1000 cells: w = 40, a
  // = 2, r n = 2.5, c = −0.32, giving a weight of 2.16.
  return std::fma(c, std::fma(-r, n, a), a);
}

// ---- The shared road --------------------------------------------------------------------

namespace {

// Seeds and shuffles the particles in the storage of `particles`; returns
// their number.
std::int32_t seed_shuffled(sycl::buffer<float, 2>& density, std::int32_t width, std::int32_t height,
                           std::uint32_t seed, sycl::buffer<Position, 1>& particles) {
  // The host accessor waits until no kernel holds the buffer. The buffer holds width × height
  // positions, enough when every cell seeds.
  sycl::host_accessor out(particles, sycl::write_only);
  Position* first = out.get_pointer();
  std::size_t count = 0;
  // A one-element density buffer is taken as the placeholder, so every cell is seeded; a real 1 ×
  // 1 grid is treated the same way.
  if (density.size() == 1) {
    count = seed_particles(nullptr, width, height, seed, first);
  } else {
    sycl::host_accessor cells(density, sycl::read_only);
    count = seed_particles(cells.get_pointer(), width, height, seed, first);
  }
  // Batches take consecutive index ranges, so shuffling spreads each batch over the grid instead
  // of a band of rows.
  shuffle_in_place(std::span<Position>(first, count), seed);
  return static_cast<std::int32_t>(count);
}

}  // namespace

// directions wraps direction_list's storage, and the plan comes from filling particles, so each
// needs the member before it already constructed.
ParticleSet::ParticleSet(sycl::buffer<float, 2>& density, std::int32_t width, std::int32_t height,
                         std::uint32_t seed)
    : direction_list(direction_table(seed)),
      particles(sycl::range<1>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))),
      directions(static_cast<const Position*>(direction_list.data()), sycl::range<1>(direction_count)),
      plan(plan_batches(seed_shuffled(density, width, height, seed, particles))) {}

}  // namespace flow
