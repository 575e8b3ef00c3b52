// An independent serial transcription of the dune simulation, written from
// the description of the operation, for bit-exact comparison in the serial
// execution mode. It shares no code with the kernels except the fast blur's
// line filter (tested on its own in the resampling tests): the wind field,
// the shelter walk with fmodf, the saltation draws and hops, the avalanche
// scatter into an accumulator and the folds, and the streaks are written
// out again here, with the accumulations in the order of the cells.
#pragma once

#include <cstdint>
#include <vector>

namespace dune_reference {

struct Settings {
  int width = 0;
  int height = 0;
  int iterations = 0;
  float cell_extent = 0.0f;
  float talus_drop = 0.0f;
};

struct State {
  std::vector<float> heights;  // bedrock + sand
  std::vector<float> sand;
  std::vector<float> bedrock;
  std::vector<float> streaks;
  std::vector<float> wind_x;  // of the last iteration
  std::vector<float> wind_y;
  std::vector<float> shelter;
};

// Runs `iterations` iterations from the terrain and sand, then the streaks.
State run(const Settings& s, const std::vector<float>& terrain, const std::vector<float>& sand);

// The pieces, on a state whose heights, sand and bedrock are set.
void wind_and_shelter(const Settings& s, State& state);
void saltation(const Settings& s, const State& state, int iteration, std::vector<float>& delta);
void avalanche(const Settings& s, const State& state, float talus, bool halve, std::vector<float>& delta);
void fold(State& state, std::vector<float>& delta);
void streaks(const Settings& s, State& state);

}  // namespace dune_reference
