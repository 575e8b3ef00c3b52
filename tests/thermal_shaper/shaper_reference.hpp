// A direct host implementation of the thermal shaper, written from the rules
// of the operation without any of the library's code, for comparing whole
// outputs. The grids are kept in double; only the pass schedule is computed
// in float, so that the pass counts (ceilings of float expressions) are those
// the operation must use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "reference/pyramid_reference.hpp"
#include "thermal_shaper/thermal_shaper.hpp"

namespace shaper_reference {

using pyramid_reference::Grid;
using pyramid_reference::halve;
using pyramid_reference::upsample;

struct Pass {
  double e;      // 1 / ρ
  double t;      // curvature gain
  double omega;  // weight
  double rho;    // cell ratio
};

inline Grid shaping_pass(const Grid& g, const Grid* mask, const Pass& k) {
  Grid out(g.rows, g.cols);
  for (int i = 0; i < g.rows; ++i)
    for (int j = 0; j < g.cols; ++j) {
      const double c = g.at(i, j);
      const double n = g.clamped(i - 1, j), s = g.clamped(i + 1, j), w = g.clamped(i, j - 1), e = g.clamped(i, j + 1);
      const double nw = g.clamped(i - 1, j - 1), ne = g.clamped(i - 1, j + 1);
      const double sw = g.clamped(i + 1, j - 1), se = g.clamped(i + 1, j + 1);
      const double gx = 10 * (e - w) + 3 * ((ne + se) - (nw + sw));
      const double gy = 10 * (n - s) + 3 * ((nw + ne) - (sw + se));
      const double slope = k.e * std::hypot(gx, gy) / 32;
      const double response = slope > 0 ? 1 - 1 / (1 + std::pow(0.1 * slope, 0.7071)) : 0;
      const double curvature = 0.14644662 * (n + s + w + e) + 0.10355339 * (nw + ne + sw + se) - c;
      const double excess = curvature * k.e * k.t - slope;
      double d = response * std::min(excess, 0.0) * k.omega;
      if (mask != nullptr) d *= mask->at(i, j);
      const double drop = std::max(0.7071 * std::max({c - nw, c - ne, c - sw, c - se}),
                                   std::max({c - n, c - s, c - w, c - e}));
      out.at(i, j) = c + std::max(d, -k.e * drop) * k.rho;
    }
  return out;
}

// The whole operation on `heights` (row-major, p.height × p.width).
inline std::vector<double> shape(const std::vector<float>& heights, const std::vector<float>* mask_cells,
                                 const thermal_shaper::Parameters& p) {
  const int W = p.width, H = p.height;
  Grid input(H, W);
  for (std::size_t k = 0; k < input.v.size(); ++k) input.v[k] = heights[k];
  std::optional<Grid> mask;
  if (mask_cells != nullptr) {
    mask.emplace(H, W);
    for (std::size_t k = 0; k < mask->v.size(); ++k) mask->v[k] = (*mask_cells)[k];
  }

  float strength = p.strength;
  const bool negated = !(strength < 0);
  if (!negated) strength = -strength;

  // Depth: levels L and fraction φ.
  float x = std::log2(static_cast<float>(W) * p.feature_size / p.terrain_size);
  float phi = 0;
  int L = 1;
  if (std::isfinite(x)) {
    if (x < 1) x = std::tanh(x - 1) + 1;
    int deepest = 1;
    while ((std::min(W, H) >> deepest) >= 1) ++deepest;
    x = std::min(x, static_cast<float>(deepest));
    phi = x - std::floor(x);
    L = std::max(1, static_cast<int>(std::ceil(x)));
  }

  // Budget: 64² / (64 Σ f^i), the sum accumulated from the coarsest level.
  const float f = std::fma(0.25f, strength, 0.25f);
  float sum = 64, power = 1;
  for (int level = 1; level < L; ++level) {
    power *= f;
    sum = std::fma(power, 64.0f, sum);
  }
  const float budget = 64.0f * 64.0f / sum;

  // Pyramid: level 0 is the finest; detail[r] = level r − upsampled level r + 1.
  std::vector<Grid> level{input};
  std::vector<std::optional<Grid>> masks{mask};
  if (negated)
    for (double& v : level[0].v) v = -v;
  std::vector<Grid> detail;
  for (int r = 1; r < L; ++r) {
    level.push_back(halve(level[r - 1]));
    masks.push_back(masks[r - 1] ? std::optional<Grid>(halve(*masks[r - 1])) : std::nullopt);
    Grid d = upsample(level[r], level[r - 1].rows, level[r - 1].cols);
    for (std::size_t k = 0; k < d.v.size(); ++k) d.v[k] = level[r - 1].v[k] - d.v[k];
    detail.push_back(d);
  }

  for (int r = L - 1; r >= 0; --r) {
    const int k = L - 1 - r;  // coarser levels below this one
    const float weight = k > 0 ? 1.0f : phi;
    const float b = (weight * budget) * std::exp2(-std::max(0.0f, static_cast<float>(k) + (phi - 1)));
    const float t = std::exp2(std::max(0.0f, static_cast<float>(k - 1) + phi) * 0.5849625f);
    const int n = std::isfinite(b) && b > 0 ? static_cast<int>(std::ceil(b)) : 0;
    const double last = b - std::floor(b);
    const double rho = static_cast<double>(p.height_scale) / (static_cast<double>(level[r].cols) * p.terrain_size);
    for (int pass = 0; pass < n; ++pass) {
      const Pass constants{1 / rho, t, (pass < n - 1 ? 1.0 : last) * strength, rho};
      level[r] = shaping_pass(level[r], masks[r] ? &*masks[r] : nullptr, constants);
    }
    if (r > 0) {
      Grid up = upsample(level[r], level[r - 1].rows, level[r - 1].cols);
      for (std::size_t c = 0; c < up.v.size(); ++c) up.v[c] += p.detail_gain * detail[r - 1].v[c];
      level[r - 1] = up;
    }
  }

  std::vector<double> out(input.v.size());
  for (std::size_t c = 0; c < out.size(); ++c) {
    const double o = input.v[c], h = level[0].v[c];
    out[c] = negated ? o - p.blend * (o + h) : o + p.blend * (h - o);
  }
  return out;
}

}  // namespace shaper_reference
