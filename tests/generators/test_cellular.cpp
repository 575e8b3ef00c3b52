// Cellular3D_Render: the lattice sizing on worked examples, the scale
// written back, the refusals (record untouched), a staircase of solid cells
// with no jitter whose surface is known exactly, the empty and the
// full-inset cases, the generator switch, the same bits in every
// execution mode, thread count and on a simulated GPU, and the surface pass's
// scan of levels against a transcription of its rule.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "generators/cellular3d.hpp"
#include "support/runtime_fixture.hpp"
#include "support/vector_widths.hpp"

extern "C" std::int32_t Cellular3D_Render(sycl::queue* queue, float* heights, const float* reduction_map, float* ids,
                                          Cellular3D::Parameters* parameters, const HostCallbacks* callbacks);

namespace {

constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_error = 3;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

Cellular3D::Parameters record(std::int32_t w, std::int32_t h, float scale, float extent, float terrain_size = 1.0f,
                              float height_scale = 1.0f) {
  Cellular3D::Parameters p{};
  p.width = w;
  p.height = h;
  p.scale = scale;
  p.occupancy_reduction = 0.1f;
  p.extent[0] = p.extent[1] = p.extent[2] = extent;
  p.jitter[0] = p.jitter[1] = p.jitter[2] = 1.0f;
  p.seed = 1234;
  p.terrain_size = terrain_size;
  p.height_scale = height_scale;
  return p;
}

// ---- Sizing ------------------------------------------------------------------------------

TEST(CellularSizing, CapsTheScaleAndBoundsTheLattice) {
  {
    Cellular3D::Parameters p = record(1024, 1024, 1000.0f, 1.0f);
    const Cellular3D::Sizing s = Cellular3D::size_lattice(p);
    EXPECT_NEAR(s.scale, 459.67f, 0.01f);
    p.scale = s.scale;
    const Cellular3D::Shape shape = Cellular3D::lattice_shape(p);
    EXPECT_EQ(shape.cells_x, 464);
    EXPECT_EQ(shape.cells_y, 464);
    EXPECT_EQ(shape.cells_z, 464);
    EXPECT_NEAR(static_cast<double>(Cellular3D::memory_estimate(p, s)), 2.41e9, 0.01e9);
  }
  {
    Cellular3D::Parameters p = record(1024, 1024, 64.0f, 1.0f);
    const Cellular3D::Sizing s = Cellular3D::size_lattice(p);
    EXPECT_EQ(s.scale, 64.0f);
    p.scale = s.scale;
    const Cellular3D::Shape shape = Cellular3D::lattice_shape(p);
    EXPECT_EQ(shape.cells_x, 68);
    EXPECT_EQ(shape.cells_y, 68);
    EXPECT_EQ(shape.cells_z, 69);
  }
  EXPECT_EQ(Cellular3D::size_lattice(record(256, 256, 600.0f, 0.5f)).scale, 512.0f);  // P ≈ 1.78e7
  EXPECT_EQ(Cellular3D::size_lattice(record(256, 256, nan, 0.5f)).scale, 512.0f);
}

// 12 × W × H is formed in 64-bit integers and rounded to float once; then the
// cell bytes are added by one fused multiply-add, rounded once more. Floats
// from 2^27 to 2^28 are 16 apart (ties to even), and converting W × H to
// float first (2 apart from 2^24) would land on another value each time.
TEST(CellularSizing, PixelBytesAreCountedInIntegersBeforeTheyBecomeFloat) {
  struct Case {
    std::int32_t w, h;
    float scale;
    std::int64_t expected;
  };
  const Case cases[] = {
      // 12 × 4097² = 201424908 → 201424912 (W × H first: 16785408 × 12 = 201424896).
      {4097, 4097, 0.0f, 201424912},
      // 12 × 4099 × 4097 = 201523236 → 201523232 (W × H first: 16793604 × 12 = 201523248).
      {4099, 4097, 0.0f, 201523232},
      // Scale 2, all extents 1: a 7 × 7 × 7 lattice, 7 × (7 × 24) × 7 = 8232
      // cell bytes. 201424912 + 8232 = 201433144, a tie between 201433136 and
      // 201433152: even gives 201433152 (W × H first: 201433120).
      {4097, 4097, 2.0f, 201433152},
      // 201523232 + 8232 = 201531464, a tie: 201531456 (W × H first: 201531488).
      {4099, 4097, 2.0f, 201531456},
  };
  for (const Case& c : cases) {
    const Cellular3D::Parameters p = record(c.w, c.h, c.scale, 1.0f);
    Cellular3D::Sizing s = Cellular3D::size_lattice(p);
    if (c.scale == 0.0f) {
      s.x = s.y = s.z = 0.0f;  // pixel bytes alone
    } else {
      EXPECT_EQ(s.x * s.y * s.z, 343.0f);
    }
    EXPECT_EQ(Cellular3D::memory_estimate(p, s), c.expected) << c.w << " x " << c.h << ", scale " << c.scale;
  }
}

// ---- The export -------------------------------------------------------------------------------

class CellularExport : public vorn_test::RuntimeStateTest {
 protected:
  struct Output {
    std::vector<float> heights;
    std::vector<float> ids;
    std::int32_t status = -1;
    float scale = 0.0f;
  };

  Output run(Cellular3D::Parameters p, const std::vector<float>& heights, const std::vector<float>* reduction = nullptr,
             sycl::queue* on = nullptr) {
    Output o{heights, std::vector<float>(heights.size(), -5.0f)};
    const HostCallbacks callbacks = recorder.callbacks();
    o.status = Cellular3D_Render(on != nullptr ? on : &queue, o.heights.data(),
                                 reduction != nullptr ? reduction->data() : nullptr, o.ids.data(), &p, &callbacks);
    o.scale = p.scale;
    return o;
  }

  // The same call on a simulated GPU, which runs the surface one pixel per
  // work-item; its output must have the bits of `expected`.
  void expect_same_bits_on_a_gpu(const Cellular3D::Parameters& p, const std::vector<float>& heights,
                                 const Output& expected);

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

std::vector<float> rolling_heights(int w, int h, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float phase = unit(engine) * 6.0f;
  std::vector<float> g(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      g[static_cast<std::size_t>(y) * w + x] = 0.5f + 0.3f * std::sin(0.2f * x + phase) * std::cos(0.15f * y);
  return g;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c)
    ASSERT_EQ(std::memcmp(&a[c], &b[c], sizeof(float)), 0) << what << " cell " << c << ": " << a[c] << " vs " << b[c];
}

void CellularExport::expect_same_bits_on_a_gpu(const Cellular3D::Parameters& p, const std::vector<float>& heights,
                                               const Output& expected) {
  hostsycl::sim::scoped_registry registry{
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 8ull << 30)}};
  sycl::queue gpu = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  const Output o = run(p, heights, nullptr, &gpu);
  ASSERT_EQ(o.status, status_done);
  expect_same_bits(o.heights, expected.heights, "heights");
  expect_same_bits(o.ids, expected.ids, "ids");
}

TEST_F(CellularExport, NaNScaleRunsAtTheCapAndIsWrittenBack) {
  Cellular3D::Parameters p = record(16, 16, nan, 0.05f);
  const Output o = run(p, rolling_heights(16, 16, 1u));
  EXPECT_EQ(o.status, status_done);
  EXPECT_EQ(o.scale, 512.0f);
  p.scale = 700.0f;
  EXPECT_EQ(run(p, rolling_heights(16, 16, 1u)).scale, 512.0f);
}

TEST_F(CellularExport, NullPointersGiveErrorWithTheScaleUntouched) {
  Cellular3D::Parameters p = record(8, 8, 900.0f, 0.1f);
  std::vector<float> h(64, 0.5f), ids(64, 0.0f);
  const HostCallbacks callbacks = recorder.callbacks();
  EXPECT_EQ(Cellular3D_Render(&queue, nullptr, nullptr, ids.data(), &p, &callbacks), status_error);
  EXPECT_EQ(Cellular3D_Render(&queue, h.data(), nullptr, nullptr, &p, &callbacks), status_error);
  EXPECT_EQ(Cellular3D_Render(nullptr, h.data(), nullptr, ids.data(), &p, &callbacks), status_error);
  EXPECT_EQ(Cellular3D_Render(&queue, h.data(), nullptr, ids.data(), &p, nullptr), status_error);
  EXPECT_EQ(Cellular3D_Render(&queue, h.data(), nullptr, ids.data(), nullptr, &callbacks), status_error);
  EXPECT_EQ(p.scale, 900.0f);
  EXPECT_TRUE(recorder.events().empty());
}

struct CellularRefusal {
  const char* name;
  void (*change)(Cellular3D::Parameters&);
};

class CellularRefusals : public CellularExport, public testing::WithParamInterface<CellularRefusal> {};

TEST_P(CellularRefusals, GiveErrorWithTheRecordUntouched) {
  Cellular3D::Parameters p = record(16, 16, 900.0f, 0.1f);
  GetParam().change(p);
  const float scale = p.scale;
  const Output o = run(p, rolling_heights(16, 16, 2u));
  EXPECT_EQ(o.status, status_error);
  EXPECT_EQ(std::memcmp(&o.scale, &scale, sizeof(float)), 0);
  EXPECT_TRUE(recorder.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, CellularRefusals,
    testing::Values(CellularRefusal{"terrain_size_zero", [](Cellular3D::Parameters& p) { p.terrain_size = 0.0f; }},
                    CellularRefusal{"terrain_size_nan", [](Cellular3D::Parameters& p) { p.terrain_size = nan; }},
                    CellularRefusal{"terrain_size_negative", [](Cellular3D::Parameters& p) { p.terrain_size = -1.0f; }},
                    CellularRefusal{"scale_negative", [](Cellular3D::Parameters& p) { p.scale = -2.0f; }},
                    CellularRefusal{"scale_zero", [](Cellular3D::Parameters& p) { p.scale = 0.0f; }},
                    CellularRefusal{"extent_negative", [](Cellular3D::Parameters& p) { p.extent[0] = -0.1f; }},
                    CellularRefusal{"extent_nan", [](Cellular3D::Parameters& p) { p.extent[1] = nan; }},
                    CellularRefusal{"extent_infinite",
                                    [](Cellular3D::Parameters& p) { p.extent[0] = std::numeric_limits<float>::infinity(); }},
                    CellularRefusal{"no_layers", [](Cellular3D::Parameters& p) { p.extent[2] = 0.0f; }},
                    CellularRefusal{"height_scale_negative", [](Cellular3D::Parameters& p) { p.height_scale = -1.0f; }},
                    CellularRefusal{"width_zero", [](Cellular3D::Parameters& p) { p.width = 0; }},
                    CellularRefusal{"height_negative", [](Cellular3D::Parameters& p) { p.height = -4; }}),
    [](const testing::TestParamInfo<CellularRefusal>& info) { return info.param.name; });

TEST_F(CellularExport, FullInsetGivesZeros) {
  Cellular3D::Parameters p = record(24, 24, 100.0f, 0.2f);
  p.occupancy_reduction = 1.0f;
  const Output o = run(p, rolling_heights(24, 24, 3u));
  ASSERT_EQ(o.status, status_done);
  EXPECT_EQ(o.heights, std::vector<float>(o.heights.size(), 0.0f));
  EXPECT_EQ(o.ids, std::vector<float>(o.ids.size(), 0.0f));
}

TEST_F(CellularExport, MissingReductionMapActsAsOnes) {
  const Cellular3D::Parameters p = record(24, 20, 100.0f, 0.2f);
  const std::vector<float> heights = rolling_heights(24, 20, 4u);
  const std::vector<float> ones(heights.size(), 1.0f);
  const Output without = run(p, heights);
  const Output with = run(p, heights, &ones);
  ASSERT_EQ(without.status, status_done);
  expect_same_bits(without.heights, with.heights, "heights");
  expect_same_bits(without.ids, with.ids, "ids");
  EXPECT_GT(*std::max_element(without.heights.begin(), without.heights.end()), 0.0f);
  // A map of zeros removes the inset and changes the surface.
  const std::vector<float> zeros(heights.size(), 0.0f);
  EXPECT_NE(run(p, heights, &zeros).heights, without.heights);
}

TEST_F(CellularExport, AnyNonzeroSwitchSelectsXorshift) {
  Cellular3D::Parameters p = record(20, 20, 100.0f, 0.2f);
  const std::vector<float> heights = rolling_heights(20, 20, 5u);
  const Output lcg = run(p, heights);
  p.use_xorshift = 1;
  const Output one = run(p, heights);
  p.use_xorshift = 0x100;
  const Output high_byte = run(p, heights);
  expect_same_bits(one.heights, high_byte.heights, "heights");
  expect_same_bits(one.ids, high_byte.ids, "ids");
  EXPECT_NE(one.heights, lcg.heights);
  p.seed += 1;
  EXPECT_NE(run(p, heights).heights, one.heights);
}

// Without jitter the feature points are the cell centres and, without inset,
// the regions are the cells themselves: a pixel's height is the top of the
// highest solid cell among the (up to four) cells whose closed squares hold
// the pixel, (top + 1) / zc. The layers of one level meet on vertical planes
// (n.z = 0), which must bound the region sideways, not reject it.
TEST_F(CellularExport, StaircaseWithoutJitter) {
  const int w = 32, h = 32;
  Cellular3D::Parameters p = record(w, h, 32.0f, 1.0f);  // one cell per pixel
  p.extent[2] = 0.25f;                                   // zc = 8 layers per height unit
  p.occupancy_reduction = 0.0f;
  p.jitter[0] = p.jitter[1] = p.jitter[2] = 0.0f;
  auto step = [](int x, int y) { return (x / 8 + 2 * (y / 8)) % 5; };  // solid up to this layer
  std::vector<float> heights(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) heights[static_cast<std::size_t>(y) * w + x] = (static_cast<float>(step(x, y)) + 0.75f) / 8.0f;
  for (const std::int32_t generator : {0, 1}) {
    p.use_xorshift = generator;
    const Output o = run(p, heights);
    ASSERT_EQ(o.status, status_done);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int top = 0;
        for (const int b : {y - 1, y})
          for (const int a : {x - 1, x}) top = std::max(top, step(std::clamp(a, 0, w - 1), std::clamp(b, 0, h - 1)));
        ASSERT_EQ(o.heights[static_cast<std::size_t>(y) * w + x], static_cast<float>(top + 1) / 8.0f)
            << "pixel (" << x << ", " << y << ")";
        ASSERT_GT(o.ids[static_cast<std::size_t>(y) * w + x], 0.0f);
      }
    }
  }
}

// Both forms of the surface pass on a processor: one pixel per work-item
// (cells of under 8 pixels), and tiles of 8 × 8 as the units of a spread
// launch (cells of about 10.7 × 10.4 pixels).
TEST_F(CellularExport, SameBitsInEveryModeThreadCountAndOnAGpu) {
  Cellular3D::Parameters tiled = record(101, 93, 31.5f, 0.3f);
  tiled.extent[1] = 0.3f * 93.0f / 98.0f;
  const struct {
    const char* name;
    Cellular3D::Parameters p;
    std::vector<float> heights;
  } cases[] = {{"pixels", record(40, 33, 150.0f, 0.3f), rolling_heights(40, 33, 6u)},
               {"tiles", tiled, rolling_heights(101, 93, 9u)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output serial;
    {
      const hostsycl::scoped_exec_mode mode(hostsycl::exec_mode::serial);
      serial = run(c.p, c.heights);
    }
    ASSERT_EQ(serial.status, status_done);
    const unsigned previous = hostsycl::get_thread_count();
    for (const unsigned threads : {1u, 2u, 4u, 0u}) {
      hostsycl::set_thread_count(threads);
      for (const hostsycl::exec_mode m : {hostsycl::exec_mode::parallel, hostsycl::exec_mode::reverse,
                                          hostsycl::exec_mode::shuffled}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << " mode " << static_cast<int>(m));
        const hostsycl::scoped_exec_mode mode(m);
        const Output o = run(c.p, c.heights);
        expect_same_bits(o.heights, serial.heights, "heights");
        expect_same_bits(o.ids, serial.ids, "ids");
      }
    }
    hostsycl::set_thread_count(previous);
    expect_same_bits_on_a_gpu(c.p, c.heights, serial);
  }
}


// ---- The level scan of the surface pass -------------------------------------------------

// Passes 2 to 4 written from their rules over the lattice that pass 1 left in
// the object, with the number of levels examined after the first one that
// gave a height as a parameter (the rule: one). A neighbour whose feature
// point has the candidate's height (n.z = 0) rejects the candidate when the
// pixel's line lies outside the shrunk half-space and bounds nothing
// otherwise.
struct SurfaceReference {
  const Cellular3D& c;
  std::vector<sycl::vec<float, 3>> feature;
  std::vector<float> occupancy;
  std::vector<float> value;
  std::vector<std::int32_t> tops;  // of the 3 × 3 columns around each column

  std::size_t at(int x, int y, int z) const {
    const std::size_t columns = static_cast<std::size_t>(c.cells_x), rows = static_cast<std::size_t>(c.cells_y);
    return static_cast<std::size_t>(x + 2) + columns * (static_cast<std::size_t>(y + 2) + rows * (z + 2));
  }
  static bool solid(float o) { return o == o && o != 0.0f; }

  SurfaceReference(const Cellular3D& cellular, sycl::queue& queue) : c(cellular) {
    const std::size_t n = static_cast<std::size_t>(c.cells_x) * c.cells_y * c.cells_z;
    feature.resize(n);
    occupancy.resize(n);
    value.resize(n);
    queue.memcpy(feature.data(), c.feature_points->data(), n * sizeof(feature[0]));
    queue.memcpy(occupancy.data(), c.occupancy->data(), n * sizeof(float));
    queue.memcpy(value.data(), c.cell_values->data(), n * sizeof(float)).wait();
    std::vector<std::int32_t> column(static_cast<std::size_t>(c.cells_x) * c.cells_y, -3);
    for (int j = 0; j < c.cells_y; ++j)
      for (int i = 0; i < c.cells_x; ++i)
        for (int k = c.cells_z - 1; k >= 0; --k)
          if (solid(occupancy[at(i - 2, j - 2, k - 2)])) {
            column[j * c.cells_x + i] = k - 2;
            break;
          }
    tops.assign(column.size(), std::numeric_limits<std::int32_t>::min());
    for (int j = 0; j < c.cells_y; ++j)
      for (int i = 0; i < c.cells_x; ++i)
        for (int dj = -1; dj <= 1; ++dj)
          for (int di = -1; di <= 1; ++di)
            if (j + dj >= 0 && j + dj < c.cells_y && i + di >= 0 && i + di < c.cells_x)
              tops[j * c.cells_x + i] = std::max(tops[j * c.cells_x + i], column[(j + dj) * c.cells_x + i + di]);
  }

  // Height and id of pixel (x, y).
  std::pair<float, float> pixel(int x, int y, int levels_after_height) const {
    const float px = static_cast<float>(x) * c.cells_per_pixel[0], py = static_cast<float>(y) * c.cells_per_pixel[1];
    const int ci = static_cast<int>(px), cj = static_cast<int>(py);
    const int top = tops[std::clamp(cj + 2, 0, c.cells_y - 1) * c.cells_x + std::clamp(ci + 2, 0, c.cells_x - 1)];
    float best = 0.0f, id = 0.0f;
    int after = -1;  // levels examined since the first that gave a height
    for (int level = std::min(top, c.highest_layer - 1); level > -2; --level) {
      for (int ay = cj - 1; ay <= cj + 1; ++ay)
        for (int ax = ci - 1; ax <= ci + 1; ++ax) {
          const std::size_t a = at(ax, ay, level);
          if (!solid(occupancy[a])) continue;
          const float w = 1.0f - occupancy[a];
          const sycl::vec<float, 3> fa = feature[a];
          float upper = std::numeric_limits<float>::max(), lower = 0.0f;
          bool rejected = false;
          for (int bz = level - 1; bz <= level + 1 && !rejected; ++bz)
            for (int by = ay - 1; by <= ay + 1 && !rejected; ++by)
              for (int bx = ax - 1; bx <= ax + 1 && !rejected; ++bx) {
                if ((bx == ax && by == ay && bz == level) ||
                    (bx - ax) * (bx - ax) + (by - cj) * (by - cj) + (bz - level) * (bz - level) > 3)
                  continue;
                const sycl::vec<float, 3> fb = feature[at(bx, by, bz)];
                const sycl::vec<float, 3> d = fb - fa;
                const float d2 = d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
                const float r0 = sycl::rsqrt(d2);
                const float r = (r0 * -0.5f) * (d2 * r0 * r0 - 3.0f);
                const float nx = d.x() * r, ny = d.y() * r, nz = d.z() * r;
                float mx = std::fma(fa.x() + fb.x(), -0.5f, px), my = std::fma(fa.y() + fb.y(), -0.5f, py);
                mx = std::fma(nx, w, mx);
                my = std::fma(ny, w, my);
                const float sigma = mx * nx + my * ny;
                if (nz == 0.0f) {
                  rejected = sigma > 0.0f;
                  continue;
                }
                const float t =
                    std::fma(fa.z() + fb.z(), 0.5f, -std::fma(w, nz, sigma / nz)) * c.inverse_layer_count;
                if (nz < 0.0f && t > lower) lower = t;
                if (nz > 0.0f && t < upper) upper = t;
                rejected = lower > upper;
              }
          if (!rejected && upper > best) {
            best = upper;
            id = value[a];
          }
        }
      if (after < 0 && best > 0.0f) after = 0;
      else if (after >= 0) ++after;
      if (after >= levels_after_height) break;
    }
    return {best, id};
  }
};

// Every pixel's height and id against the reference's rule, bit for bit.
void expect_reference_bits(const SurfaceReference& reference, int w, int h, const std::vector<float>& heights,
                           const std::vector<float>& ids) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t m = static_cast<std::size_t>(y) * w + x;
      const auto [height, id] = reference.pixel(x, y, 1);
      ASSERT_EQ(std::memcmp(&heights[m], &height, sizeof(float)), 0)
          << "pixel (" << x << ", " << y << "): " << heights[m] << " vs " << height;
      ASSERT_EQ(std::memcmp(&ids[m], &id, sizeof(float)), 0) << "pixel (" << x << ", " << y << ")";
    }
}

// After a level gives a height, exactly one more level is examined: on this
// lattice some pixels take their height from that next level (stopping at
// once would miss it) and none from the level after (two more would change
// some pixel too, so this fixture tells all three rules apart).
TEST_F(CellularExport, SurfaceExaminesOneLevelAfterTheFirstHeight) {
  const int w = 48, h = 40;
  Cellular3D::Parameters p = record(w, h, 150.0f, 0.3f);
  p.jitter[2] = 1.0f;
  const std::vector<float> start = rolling_heights(w, h, 7u);
  p.scale = Cellular3D::size_lattice(p).scale;
  std::vector<float> heights = start, ids(start.size());
  const HostCallbacks callbacks = recorder.callbacks();
  Cellular3D cellular(&queue, &p, callbacks);
  cellular.render<0>(heights.data(), ids.data(), nullptr);
  const SurfaceReference reference(cellular, queue);
  expect_reference_bits(reference, w, h, heights, ids);
  int differ_without = 0, differ_with_two = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float height = heights[static_cast<std::size_t>(y) * w + x];
      if (reference.pixel(x, y, 0).first != height) ++differ_without;
      if (reference.pixel(x, y, 2).first != height) ++differ_with_two;
    }
  EXPECT_GT(differ_without, 0);
  EXPECT_GT(differ_with_two, 0);
}

// Where a lattice cell spans 8 or more pixels each way the surface pass runs
// tiles of 8 × 8 pixels in lockstep. Cells of about 10.7 × 10.4 pixels here,
// so tiles straddle cell edges (several runs per tile) and the grid's last
// tiles are partial: every pixel still gets the bits of its own scan, in the
// tile kernel's 256-bit form and, where the processor has it, its 512-bit one.
TEST_F(CellularExport, TiledSurfaceGivesEachPixelItsOwnScan) {
  const int w = 101, h = 93;
  Cellular3D::Parameters p = record(w, h, 31.5f, 0.3f);
  p.extent[1] = 0.3f * 93.0f / 98.0f;
  const std::vector<float> start = rolling_heights(w, h, 9u);
  p.scale = Cellular3D::size_lattice(p).scale;
  for (const bool wide : vorn_test::vector_widths()) {
    SCOPED_TRACE(vorn_test::vector_width_name(wide));
    const vorn_test::VectorWidth width(wide);
    std::vector<float> heights = start, ids(start.size());
    const HostCallbacks callbacks = recorder.callbacks();
    Cellular3D cellular(&queue, &p, callbacks);
    ASSERT_GE(1.0f / cellular.cells_per_pixel[0], 8.0f);
    ASSERT_GE(1.0f / cellular.cells_per_pixel[1], 8.0f);
    cellular.render<1>(heights.data(), ids.data(), nullptr);
    expect_reference_bits(SurfaceReference(cellular, queue), w, h, heights, ids);
    EXPECT_GT(std::count_if(heights.begin(), heights.end(), [](float v) { return v > 0.0f; }), w * h / 2);
  }
}

// A GPU runs the same surface one pixel per work-item: the same bits as
// either form of the processor's tiles.
TEST_F(CellularExport, TilesGiveTheBitsOfSinglePixels) {
  Cellular3D::Parameters p = record(101, 93, 31.5f, 0.3f);
  p.extent[1] = 0.3f * 93.0f / 98.0f;
  const std::vector<float> heights = rolling_heights(101, 93, 9u);
  for (const bool wide : vorn_test::vector_widths()) {
    SCOPED_TRACE(vorn_test::vector_width_name(wide));
    const vorn_test::VectorWidth width(wide);
    const Output tiled = run(p, heights);
    ASSERT_EQ(tiled.status, status_done);
    expect_same_bits_on_a_gpu(p, heights, tiled);
  }
}

}  // namespace
