// The sweep-hull triangulation: the worked examples, its failures, SciPy's
// triangles on points in general position, the empty-circumcircle property
// with exact integer arithmetic, structural invariants (twin symmetry,
// orientation, 2n − h − 2 triangles), duplicates, scaled inputs, and
// near-degenerate sets (nearly collinear, co-circular, points 3e-16 apart)
// and the predicates' signs, checked with exact big-integer arithmetic; the
// plain sweep's results the exact check must refuse, and the exact sweep's
// triangulation when the plain sweep runs out of steps.
#include "delaunay/delaunay_triangulation.hpp"
#include "delaunay/exact_predicates.hpp"
#include "reference/delaunay_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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
// (The orientation is tested in double arithmetic unless the caller tests it
// exactly.)
void expect_valid_structure(const DelaunayTriangulation& d, const std::vector<double>& c, bool all_inserted,
                            bool orientation_in_doubles = true) {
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
    if (!orientation_in_doubles) break;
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

// Points exactly on one line (0.4 = 4 × 0.1 and 2.8 = 4 × 0.7 exactly, in
// doubles: 0, d, 4d) whose seed triple (s0 = d, nearest the box's middle;
// s1 = 0) has a circle through rounding: dx ey − dy ex with e = 3d rounded
// is 5.55e-17, not 0, so R is about 1.5e33, finite. A seed search by R alone
// takes it, a flat triangle; the exact orientation refuses it, and the set.
TEST(DelaunayTriangulation, ExactlyCollinearSetWithARoundedCircleIsRefused) {
  const std::vector<std::vector<double>> cases = {
      {0.0, 0.0, 0.1, 0.7, 0.4, 2.8},
      {0.4, 2.8, 0.1, 0.7, 0.0, 0.0, 0.2, 1.4},
      {0.0, 0.0, 0.1, 0.3, 0.4, 1.2, 0.8, 2.4},
  };
  for (const auto& c : cases) {
    // The triple d, 0, 4d as the seed search meets it: R finite.
    const double dx = 0.0 - c[2 * 1], dy = 0.0 - c[2 * 1 + 1];
    const double ex = 4 * c[2 * 1] - c[2 * 1], ey = 4 * c[2 * 1 + 1] - c[2 * 1 + 1];
    ASSERT_NE(dx * ey - dy * ex, 0.0);
    EXPECT_EQ(failure_of(c), "not triangulation") << c.size();
  }
}

std::vector<double> random_points(std::uint32_t seed, int n, double scale = 1.0) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> c;
  for (int i = 0; i < 2 * n; ++i) c.push_back(scale * u(generator));
  return c;
}

// count × count points origin + i (ax, ay) + j (bx, by), row after row.
std::vector<double> lattice(double origin, double ax, double ay, double bx, double by, int count) {
  std::vector<double> c;
  for (int j = 0; j < count; ++j)
    for (int i = 0; i < count; ++i) c.insert(c.end(), {origin + i * ax + j * bx, origin + i * ay + j * by});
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
// co-circular points, long flip chains), sets with copies, small and large,
// and a set that takes both sweeps.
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
  // Nearly on one line: the plain sweep's result is thrown away and the
  // exact sweep runs in the same arrays.
  std::mt19937_64 engine(170);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> near_line;
  for (int i = 0; i < 300; ++i) {
    const double x = unit(engine);
    near_line.insert(near_line.end(), {x, 0.3 * x + (unit(engine) < 0.05 ? 1e-12 * unit(engine) : 0.0)});
  }
  sets.push_back(near_line);
  // A skewed lattice, whose plain triangulation has an edge that is not
  // Delaunay (SoundPlainTriangulationIsKeptAsItIs).
  std::vector<double> skewed;
  for (int j = 0; j < 25; ++j)
    for (int i = 0; i < 25; ++i) skewed.insert(skewed.end(), {1.2 + i * 1.9 + j * 0.95, 1.2 + j * 1.9 * std::sqrt(0.75)});
  sets.push_back(skewed);
  for (const std::vector<double>& c : sets) {
    const std::size_t n = c.size() / 2;
    std::vector<std::byte> block(DelaunayTriangulation::working_bytes(n));
    std::pmr::monotonic_buffer_resource memory(block.data(), block.size(), std::pmr::null_memory_resource());
    const DelaunayTriangulation d(c, &memory);
    EXPECT_EQ(d.corner_vertices.size(), DelaunayTriangulation(c).corner_vertices.size()) << n << " points";
    expect_valid_structure(d, c, false, /*orientation_in_doubles=*/false);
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

// ---- Near-degenerate sets, checked exactly ---------------------------------------

// Signed integers of any size, in base 2^32, for determinants of doubles made
// integers by one common power of two.
struct Big {
  bool negative = false;
  std::vector<std::uint32_t> limbs;  // magnitude, least significant first, no leading zeros

  static Big of_double(double v, int shift) {  // v × 2^shift, which must be an integer
    Big b;
    if (v == 0.0) return b;
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(v), &exponent);
    std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int bits = exponent - 53 + shift;
    while (bits < 0) {
      EXPECT_EQ(mantissa & 1, 0u) << v << " is no integer times 2^-" << shift;
      mantissa >>= 1;
      ++bits;
    }
    b.limbs = {static_cast<std::uint32_t>(mantissa), static_cast<std::uint32_t>(mantissa >> 32)};
    b.negative = v < 0.0;
    b.trim();
    for (; bits > 0; --bits) b = b + b;
    return b;
  }
  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    if (limbs.empty()) negative = false;
  }
  static int compare_magnitude(const Big& a, const Big& b) {
    if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
    for (std::size_t k = a.limbs.size(); k-- > 0;)
      if (a.limbs[k] != b.limbs[k]) return a.limbs[k] < b.limbs[k] ? -1 : 1;
    return 0;
  }
  friend Big operator+(const Big& a, const Big& b) {
    Big r;
    if (a.negative == b.negative) {
      r.negative = a.negative;
      std::uint64_t carry = 0;
      for (std::size_t k = 0; k < std::max(a.limbs.size(), b.limbs.size()) || carry; ++k) {
        const std::uint64_t s = carry + (k < a.limbs.size() ? a.limbs[k] : 0) + (k < b.limbs.size() ? b.limbs[k] : 0);
        r.limbs.push_back(static_cast<std::uint32_t>(s));
        carry = s >> 32;
      }
    } else {
      const bool a_larger = compare_magnitude(a, b) >= 0;
      const Big& big = a_larger ? a : b;
      const Big& small = a_larger ? b : a;
      r.negative = big.negative;
      std::int64_t borrow = 0;
      for (std::size_t k = 0; k < big.limbs.size(); ++k) {
        std::int64_t d = std::int64_t{big.limbs[k]} - (k < small.limbs.size() ? small.limbs[k] : 0) - borrow;
        borrow = d < 0 ? 1 : 0;
        if (d < 0) d += std::int64_t{1} << 32;
        r.limbs.push_back(static_cast<std::uint32_t>(d));
      }
    }
    r.trim();
    return r;
  }
  friend Big operator-(const Big& a, Big b) {
    b.negative = !b.negative;
    b.trim();
    return a + b;
  }
  friend Big operator*(const Big& a, const Big& b) {
    Big r;
    r.limbs.assign(a.limbs.size() + b.limbs.size(), 0);
    for (std::size_t i = 0; i < a.limbs.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.limbs.size() || carry; ++j) {
        const std::uint64_t s =
            r.limbs[i + j] + carry + (j < b.limbs.size() ? std::uint64_t{a.limbs[i]} * b.limbs[j] : 0);
        r.limbs[i + j] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
      }
    }
    r.negative = a.negative != b.negative;
    r.trim();
    return r;
  }
  int sign() const { return limbs.empty() ? 0 : (negative ? -1 : 1); }
};

// What a triangulation of a near-degenerate set must be, checked exactly:
// every point that has no copy within 2^-52 in both coordinates is a corner
// of some triangle; the triangles have the seed's orientation strictly
// (none is flat); there are 2m − h − 2 of them for the m corners used and the
// h vertices of the hull; and no used point lies strictly inside the
// circumcircle of any triangle.
void expect_exact_delaunay(const DelaunayTriangulation& d, const std::vector<double>& c, const char* family) {
  SCOPED_TRACE(family);
  expect_valid_structure(d, c, false, false);
  const std::size_t n = c.size() / 2;
  const std::set<std::uint64_t> used(d.corner_vertices.begin(), d.corner_vertices.end());
  for (std::size_t p = 0; p < n; ++p) {
    bool has_copy = false;
    for (std::size_t q = 0; q < n; ++q)
      has_copy |= q != p && std::fabs(c[2 * p] - c[2 * q]) <= 0x1p-52 &&
                  std::fabs(c[2 * p + 1] - c[2 * q + 1]) <= 0x1p-52;
    if (!has_copy) {
      EXPECT_TRUE(used.count(p)) << "point " << p << " is in no triangle";
    }
  }
  std::uint64_t hull = 0;
  for (std::uint64_t v = d.hull_anchor; hull == 0 || v != d.hull_anchor; v = d.hull_succ[v]) ++hull;
  EXPECT_EQ(d.corner_vertices.size() / 3, 2 * used.size() - hull - 2);
  // The common power of two that makes every coordinate an integer.
  int shift = 0;
  for (const double v : c)
    while (std::ldexp(v, shift) != std::trunc(std::ldexp(v, shift))) ++shift;
  std::vector<Big> b;
  for (const double v : c) b.push_back(Big::of_double(v, shift));
  int inside = 0, flat = 0;
  for (const Triangle& t : triangles_of(d)) {
    const auto diff = [&](std::uint64_t u, std::uint64_t v, int k) { return b[2 * u + k] - b[2 * v + k]; };
    // O(a, b, c) = (by − ay)(cx − bx) − (bx − ax)(cy − by) > 0
    if ((diff(t[1], t[0], 1) * diff(t[2], t[1], 0) - diff(t[1], t[0], 0) * diff(t[2], t[1], 1)).sign() <= 0) ++flat;
    for (const std::uint64_t p : used) {
      const Big ax = diff(t[0], p, 0), ay = diff(t[0], p, 1), bx = diff(t[1], p, 0), by = diff(t[1], p, 1);
      const Big cx = diff(t[2], p, 0), cy = diff(t[2], p, 1);
      const Big det = (ax * ax + ay * ay) * (bx * cy - cx * by) - (bx * bx + by * by) * (ax * cy - cx * ay) +
                      (cx * cx + cy * cy) * (ax * by - bx * ay);
      if (det.sign() < 0) ++inside;  // (clockwise in the x-right, y-up sense)
    }
  }
  EXPECT_EQ(flat, 0);
  EXPECT_EQ(inside, 0) << "points strictly inside a circumcircle";
}

void expect_exact_delaunay(const std::vector<double>& c, const char* family) {
  expect_exact_delaunay(DelaunayTriangulation(c), c, family);
}

// A set with one point off the line of the others by less than the rounding
// of the seed's circle: the point 1 ulp below (0.5, 0.5) (exact cross product
// −5.55e-17, 0.5 from every other point), and (7, 7 + 1 ulp) beside the 40
// points (i, i). Not collinear, so triangulated, exactly, every point used.
TEST(DelaunayTriangulation, PointOffTheLineByAnUlpMakesATriangulation) {
  const std::vector<double> below = {0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 0.5, std::nextafter(0.5, 0.0)};
  expect_exact_delaunay(below, "0.5 - 1 ulp");
  std::vector<double> diagonal;
  for (int i = 1; i <= 40; ++i) diagonal.insert(diagonal.end(), {double(i), double(i)});
  diagonal.insert(diagonal.end(), {7.0, std::nextafter(7.0, 8.0)});
  expect_exact_delaunay(diagonal, "7 + 1 ulp");
}

// Whether the triangles are a sound triangulation of the points, by exact
// integer arithmetic: every point is a corner, every triangle is positive
// and every edge two triangles share is locally Delaunay (the fourth point
// not strictly inside the circle of the other three).
bool sound_exactly(const std::vector<double>& c, const std::vector<std::uint64_t>& corners) {
  int shift = 0;
  for (const double v : c)
    while (std::ldexp(v, shift) != std::trunc(std::ldexp(v, shift))) ++shift;
  std::vector<Big> b;
  for (const double v : c) b.push_back(Big::of_double(v, shift));
  const auto diff = [&](std::uint64_t u, std::uint64_t v, int k) { return b[2 * u + k] - b[2 * v + k]; };
  std::set<std::uint64_t> used(corners.begin(), corners.end());
  if (used.size() != c.size() / 2) return false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> opposite;  // edge u → v: the third corner
  for (std::size_t t = 0; t < corners.size(); t += 3) {
    const std::uint64_t p = corners[t], q = corners[t + 1], r = corners[t + 2];
    if ((diff(q, p, 1) * diff(r, q, 0) - diff(q, p, 0) * diff(r, q, 1)).sign() <= 0) return false;
    opposite[{p, q}] = r;
    opposite[{q, r}] = p;
    opposite[{r, p}] = q;
  }
  for (const auto& [edge, third] : opposite) {
    const auto across = opposite.find({edge.second, edge.first});
    if (across == opposite.end()) continue;
    const std::uint64_t a = edge.first, bb = edge.second, d = across->second;
    const Big ax = diff(a, d, 0), ay = diff(a, d, 1), bx = diff(bb, d, 0), by = diff(bb, d, 1);
    const Big cx = diff(third, d, 0), cy = diff(third, d, 1);
    const Big det = (ax * ax + ay * ay) * (bx * cy - cx * by) - (bx * bx + by * by) * (ax * cy - cx * ay) +
                    (cx * cx + cy * cy) * (ax * by - bx * ay);
    if (det.sign() < 0) return false;
  }
  return true;
}

// Where the plain sweep's triangulation is sound it is the result, triangle
// for triangle in the sweep's order (against the independent plain sweep):
// random sets, an integer grid, lattices of doubles whose co-circular
// squares take the diagonals that rounding picks. Where it is not (the
// skewed lattice's rows, nearly on lines, give it a wrong edge), the result
// is exactly Delaunay all the same.
TEST(DelaunayTriangulation, SoundPlainTriangulationIsKeptAsItIs) {
  struct Set {
    std::string name;
    std::vector<double> c;
    bool plain_sound;
  };
  const Set sets[] = {
      {"random 1", random_points(1, 500, 100.0), true},
      {"random 2", random_points(2, 500, 100.0), true},
      {"integers", lattice(0.0, 1.0, 0.0, 0.0, 1.0, 30), true},
      {"1.7 from 2.3", lattice(2.3, 1.7, 0.0, 0.0, 1.7, 25), true},
      {"1.1 from 1.3", lattice(1.3, 1.1, 0.0, 0.0, 1.1, 25), true},
      {"0.3 by 0.7 from 0.1", lattice(0.1, 0.3, 0.0, 0.0, 0.7, 25), true},
      {"skewed 1.9", lattice(1.2, 1.9, 0.0, 0.95, 1.9 * std::sqrt(0.75), 25), false},
  };
  for (const Set& set : sets) {
    const std::vector<std::uint64_t> plain = delaunay_reference::sweep_hull_triangles(set.c);
    ASSERT_EQ(sound_exactly(set.c, plain), set.plain_sound) << set.name;
    const DelaunayTriangulation d(set.c);
    if (set.plain_sound) {
      EXPECT_EQ(std::vector<std::uint64_t>(d.corner_vertices.begin(), d.corner_vertices.end()), plain) << set.name;
    } else {
      expect_exact_delaunay(set.c, set.name.c_str());
    }
  }
}

// Sets whose plain sweep gives a triangulation that looks sound in double
// arithmetic and is not, so that the exact check alone must refuse it and
// the exact sweep's triangulation stand:
// - points 1, 2 and 3 exactly on one line, 3 between the other two on the
//   hull's border; the orientation of (1, 2, 3) rounds to 2.3e-13, and the
//   plain sweep makes the three a flat triangle. All five points lie on the
//   hull's border: 2 × 5 − 5 − 2 = 3 triangles.
// - six points near one line, 1, 5 and 4 the hull and the other three
//   strictly inside: 2 × 6 − 3 − 2 = 7 triangles. The plain sweep makes five
//   positive triangles whose edges pair up, but whose hull winds around twice.
// - three points whose orientation rounds to 0 and is exactly 6.5e-18: the
//   exact sweep must order its seed by the exact sign, one positive triangle.
TEST(DelaunayTriangulation, OnlyAnExactlySoundPlainTriangulationIsKept) {
  struct Case {
    const char* name;
    std::vector<double> c;
    std::size_t triangles;
  };
  const Case cases[] = {
      {"flat triangle",
       {29.4, 88.19999999999999, 0, 0, 18.9, 56.699999999999996, 2.0999999999999996, 6.299999999999999,
        0.7055991401556289, -1.3955080197357397},
       3},
      {"hull around twice",
       {8.637487023913774, -21.95205400129551, 0.7524101906523939, -1.4604523848209021, 3.9814094456944615,
        -9.851919932112713, 2.7938199202885485, -6.765632765466225, 6.3416365444654765, -15.985637390427469,
        9.868414172372656, -25.150966234936956},
       7},
      {"seed order by the exact sign",
       {0.22484377607044112, 0.6356056198887395, 0.42867268710061374, 0.4639517210039053, 0.028489100693299678,
        0.8009651138996895},
       1},
  };
  for (const Case& set : cases) {
    const DelaunayTriangulation d(set.c);
    EXPECT_EQ(d.corner_vertices.size() / 3, set.triangles) << set.name;
    expect_exact_delaunay(d, set.c, set.name);
  }
}

// The plain sweep's step budget, 8(k + 8) for the point after k others, is
// never reached by a sound sweep; a smaller one makes the plain sweep give
// up and the exact sweep start afresh. Its triangulation is then the result:
// the one the exact sweep gives from the start (budget 0), exactly Delaunay,
// whether the plain sweep ran out part way (no steps from the 100th point
// on) or in a flip. In the rectangle (its corners exactly co-circular), three
// corners make the seed and the fourth sees one hull edge at once and makes
// one triangle, its one step; the in-circle value, exactly 0, rounds
// negative, and the flip the plain sweep then wants is beyond the budget.
// Against the default budget's result:
// - points in general position have one Delaunay triangulation;
// - on the rectangle and lattices of doubles the plain triangulation is
//   sound, and its co-circular quadruples take the diagonals that rounding
//   picks; the exact sweep's are others;
// - where the plain triangulation is unsound (the skewed lattice's rows,
//   nearly on lines, give it a wrong edge) the default result is the exact
//   sweep's too, triangle for triangle.
TEST(DelaunayTriangulation, ARunOutStepBudgetGivesTheExactSweepsTriangulation) {
  EXPECT_EQ(delaunay::plain_step_budget(0), 64u);
  EXPECT_EQ(delaunay::plain_step_budget(1), 72u);
  EXPECT_EQ(delaunay::plain_step_budget(1000), 8064u);

  const delaunay::StepBudget no_steps = [](std::uint64_t) { return std::uint64_t{0}; };
  const delaunay::StepBudget one_step = [](std::uint64_t) { return std::uint64_t{1}; };
  const delaunay::StepBudget no_steps_from_100 = [](std::uint64_t k) {
    return k < 100 ? delaunay::plain_step_budget(k) : std::uint64_t{0};
  };
  enum class Usual { same_triangles, rounded_diagonals, exact_sweep };
  struct Set {
    std::string name;
    std::vector<double> c;
    delaunay::StepBudget short_budget;
    Usual usual;
  };
  const Set sets[] = {
      {"random", random_points(1, 150, 100.0), no_steps_from_100, Usual::same_triangles},
      {"rectangle", {9.1, 4.1, 10.799999999999999, 4.1, 10.799999999999999, 4.3999999999999995, 9.1, 4.3999999999999995},
       one_step, Usual::rounded_diagonals},
      {"1.7 from 2.3", lattice(2.3, 1.7, 0.0, 0.0, 1.7, 15), no_steps_from_100, Usual::rounded_diagonals},
      {"0.3 by 0.7 from 0.1", lattice(0.1, 0.3, 0.0, 0.0, 0.7, 15), no_steps_from_100, Usual::rounded_diagonals},
      {"skewed 1.9", lattice(1.2, 1.9, 0.0, 0.95, 1.9 * std::sqrt(0.75), 15), no_steps_from_100, Usual::exact_sweep},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    const DelaunayTriangulation exact(set.c, std::pmr::get_default_resource(), no_steps);
    expect_exact_delaunay(exact, set.c, "no steps");
    const DelaunayTriangulation cut_short(set.c, std::pmr::get_default_resource(), set.short_budget);
    EXPECT_EQ(cut_short.corner_vertices, exact.corner_vertices);
    EXPECT_EQ(cut_short.twin_halfedges, exact.twin_halfedges);
    const DelaunayTriangulation usual(set.c);
    const std::vector<std::uint64_t> plain = delaunay_reference::sweep_hull_triangles(set.c);
    switch (set.usual) {
      case Usual::same_triangles:
        EXPECT_EQ(as_set(triangles_of(exact)), as_set(triangles_of(usual)));
        break;
      case Usual::rounded_diagonals:
        ASSERT_TRUE(sound_exactly(set.c, plain));
        EXPECT_NE(as_set(triangles_of(exact)), as_set(triangles_of(usual)));
        break;
      case Usual::exact_sweep:
        ASSERT_FALSE(sound_exactly(set.c, plain));
        EXPECT_EQ(usual.corner_vertices, exact.corner_vertices);
        EXPECT_EQ(usual.twin_halfedges, exact.twin_halfedges);
        break;
    }
  }
}

TEST(DelaunayTriangulation, NearDegenerateSetsAreExactDelaunayTriangulations) {
  // 20 points on a line (exactly, or as nearly as 0.3 × x rounds) and one
  // 1e-9 off it, beside the middle or near an end.
  for (const double step : {0.1, 1.0})
    for (const double slope : {0.0, 0.5, 0.3, -2.0})
      for (const double off_at : {0.5, 9.5, 18.5}) {
        std::vector<double> line;
        for (int i = 0; i < 20; ++i) line.insert(line.end(), {step * i, slope * (step * i)});
        line.insert(line.end(), {step * off_at, slope * (step * off_at) + 1e-9});
        expect_exact_delaunay(line, "collinear");
      }
  // 40 points on a circle, and on one off the origin.
  for (const double centre : {0.0, 3.0}) {
    std::vector<double> circle;
    for (int k = 0; k < 40; ++k) {
      const double angle = 2.0 * 3.141592653589793 * k / 40;
      circle.insert(circle.end(), {centre + std::cos(angle), centre + std::sin(angle)});
    }
    expect_exact_delaunay(circle, "circle");
  }
  // Many points as nearly on one line as y = 0.3 x rounds, a few 1e-12 off
  // it. With seed 170 a flip turns a hull edge while the insertion under way
  // has already taken the hull's anchor off the hull: the edge's hull entry
  // must follow it all the same.
  for (const std::uint64_t seed : {170u, 171u}) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> near_line;
    for (int i = 0; i < 300; ++i) {
      const double x = unit(engine);
      near_line.insert(near_line.end(), {x, 0.3 * x + (unit(engine) < 0.05 ? 1e-12 * unit(engine) : 0.0)});
    }
    expect_exact_delaunay(near_line, "near one line");
  }
  // Pairs 3e-16 apart in x (more than 2^-52: not merged), in [0.25, 0.5).
  std::mt19937_64 generator(17);
  std::uniform_real_distribution<double> u(0.25, 0.5);
  std::vector<double> pairs;
  for (int i = 0; i < 30; ++i) {
    const double x = u(generator), y = u(generator);
    pairs.insert(pairs.end(), {x, y, x + 3e-16, y});
  }
  expect_exact_delaunay(pairs, "pairs");
}

// The merge bound is 2^-52 in each coordinate, inclusive: a copy of a point
// moved by exactly 2^-52 in x or in y is merged (one of the two is in no
// triangle, the other takes its place), one moved by 3 × 2^-53, the next double beyond it in
// [0.5, 1), is a point of its own.
TEST(DelaunayTriangulation, NearEqualBoundIsTwoToTheMinus52Inclusive) {
  std::mt19937_64 generator(23);
  std::uniform_real_distribution<double> u(0.5, 1.0);
  std::vector<double> base;
  for (int i = 0; i < 60; ++i) base.insert(base.end(), {u(generator), u(generator)});
  const DelaunayTriangulation alone(base);
  const std::uint64_t copy = base.size() / 2;
  for (const int axis : {0, 1}) {
    for (const std::uint64_t of : {std::uint64_t{5}, std::uint64_t{33}}) {
      for (const double offset : {0x1p-52, 3 * 0x1p-53}) {
        std::vector<double> c = base;
        c.insert(c.end(), {base[2 * of], base[2 * of + 1]});
        c[2 * copy + axis] += offset;
        ASSERT_EQ(c[2 * copy + axis] - base[2 * of + axis], offset);  // exact in [0.5, 1)
        const DelaunayTriangulation d(c);
        const std::set<std::uint64_t> used(d.corner_vertices.begin(), d.corner_vertices.end());
        if (offset == 0x1p-52) {
          // One of the two stands for both (whichever the sweep meets first).
          EXPECT_EQ(used.count(copy) + used.count(of), 1u) << "axis " << axis << " point " << of;
          std::vector<Triangle> mapped = triangles_of(d);
          for (Triangle& t : mapped)
            for (std::uint64_t& v : t) v = v == copy ? of : v;
          EXPECT_EQ(as_set(mapped), as_set(triangles_of(alone))) << "axis " << axis << " point " << of;
        } else {
          EXPECT_EQ(used.count(copy) + used.count(of), 2u) << "axis " << axis << " point " << of;
          expect_valid_structure(d, c, true, false);
        }
      }
    }
  }
}

// The predicates' signs against the same formulas in big integers, on
// triples and quadruples made nearly degenerate so that the exact path runs:
// points on a line through rounding, on a circle through cos and sin, and
// exactly degenerate ones on small integers.
// The sign of O (circle false: c holds p, q, r) or of I (c holds a, b, c,
// p) in big integers.
int exact_sign(const std::vector<double>& c, bool circle) {
  int shift = 0;
  for (const double v : c)
    while (std::ldexp(v, shift) != std::trunc(std::ldexp(v, shift))) ++shift;
  std::vector<Big> b;
  for (const double v : c) b.push_back(Big::of_double(v, shift));
  if (!circle)  // (qy − py)(rx − qx) − (qx − px)(ry − qy)
    return ((b[3] - b[1]) * (b[4] - b[2]) - (b[2] - b[0]) * (b[5] - b[3])).sign();
  const Big dx = b[0] - b[6], dy = b[1] - b[7], ex = b[2] - b[6], ey = b[3] - b[7], fx = b[4] - b[6],
            fy = b[5] - b[7];
  const Big ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
  return (dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx)).sign();
}

int sign_of(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

TEST(ExactPredicates, SignsAreThoseOfTheExactFormulas) {
  std::mt19937_64 engine(99);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int zeros = 0;
  for (int k = 0; k < 3000; ++k) {
    std::vector<double> c;
    if (k % 3 == 0) {  // p, q and a point of the line through them, rounded
      const double px = unit(engine), py = unit(engine), qx = unit(engine), qy = unit(engine), t = 3 * unit(engine);
      c = {px, py, qx, qy, px + t * (qx - px), py + t * (qy - py)};
    } else if (k % 3 == 1) {  // four points of a circle, rounded
      const double x0 = unit(engine), y0 = unit(engine), r = 1 + unit(engine);
      for (int j = 0; j < 4; ++j) {
        const double a = 3.141592653589793 * unit(engine);
        c.insert(c.end(), {x0 + r * std::cos(a), y0 + r * std::sin(a)});
      }
    } else {  // small integers, often on a line or a circle exactly
      for (int j = 0; j < 8; ++j) c.push_back(std::round(2 * unit(engine)));
    }
    const delaunay::point p{c[0], c[1]}, q{c[2], c[3]}, r{c[4], c[5]};
    const int orientation = exact_sign(std::vector<double>(c.begin(), c.begin() + 6), false);
    ASSERT_EQ(sign_of(delaunay::orientation(p, q, r)), orientation) << "case " << k;
    zeros += orientation == 0;
    if (c.size() == 8) {
      const int in_circle = exact_sign(c, true);
      ASSERT_EQ(sign_of(delaunay::in_circle(p, q, r, {c[6], c[7]})), in_circle) << "case " << k;
      zeros += in_circle == 0;
    }
  }
  EXPECT_GT(zeros, 100);  // the degenerate cases came up
}

// Nearly co-circular quadruples spread over large distances: four points
// of a circle of radius 1e3 to 1e6 (rounded), some around a centre far from
// the origin, the tested point among them. The rounding error of I grows
// with S², S the sum of the three squared distances to the tested point (up
// to 4e12 here): a fast filter that trusted |I| above a multiple of S alone
// would keep rounded signs that are wrong on many of these.
TEST(ExactPredicates, InCircleSignsHoldOnLargeNearlyCoCircularSets) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int decided = 0;
  for (int k = 0; k < 4000; ++k) {
    const double radius = std::pow(10.0, 3.0 + 3.0 * (0.5 + 0.5 * unit(engine)));
    const double x0 = k % 2 == 0 ? 0.0 : 1e6 * unit(engine), y0 = k % 2 == 0 ? 0.0 : 1e6 * unit(engine);
    std::vector<double> c;
    for (int j = 0; j < 4; ++j) {
      const double a = 3.141592653589793 * unit(engine);
      c.insert(c.end(), {x0 + radius * std::cos(a), y0 + radius * std::sin(a)});
    }
    const int expected = exact_sign(c, true);
    ASSERT_EQ(sign_of(delaunay::in_circle({c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]})), expected)
        << "case " << k << " radius " << radius;
    decided += expected != 0;
  }
  EXPECT_GT(decided, 3900);
}

}  // namespace
