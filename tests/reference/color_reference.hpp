// An independent host transcription of the colour transport, on the flow's
// transcription (seeding, shuffles, directions, batches, pit filling,
// sampling): the colour trace with its pick-ups, the blend and the run.
#pragma once

#include <cstdint>
#include <vector>

#include "reference/flow_reference.hpp"

namespace color_reference {

using flow_reference::Grid;
using flow_reference::Point;

struct Settings {
  int width = 0;
  int height = 0;
  float step_factor = 1.0f;
  float deposit_strength = 0.5f;
  float blend = 0.5f;
  float height_feedback = 0.0f;
  float carry_distance = 0.5f;
  bool disable_wander = false;
  std::uint32_t seed = 0;
};

float pickup_interval(int rows, float carry_distance);

// Adds the colours and visits of particle k from p.
void trace(const Grid& heights, const Grid* const planes[3], Grid* const sums[3], Grid& visits, const Grid* scale,
           Point p, std::uint32_t k, std::uint32_t seed, float step_limit, float pickup, bool wander,
           const std::vector<Point>& table);

struct Result {
  Grid planes[3];
  Grid work_heights;
  int batches_run = 0;
};

// density and scale may be null; max_batches < 0: all.
Result run(const Settings& s, const Grid& heights, const Grid planes[3], const Grid* density, const Grid* scale,
           int max_batches = -1);

}  // namespace color_reference
