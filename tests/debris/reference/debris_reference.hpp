// An independent, serial transcription of the debris scatter in its defined
// form: particles stepped one after another in index order with plain trace
// stores (the last store wins), full (3k + 1)² windows with 32-bit work
// counts and prefix sums, and rock cells raised one unit after another with
// a strict "greater than" test. It shares no code with the library; the tests
// compare the library's bits with it.
#pragma once

#include <cstdint>
#include <vector>

namespace debris_reference {

struct Record {
  std::uint32_t resolution = 16;
  float terrain_size = 16.0f;
  float height_scale = 1.0f;
  std::uint32_t particle_count = 0;
  float max_radius = 1.0f;
  float min_radius = 0.5f;
  float friction = 0.3f;
  float restitution = 0.5f;
  bool render_unmoved = false;
  std::uint32_t size_bias = 0;
  std::uint32_t seed = 1;
};

struct Grids {
  std::vector<float> heights;
  std::vector<float> ids;
  std::vector<float> mask;
  std::vector<float> trace;
};

// The drop of particle k of a batch.
struct Drop {
  float x;
  float y;
  float radius;
  float size_ratio;
  std::uint32_t shape_seed;
};
Drop drop(std::uint32_t k, std::uint32_t batch_seed, const Record& record);

// The batch seeds of a run, in order.
std::vector<std::uint32_t> batch_seeds(const Record& record);

// Classic noise, one warp-noise table (rows × 256, row-major) and the seeds of
// the two tables.
float classic_noise(float x, float y);
std::vector<float> warp_table(std::uint32_t table_seed, std::uint32_t rows = 512, std::uint32_t columns = 256);
std::uint32_t table_seed_a(std::uint32_t seed);
std::uint32_t table_seed_b(std::uint32_t seed);

// A rock shape: four side planes then the top, (a, b, c) each.
struct Shape {
  float plane[15];
};
Shape rock_shape(std::uint32_t seed, float jitter);

// Value noise of the rounded rocks.
float value_noise(float x, float y);

// The render record of one particle after the preparation.
struct Particle {
  float cell_x, cell_y;
  float drop_x, drop_y;
  std::uint32_t shape_seed;
  std::uint32_t work_count;
  float radius_cells;
  float size_ratio;
  float rock_height;
  float slope_x, slope_y;
  float slope_length;
  float ground_height;
};

// Counts the work and fits the ground of a particle at (x, y) with `radius`
// over `heights` (row-major N × N).
Particle prepare(const Record& record, const std::vector<float>& heights, float x, float y, float radius,
                 const Drop& dropped);

// Draws prepared particles as sharp or rounded rocks into heights and ids with
// the given tables (each `table_rows` × 256).
void draw_sharp(const Record& record, const std::vector<Particle>& particles, const std::vector<float>& warp_a,
                const std::vector<float>& warp_b, std::vector<float>& heights, std::vector<float>& ids);
void draw_rounded(const Record& record, const std::vector<Particle>& particles, const std::vector<float>& warp_a,
                  const std::vector<float>& warp_b, std::uint32_t table_rows, std::vector<float>& heights,
                  std::vector<float>& ids);

// The whole scatter over the grids (each N × N).
void run(const Record& record, Grids& grids);

}  // namespace debris_reference
