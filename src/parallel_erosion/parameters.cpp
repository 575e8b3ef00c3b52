// The range check of the erosion's parameter record (see parameters.hpp).
#include "parallel_erosion/parameters.hpp"

#include <cmath>
#include <limits>

namespace parallel_erosion {
namespace {

constexpr float shaping_limit = 1e6f;  // largest accepted shape_strength and |shape_mix| with shaping on

}  // namespace

bool parameters_valid(const Parameters& p) {
  const auto positive_finite = [](float v) { return std::isfinite(v) && v > 0.0f; };
  if (!positive_finite(p.terrain_size) || !positive_finite(p.height_scale)) return false;
  // The cell size of the finest level (the smallest) must be a normal float,
  // so that its reciprocal is finite, and that of a one-column level (the
  // largest) finite.
  const float finest = p.terrain_size / (static_cast<float>(p.width) * p.height_scale);
  const float widest = p.terrain_size / p.height_scale;
  if (!(finest >= std::numeric_limits<float>::min()) || !std::isfinite(widest)) return false;
  // The shaping pass multiplies its change by shape_strength and weighs
  // gradient and curvature by shape_mix and its square: beyond 10^6 in
  // magnitude every pass overflows.
  if (p.shape_strength > 0.0f && (!(p.shape_strength <= shaping_limit) || !(std::fabs(p.shape_mix) <= shaping_limit)))
    return false;
  return true;
}

}  // namespace parallel_erosion
