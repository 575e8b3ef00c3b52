// The sweep-hull triangulation: the worked examples, its failures, SciPy's
// triangles on points in general position, the empty-circumcircle property
// with exact integer arithmetic, structural invariants (twin symmetry,
// orientation, 2n − h − 2 triangles), duplicates, and scaled inputs.
#include "delaunay/delaunay_triangulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using delaunay::DelaunayTriangulation;
using delaunay::none;
using Triangle = std::array<std::uint64_t, 3>;

std::vector<Triangle> triangles_of(const DelaunayTriangulation& d) {
  std::vector<Triangle> out;
  for (std::size_t t = 0; t < d.corner_vertices.size(); t += 3)
    out.push_back({d.corner_vertices[t], d.corner_vertices[t + 1], d.corner_vertices[t + 2]});
  return out;
}

// Each triangle as its sorted vertex set, the whole as a set.
std::set<Triangle> as_set(const std::vector<Triangle>& triangles) {
  std::set<Triangle> out;
  for (Triangle t : triangles) {
    std::sort(t.begin(), t.end());
    out.insert(t);
  }
  return out;
}

std::string failure_of(const std::vector<double>& coordinates) {
  try {
    const DelaunayTriangulation d(coordinates);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Twins are symmetric and join the same two vertices in opposite directions;
// every triangle has the seed's orientation; the count is 2n − h − 2 where
// h is the hull length (for points in general position, none skipped).
void expect_valid_structure(const DelaunayTriangulation& d, const std::vector<double>& c, bool all_inserted) {
  const auto& corner = d.corner_vertices;
  ASSERT_EQ(d.twin_halfedges.size(), corner.size());
  for (std::uint64_t h = 0; h < corner.size(); ++h) {
    const std::uint64_t twin = d.twin_halfedges[h];
    if (twin == none) continue;
    ASSERT_EQ(d.twin_halfedges[twin], h);
    const auto next = [](std::uint64_t e) { return 3 * (e / 3) + (e + 1) % 3; };
    EXPECT_EQ(corner[h], corner[next(twin)]);
    EXPECT_EQ(corner[next(h)], corner[twin]);
  }
  for (const Triangle& t : triangles_of(d)) {
    const double o = (c[2 * t[1] + 1] - c[2 * t[0] + 1]) * (c[2 * t[2]] - c[2 * t[1]]) -
                     (c[2 * t[1]] - c[2 * t[0]]) * (c[2 * t[2] + 1] - c[2 * t[1] + 1]);
    EXPECT_GE(o, 0.0);
  }
  std::uint64_t hull = 0;
  std::uint64_t v = d.hull_anchor;
  do {
    ++hull;
    v = d.hull_succ[v];
  } while (v != d.hull_anchor && hull <= c.size());
  std::uint64_t hull_edges = 0;
  for (const std::uint64_t twin : d.twin_halfedges) hull_edges += twin == none ? 1 : 0;
  EXPECT_EQ(hull_edges, hull);
  if (all_inserted) {
    EXPECT_EQ(corner.size() / 3, 2 * (c.size() / 2) - hull - 2);
  }
}

TEST(DelaunayTriangulation, RightTriangleSwapsItsSeedVertices) {
  const std::vector<double> c = {0, 0, 1, 0, 0, 1};
  const DelaunayTriangulation d(c);
  EXPECT_EQ(triangles_of(d), (std::vector<Triangle>{{0, 2, 1}}));
  EXPECT_EQ(std::vector<std::uint64_t>(d.twin_halfedges.begin(), d.twin_halfedges.end()),
            (std::vector<std::uint64_t>{none, none, none}));
}

TEST(DelaunayTriangulation, CoCircularSquareIsNotFlipped) {
  const std::vector<double> c = {0, 0, 1, 0, 1, 1, 0, 1};
  const DelaunayTriangulation d(c);
  EXPECT_EQ(triangles_of(d), (std::vector<Triangle>{{0, 2, 1}, {0, 3, 2}}));
  expect_valid_structure(d, c, true);
}

TEST(DelaunayTriangulation, DegenerateInputsAreNotTriangulations) {
  const std::vector<std::vector<double>> cases = {
      {}, {1, 2}, {1, 2, 3, 4}, {5, 5, 5, 5, 5, 5}, {0, 0, 1, 1, 2, 2}, {0, 0, 3, 0, 1, 0, 2, 0, 1.5, 0}, {0, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c), "not triangulation") << c.size();
}

std::vector<double> random_points(std::uint32_t seed, int n, double scale = 1.0) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> c;
  for (int i = 0; i < 2 * n; ++i) c.push_back(scale * u(generator));
  return c;
}

// tests/data/delaunay/<name>. A relative source path (a build with a ccache
// base directory) is relative to the directory the test executable is built in.
std::filesystem::path data_file(const char* name) {
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
  return source.parent_path() / ".." / "data" / "delaunay" / name;
}

TEST(DelaunayTriangulation, MatchesScipyOnPointsInGeneralPosition) {
  const std::filesystem::path file = data_file("scipy_reference.txt");
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::size_t n = 0, m = 0;
  in >> n;
  std::vector<double> c(2 * n);
  for (double& v : c) in >> v;
  in >> m;
  std::vector<Triangle> expected(m);
  for (Triangle& t : expected) in >> t[0] >> t[1] >> t[2];
  const DelaunayTriangulation d(c);
  EXPECT_EQ(as_set(triangles_of(d)), as_set(expected));
  expect_valid_structure(d, c, true);
}

// Exact in-circle test on integer points: no point lies strictly inside the
// circumcircle of any triangle (co-circular points are allowed).
TEST(DelaunayTriangulation, NoPointInsideAnyCircumcircleOnIntegerGrids) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    for (const int side : {12, 40}) {
      std::mt19937 generator(seed);
      std::uniform_int_distribution<int> coordinate(0, side);
      std::vector<double> c;
      std::set<std::pair<int, int>> used;
      for (int i = 0; i < side * 3; ++i) {
        const int x = coordinate(generator), y = coordinate(generator);
        if (!used.insert({x, y}).second) continue;
        c.push_back(x);
        c.push_back(y);
      }
      const DelaunayTriangulation d(c);
      expect_valid_structure(d, c, false);
      const std::size_t n = c.size() / 2;
      for (const Triangle& t : triangles_of(d)) {
        for (std::size_t p = 0; p < n; ++p) {
          const auto at = [&](std::uint64_t v, int k) { return static_cast<__int128>(c[2 * v + k]); };
          const __int128 ax = at(t[0], 0) - at(p, 0), ay = at(t[0], 1) - at(p, 1);
          const __int128 bx = at(t[1], 0) - at(p, 0), by = at(t[1], 1) - at(p, 1);
          const __int128 cx = at(t[2], 0) - at(p, 0), cy = at(t[2], 1) - at(p, 1);
          const __int128 det = (ax * ax + ay * ay) * (bx * cy - cx * by) - (bx * bx + by * by) * (ax * cy - cx * ay) +
                               (cx * cx + cy * cy) * (ax * by - bx * ay);
          // Triangles run clockwise in the x-right, y-up sense (O ≥ 0 here),
          // so a point strictly inside gives det < 0.
          EXPECT_GE(det, 0) << "seed " << seed << " side " << side << " point " << p;
        }
      }
      // Every distinct point is used.
      std::set<std::uint64_t> vertices(d.corner_vertices.begin(), d.corner_vertices.end());
      EXPECT_EQ(vertices.size(), n) << "seed " << seed << " side " << side;
    }
  }
}

TEST(DelaunayTriangulation, RandomPointsGiveTwoNMinusHullMinusTwoTriangles) {
  for (const std::uint32_t seed : {7u, 8u, 9u})
    for (const int n : {10, 30, 150, 300}) {
      const std::vector<double> c = random_points(seed, n);
      const DelaunayTriangulation d(c);
      expect_valid_structure(d, c, true);
      // Scaled copies triangulate alike.
      for (const double scale : {1e-6, 1e6}) {
        std::vector<double> scaled = c;
        for (double& v : scaled) v *= scale;
        EXPECT_EQ(as_set(triangles_of(DelaunayTriangulation(scaled))), as_set(triangles_of(d)))
            << "seed " << seed << " n " << n << " scale " << scale;
      }
    }
}

// Copies of points (exact or within 2^-52) leave the triangles of the single
// copies; the copies' indices appear in no triangle.
TEST(DelaunayTriangulation, DuplicatePointsAreSkipped) {
  const std::vector<double> single = random_points(3, 40, 10.0);
  std::vector<double> doubled = single;
  for (std::size_t i = 0; i < single.size(); i += 2) {
    doubled.push_back(single[i]);
    doubled.push_back(i % 4 == 0 ? single[i + 1] + 1e-17 : single[i + 1]);
  }
  const DelaunayTriangulation a(single), b(doubled);
  const std::size_t n = single.size() / 2;
  std::set<Triangle> mapped;
  for (Triangle t : triangles_of(b)) {
    for (std::uint64_t& v : t) v = v >= n ? v - n : v;
    std::sort(t.begin(), t.end());
    mapped.insert(t);
  }
  EXPECT_EQ(mapped, as_set(triangles_of(a)));
  EXPECT_EQ(triangles_of(b).size(), triangles_of(a).size());
}

// working_bytes bounds what construction takes: a block of exactly that
// size, with nothing behind it, serves random sets, integer grids (many
// co-circular points, long flip chains) and sets with copies, small and large.
TEST(DelaunayTriangulation, WorkingBytesCoverEveryArray) {
  std::vector<std::vector<double>> sets;
  for (const int n : {3, 4, 10, 1000, 50000}) sets.push_back(random_points(static_cast<std::uint32_t>(n), n));
  for (const int side : {2, 30, 200}) {
    std::vector<double> grid;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) grid.insert(grid.end(), {static_cast<double>(x), static_cast<double>(y)});
    sets.push_back(grid);
  }
  std::vector<double> copies = random_points(5, 500);
  copies.insert(copies.end(), copies.begin(), copies.end());
  sets.push_back(copies);
  for (const std::vector<double>& c : sets) {
    const std::size_t n = c.size() / 2;
    std::vector<std::byte> block(DelaunayTriangulation::working_bytes(n));
    std::pmr::monotonic_buffer_resource memory(block.data(), block.size(), std::pmr::null_memory_resource());
    const DelaunayTriangulation d(c, &memory);
    EXPECT_EQ(d.corner_vertices.size(), DelaunayTriangulation(c).corner_vertices.size()) << n << " points";
    expect_valid_structure(d, c, false);
  }
}

TEST(DelaunayTriangulation, LinkingBeyondTheEndFails) {
  DelaunayTriangulation d(std::vector<double>{0, 0, 1, 0, 0, 1});
  try {
    d.link_halfedges(7, none);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot link edge");
  }
}

}  // namespace
