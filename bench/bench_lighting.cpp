// Shade and SunLightIntegral on a 2048 x 2048 terrain, on all threads.
//
//   lighting/diffuse          normals, diffuse light and composition only
//   lighting/shadows/S        diffuse with S shadow samples (1, 61 and 919:
//                             one ray, 4 rings and 17 rings over the sun disc)
//   lighting/hybrid_ao/L      ambient occlusion on a pyramid of L levels
//                             (2 to 4) with the 94 sky directions of
//                             subdivision level 2
//   lighting/full_ao          the same directions traced on the full grid
//   sun_light/day, /year      SunLightIntegral over one day and a whole year
//   lighting/guard            the copy of the grids a run writes, which the
//                             exports take so that a failed run can hand
//                             them back, against whole runs, interleaved:
//                             Shade with diffuse light only (4 grids), with
//                             one shadow sample (5 grids), with every term (61 shadow samples, occlusion on a
//                             pyramid of 3 levels; 6 grids), SunLightIntegral
//                             over one day (1 grid)
//
// Each figure is the median of a few runs (one for the long ones), the
// result written back to the host arrays included. The unit "step" is one
// cell of one sweep line for one direction, the sweeps' work item.
//
// --threads=N runs the kernels on N threads instead of all. --terrain=PATH writes the terrain (2048 x 2048 native float32, cells of one
// unit, heights of about 0 to 300 units) for the peer comparison in
// lighting_peers.sh, which times GDAL, SAGA and GRASS on the same terrain.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "lighting/lighting.hpp"
#include "lighting/sample_directions.hpp"
#include "lighting/sun_light.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/callbacks.hpp"

#include "timing.hpp"

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::int32_t side = 2048;  // cells per row and column
constexpr std::size_t cells = std::size_t{side} * side;
constexpr float relief = 300.0f;     // height units, about the terrain's range
constexpr int reps = 3;              // runs per figure (1 for runs over a few seconds)

using namespace vorn_bench;

// ---- Terrain ---------------------------------------------------------------------

// Ridged sums of sines of six octaves, deterministic: mountains with valleys
// and cliffs enough to cast long shadows.
const std::vector<float>& terrain() {
  static const std::vector<float> heights = [] {
    std::vector<float> h(cells);
    for (int r = 0; r < side; ++r)
      for (int c = 0; c < side; ++c) {
        double v = 0.0, amplitude = 0.5, frequency = 0.004;
        for (int octave = 0; octave < 6; ++octave) {
          v += amplitude * std::fabs(std::sin(frequency * c + 1.7 * octave) * std::cos(frequency * 1.3 * r - octave));
          amplitude *= 0.5;
          frequency *= 2.03;
        }
        h[static_cast<std::size_t>(r) * side + c] = static_cast<float>(v * relief);
      }
    return h;
  }();
  return heights;
}

lighting::Parameters base_record() {
  lighting::Parameters p;
  std::memset(&p, 0, sizeof p);
  p.width = p.height = side;
  p.terrain_size = static_cast<float>(side);
  p.height_scale = 1.0f;
  p.light_direction[0] = -0.5792279f;  // 35° above the horizon in the north-west
  p.light_direction[1] = -0.5792279f;
  p.light_direction[2] = 0.5735764f;
  p.sun_size = 0.53f;
  p.hybrid_ao_subdivisions = 2;
  p.ao_subdivisions = 2;
  p.intensity = p.sun_intensity = p.sky_intensity = p.exposure = 1.0f;
  for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
  return p;
}

// One Shade run into host arrays, as the export runs it.
double time_shade(const lighting::Parameters& p) {
  std::vector<float> heights = terrain();
  std::vector<float> diffuse(cells), shadows(cells), ao(cells), r(cells), g(cells), b(cells);
  sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostCallbacks callbacks = default_callbacks();
  const auto t0 = clock_type::now();
  {
    lighting::LightingSYCL task(&queue, heights.data(), diffuse.data(), shadows.data(), ao.data(), r.data(),
                                g.data(), b.data(), nullptr, nullptr, nullptr, p, callbacks);
    task.process();
  }
  queue.wait_and_throw();
  return seconds_since(t0);
}

double median_of(int n, const std::function<double()>& run) {
  std::vector<double> samples;
  for (int k = 0; k < n; ++k) samples.push_back(run());
  return median(samples);
}

// Reports the run's time; lighting_peers.sh reads the "figure" lines.
void report(benchmark::State& state, const std::string& name, double seconds, double steps) {
  state.SetIterationTime(seconds);
  state.counters["ms"] = seconds * 1e3;
  if (steps > 0) state.counters["ns_per_step"] = seconds * 1e9 / steps;
  std::printf("figure %s %.1f ms\n", name.c_str(), seconds * 1e3);
}

// ---- Benchmarks ------------------------------------------------------------------------

void diffuse(benchmark::State& state) {
  lighting::Parameters p = base_record();
  p.diffuse_enabled = 1;
  for (auto _ : state) report(state, "diffuse", median_of(reps, [&] { return time_shade(p); }), 0);
}

void shadows(benchmark::State& state) {
  lighting::Parameters p = base_record();
  p.diffuse_enabled = p.shadows_enabled = 1;
  const std::int32_t rings = static_cast<std::int32_t>(state.range(0));
  p.shadow_samples = rings;
  const double steps = static_cast<double>(cells) * lighting::ring_slot_count(rings);
  const std::string name = "shadows_" + std::to_string(lighting::ring_slot_count(rings));
  for (auto _ : state) report(state, name, median_of(rings > 4 ? 1 : reps, [&] { return time_shade(p); }), steps);
}

void occlusion(benchmark::State& state) {
  lighting::Parameters p = base_record();
  p.ambient_enabled = p.ao_enabled = 1;
  p.hybrid_ao = state.range(0) > 0;
  p.hybrid_ao_levels = static_cast<std::int32_t>(state.range(0));
  const double level_cells = static_cast<double>(cells) / std::pow(4.0, p.hybrid_ao ? p.hybrid_ao_levels - 1 : 0);
  const double steps = level_cells * static_cast<double>(lighting::make_ao_directions(2).directions.size());
  const std::string name = p.hybrid_ao ? "hybrid_ao_" + std::to_string(p.hybrid_ao_levels) : "full_ao";
  for (auto _ : state) report(state, name, median_of(reps, [&] { return time_shade(p); }), steps);
}

void sun_light(benchmark::State& state) {
  lighting::Parameters p = base_record();
  p.start_day = 172;
  p.end_day = state.range(0) == 1 ? 172 : 171;
  p.latitude = 45.0f;
  p.turbidity = 0.05f;
  const std::int32_t kept = static_cast<std::int32_t>(lighting::sample_sun(p).directions.size());
  const double steps = static_cast<double>(cells) / 4 * kept;
  for (auto _ : state) {
    report(state, state.range(0) == 1 ? "sun_day" : "sun_year", median_of(reps, [&] {
             std::vector<float> heights = terrain(), light(cells);
             sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
             const auto t0 = clock_type::now();
             lighting::integrate_sun_light(queue, heights.data(), light.data(), p);
             queue.wait_and_throw();
             return seconds_since(t0);
           }),
           steps);
  }
}

// ---- The failed-run guard ------------------------------------------------------------------

// One run as the export makes it, the guard's copy of `written` (of the run's
// own arrays) first when `guard` is set; its seconds go to *guard_seconds.
struct lighting_arrays {
  std::vector<float> heights = terrain(), diffuse = std::vector<float>(cells), shadows = std::vector<float>(cells),
                     ao = std::vector<float>(cells), r = std::vector<float>(cells), g = std::vector<float>(cells),
                     b = std::vector<float>(cells);
};

double guarded_run(const lighting::Parameters& p, bool sun, bool guard, double* guard_seconds) {
  lighting_arrays a;
  sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostCallbacks callbacks = default_callbacks();
  const auto t0 = clock_type::now();
  {
    std::optional<CallerGrids> before;
    if (guard) {
      const auto g0 = clock_type::now();
      const sycl::range<2> range(side, side);
      if (sun)
        before.emplace(queue, range, std::initializer_list<float*>{a.r.data()});
      else
        before.emplace(queue, range,
                       std::initializer_list<float*>{a.diffuse.data(),
                                                     lighting::traces_shadows(p) ? a.shadows.data() : nullptr,
                                                     lighting::traces_ao(p) ? a.ao.data() : nullptr, a.r.data(),
                                                     a.g.data(), a.b.data()});
      *guard_seconds = seconds_since(g0);
    }
    if (sun) {
      lighting::integrate_sun_light(queue, a.heights.data(), a.r.data(), p);
    } else {
      lighting::LightingSYCL task(&queue, a.heights.data(), a.diffuse.data(), a.shadows.data(), a.ao.data(),
                                  a.r.data(), a.g.data(), a.b.data(), nullptr, nullptr, nullptr, p, callbacks);
      task.process();
    }
  }
  queue.wait_and_throw();
  return seconds_since(t0);
}

void guard(benchmark::State& state) {
  constexpr int repeats = 5;
  lighting::Parameters diffuse_only = base_record();
  diffuse_only.diffuse_enabled = 1;
  lighting::Parameters one_shadow = diffuse_only;
  one_shadow.shadows_enabled = 1;
  lighting::Parameters every_term = base_record();
  every_term.diffuse_enabled = every_term.shadows_enabled = every_term.ambient_enabled = every_term.ao_enabled = 1;
  every_term.shadow_samples = 4;
  every_term.hybrid_ao = 1;
  every_term.hybrid_ao_levels = 3;
  lighting::Parameters sun_day = base_record();
  sun_day.start_day = sun_day.end_day = 172;
  sun_day.latitude = 45.0f;
  sun_day.turbidity = 0.05f;
  const struct {
    const char* name;
    const lighting::Parameters* record;
    bool sun;
  } runs[] = {{"shade diffuse", &diffuse_only, false}, {"shade one shadow sample", &one_shadow, false},
              {"shade every term", &every_term, false},
              {"sun_light day", &sun_day, true}};
  for (auto _ : state) {
    for (const auto& run : runs) {
      std::vector<double> plain, guarded, copy;
      for (int r = 0; r < repeats; ++r) {
        double g = 0;
        if (r % 2 == 0) plain.push_back(guarded_run(*run.record, run.sun, false, nullptr));
        guarded.push_back(guarded_run(*run.record, run.sun, true, &g));
        copy.push_back(g);
        if (r % 2 == 1) plain.push_back(guarded_run(*run.record, run.sun, false, nullptr));
      }
      const std::string prefix = std::string("guard 2048^2, ") + run.name;
      std::printf("%s: copy %.2f ms, run %.1f ms, guarded run %.1f ms (medians of %d), copy / run %.2f %%\n",
                  prefix.c_str(), 1e3 * median(copy), 1e3 * median(plain), 1e3 * median(guarded), repeats,
                  100.0 * median(copy) / median(plain));
      state.counters[std::string(run.name) + " copy/run %"] = 100.0 * median(copy) / median(plain);
    }
    state.SetIterationTime(1.0);
  }
}

BENCHMARK(diffuse)->Name("lighting/diffuse")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shadows)->Name("lighting/shadows")->ArgName("rings")->Arg(0)->Arg(4)->Arg(17)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(occlusion)->Name("lighting/hybrid_ao")->ArgName("levels")->Arg(2)->Arg(3)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(occlusion)->Name("lighting/full_ao")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sun_light)->Name("sun_light")->ArgName("days")->Arg(1)->Arg(365)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(guard)->Name("lighting/guard")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--terrain=", 0) == 0) {
      std::FILE* out = std::fopen(arg.substr(10).c_str(), "wb");
      if (out == nullptr) return 1;
      std::fwrite(terrain().data(), sizeof(float), cells, out);
      std::fclose(out);
      return 0;
    }
    if (arg.rfind("--threads=", 0) == 0) vorn_bench::set_thread_count(static_cast<unsigned>(std::stoul(arg.substr(10))));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
