// What the two rock renderers share: one work-item per unit of drawing work,
// the unit's particle and window cell, and the order-free raise of the
// heights with the id of the winning rock.
//
// Units. The units of particles first … first + count − 1 are numbered
// consecutively, particle j owning [offsets[j − 1], offsets[j]) of the
// inclusive prefix sums (offsets[first − 1] read as 0 for j = first). A unit
// w finds its particle by binary search for the first sum above w; particles
// that own no unit are never found. Unit L of a particle is the cell
//
//   col = window_column + L mod window_columns,  row = window_row + L div window_columns
//
// of its window (render_preparation.hpp), at px = (cell_position.x − half) + col
// and py likewise, with the offset of that cell's centre from the particle
//
//   dx = floor(px) + (0.5 − cell_position.x),  dy = floor(py) + (0.5 − cell_position.y).
//
// Raise. A candidate height H raises the cell (trunc(py), trunc(px)) when it
// is above the cell's height (equal heights and NaN on either side never
// replace), and the cell's id becomes the id of the rock that drew it. Run
// one after another in unit order, the cell would end with the highest
// candidate and, among equal ones, the first offered: the one of the lowest
// particle index. That is the order-free maximum of max_payload.hpp over
// (H, payload), the payload being 2 × particle + the sign bit of H, and −0
// offered as +0 so that it ties with +0 and the sign comes back from the
// payload. It is taken in two passes over the units of the batch, on 32 bits
// a cell:
//
//   keys      every candidate above the cell's height offers
//             orderable_key(H + 0) to the cell's claim (the mask's bits) with
//             an atomic maximum;
//   payloads  every candidate whose key equals its cell's claim offers
//             ~payload to the cell's id bits with an atomic maximum: the
//             lowest payload wins, and beats what the cell held before (an
//             earlier rock's id or 0: no float but a NaN has bits from
//             0xFFFFF800 up);
//
// then a resolve pass writes the winners into heights and ids and empties the
// claims. A claim is never 0: candidates are never NaN (they must compare
// above the height), and orderable_key maps every other float above 0. The
// heights do not change while units are drawn, so comparing with them before
// offering decides the same as the serial run, and both passes compute the
// same candidates.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "debris/render_preparation.hpp"
#include "kernel/grid_index.hpp"
#include "runtime/device_grid.hpp"
#include "kernel/max_payload.hpp"

namespace debris {

// Units drawn by one launch at most; a batch with more is drawn in several,
// so kernel ranges and work-item ids stay below 2^31 on every device.
inline constexpr std::uint64_t max_units_per_launch = std::uint64_t{1} << 30;

// The particle owning unit w among first … first + count − 1.
inline std::uint32_t owning_particle(const std::uint64_t* offsets, std::uint32_t first, std::uint32_t count,
                                     std::uint64_t w) {
  std::uint32_t lo = first;
  std::uint32_t hi = first + count - 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + ((hi - lo) >> 1);
    if (w < offsets[mid])
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The window cell of a particle's unit L: its coordinates and the offset of
// its centre from the particle.
struct WindowCell {
  float px;
  float py;
  float dx;
  float dy;
};

inline WindowCell window_cell(const ParticleRenderInfo& info, std::uint64_t unit) {
  const std::uint64_t side = window_side(info.radius_cells);
  const std::uint64_t col = info.window_column + unit % info.window_columns;
  const std::uint64_t row = info.window_row + unit / info.window_columns;
  WindowCell cell{};
  cell.px = window_coordinate(window_origin(info.cell_position.x(), side), col);
  cell.py = window_coordinate(window_origin(info.cell_position.y(), side), row);
  cell.dx = sycl::floor(cell.px) + (0.5f - info.cell_position.x());
  cell.dy = sycl::floor(cell.py) + (0.5f - info.cell_position.y());
  return cell;
}

// A window cell seen in the frame of the ground slope: u the unit ground
// gradient, σ the ground's rise over run (steepness), and the cell's offset
// along u and across it (u × offset).
struct SlopeFrame {
  float ux;
  float uy;
  float steepness;
  float along;
  float across;
};

inline SlopeFrame slope_frame(const ParticleRenderInfo& info, float cell_to_height, float dx, float dy) {
  SlopeFrame f{};
  f.ux = info.ground_slope.x() / info.slope_length;
  f.uy = info.ground_slope.y() / info.slope_length;
  f.steepness = info.slope_length / cell_to_height;
  f.along = f.ux * dx + f.uy * dy;
  f.across = f.ux * dy - f.uy * dx;
  return f;
}

// The payload of a candidate: the particle and the sign of its height.
inline std::uint32_t rock_payload(std::uint32_t particle, float height) {
  return 2 * particle + (sycl::signbit(height) ? 1u : 0u);
}

// The two passes over the units of a batch.
enum class rock_pass { keys, payloads };

// Offers candidate `height` of `particle` to the cell under (px, py) in
// `pass`, if it lies on the grid and is above the cell's height.
inline void offer_rock_height(device_grid<const float> heights, device_grid<std::uint32_t> claims,
                              device_grid<std::uint32_t> id_bits, rock_pass pass, float px, float py, float height,
                              std::uint32_t particle) {
  const float n = static_cast<float>(heights.columns());
  if (!(px >= 0.0f && px < n && py >= 0.0f && py < n)) return;
  const int x = static_cast<int>(px);
  const int y = static_cast<int>(py);
  if (!(height > heights(y, x))) return;
  const std::uint32_t key = orderable_key(height + 0.0f);
  using word = sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                sycl::access::address_space::global_space>;
  if (pass == rock_pass::keys) {
    word(claims(y, x)).fetch_max(key);
  } else if (key == claims(y, x)) {
    word(id_bits(y, x)).fetch_max(~rock_payload(particle, height));
  }
}

// Whether the cell under (px, py) lies on the grid and holds a claim.
inline bool claimed(device_grid<std::uint32_t> claims, float px, float py) {
  const float n = static_cast<float>(claims.columns());
  if (!(px >= 0.0f && px < n && py >= 0.0f && py < n)) return false;
  return claims(static_cast<int>(py), static_cast<int>(px)) != 0;
}

// The height a resolved claim writes: its key, with the sign of the payload
// for a zero.
inline float claimed_height(std::uint32_t claim, std::uint32_t payload) {
  const float key = key_of_orderable(claim);
  return key == 0.0f && (payload & 1u) != 0 ? -0.0f : key;
}

// One work-item per unit: `Surface` gives the candidate height of a window
// cell, `surface(j, info, cell)`.
template <typename Surface>
struct draw_rock_cells_kernel {
  Surface surface;
  const std::uint64_t* offsets;
  const ParticleRenderInfo* infos;
  device_grid<const float> heights;
  device_grid<std::uint32_t> claims;
  device_grid<std::uint32_t> id_bits;
  rock_pass pass;
  std::uint32_t first;
  std::uint32_t count;
  std::uint64_t start;

  void operator()(sycl::item<1> item) const {
    const std::uint64_t w = start + item[0];
    const std::uint32_t j = owning_particle(offsets, first, count, w);
    const std::uint64_t before = j == first ? 0 : offsets[j - 1];
    const ParticleRenderInfo& info = infos[j];
    // A particle owning units has a window at least one column wide; the
    // test keeps a record no kernel wrote (a failed count) from dividing by 0.
    if (info.window_columns == 0) return;
    const WindowCell cell = window_cell(info, w - before);
    // In the payload pass a cell without a claim had no candidate above its
    // height, so this one cannot match: its surface is not computed again.
    if (pass == rock_pass::payloads && !claimed(claims, cell.px, cell.py)) return;
    offer_rock_height(heights, claims, id_bits, pass, cell.px, cell.py, surface(j, info, cell), j);
  }
};

// Writes the won cells into heights and ids and empties the claims. The ids
// are read and written as bits only, so that the compiler keeps the two in
// order. A claim no payload pass answered (a drawing started on claims that
// were not empty) names no rock of the batch; it is emptied, the cell left
// as it is.
struct resolve_rock_claims_kernel {
  device_grid<float> heights;
  device_grid<std::uint32_t> claims;
  device_grid<std::uint32_t> id_bits;
  const float* rock_ids;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int c = static_cast<int>(item[1]);
    std::uint32_t& claim = claims(r, c);
    if (claim == 0) return;
    const std::uint32_t payload = ~id_bits(r, c);
    if ((payload >> 1) < batch_capacity) {
      heights(r, c) = claimed_height(claim, payload);
      id_bits(r, c) = sycl::bit_cast<std::uint32_t>(rock_ids[payload >> 1]);
    }
    claim = 0;
  }
};

// Draws the units of particles first … first + count − 1 with `surface`, both
// passes in launches of at most debris.launch_units, then resolves the
// claims.
template <typename Surface>
void draw_rock_units(Debris& debris, const Surface& surface, std::uint32_t count, std::uint32_t first) {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  debris.calculate_work_amount(total, start, count, first);
  if (total == 0) return;
  sycl::queue& queue = *debris.device_queue;
  for (const rock_pass pass : {rock_pass::keys, rock_pass::payloads}) {
    for (std::uint64_t done = 0; done < total;) {
      const std::uint64_t units = sycl::min(total - done, debris.launch_units);
      const draw_rock_cells_kernel<Surface> kernel{surface,
                                                   debris.work_offsets.data(),
                                                   debris.render_infos.data(),
                                                   grid_of(debris.heights),
                                                   debris.claims(),
                                                   debris.id_bits(),
                                                   pass,
                                                   first,
                                                   count,
                                                   start + done};
      queue.parallel_for(sycl::range<1>(static_cast<std::size_t>(units)), kernel);
      done += units;
    }
  }
  queue.parallel_for(debris.grid_range, resolve_rock_claims_kernel{grid_of(debris.heights), debris.claims(),
                                                                   debris.id_bits(), debris.rock_ids.data()});
}

}  // namespace debris
