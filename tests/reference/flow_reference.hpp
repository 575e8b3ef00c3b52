// An independent host transcription of the flow accumulation, written from
// the rules rather than from the library's code: seeding, the MT19937 draw
// rule and shuffles, the direction table, the batch plan and weights, the
// particle trace, the per-batch fold and the pit-filling pyramid. Only the
// halving and the upsampling rule of the shared pyramid (tested with the
// resampling code) are borrowed. Plain loops over std::vector grids.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace flow_reference {

struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<float> cells;

  Grid() = default;
  Grid(int r, int c, float value = 0.0f) : rows(r), cols(c), cells(static_cast<std::size_t>(r) * c, value) {}
  float& at(int r, int c) { return cells[static_cast<std::size_t>(r) * cols + c]; }
  float at(int r, int c) const { return cells[static_cast<std::size_t>(r) * cols + c]; }
};

// A read-only view of a Grid for the library's shared halving and upsampling rules.
struct View {
  const Grid* grid;
  int rows() const { return grid->rows; }
  int columns() const { return grid->cols; }
  float operator()(int r, int c) const { return grid->at(r, c); }
};

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

// ---- Random numbers ----------------------------------------------------------------

std::uint32_t next_state(std::uint32_t s);
float unit_draw(std::uint32_t s);  // float(s × 625341313 − 1) × 2^-32

// j uniform in [0, bound) by the rejection rule; counts the rejected outputs.
std::uint32_t draw_below(std::mt19937& twister, std::uint32_t bound, int* rejected = nullptr);

template <typename T>
void shuffle(std::vector<T>& list, std::uint32_t seed) {
  std::mt19937 twister(seed);
  for (std::size_t i = 1; i < list.size(); ++i) std::swap(list[i], list[draw_below(twister, static_cast<std::uint32_t>(i + 1))]);
}

// ---- Seeding, directions, batches ----------------------------------------------------

std::vector<Point> seed(const Grid* density, int width, int height, std::uint32_t seed_value);
std::vector<Point> directions(std::uint32_t seed_value);  // shuffled with seed + 14

struct BatchRow {
  int start;
  int short_count;
  int full_count;  // traced over the whole length in this batch
};
// Batches of n particles, and the run's full_count.
std::vector<BatchRow> batches(int n, int* full_per_batch = nullptr);
float weight(int n, int short_count, int full_per_batch, float length, double cells);

// ---- Tracing ----------------------------------------------------------------------------

struct Sample {
  float h, gx, gy;
};
Sample sample(const Grid& g, Point p);  // bilinear, at p − 0.5, indices clamped
bool live(const Grid& g, Point p);      // 0 ≤ x < W − 1, 0 ≤ y < H − 1

// ---- Flow tracing-----------------------------------------------------------------------

// Adds the visits of particle k from p to `visits`.
void trace(const Grid& heights, Grid& visits, Point p, std::uint32_t k, std::uint32_t seed_value,
           std::uint32_t step_limit, const std::vector<Point>& table);

// ---- Pit filling -------------------------------------------------------------------------

// One pass (mask may be null).
void fill_pass(Grid& heights, Grid* mask);
Grid fill_pits_pyramid(const Grid& heights);

// ---- Whole run -----------------------------------------------------------------------------

struct Settings {
  int width = 0;
  int height = 0;
  float step_factor = 1.0f;
  float height_feedback = 0.0f;
  std::uint32_t seed = 0;
};

struct Result {
  Grid flow;
  Grid work_heights;
  int batches_run = 0;
};

// max_batches < 0: all.
Result run(const Settings& s, const Grid& heights, const Grid* density, int max_batches = -1);

}  // namespace flow_reference
