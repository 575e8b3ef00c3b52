// The particle kernels of the erosion (see particle_kernels.hpp for the
// passes and particle_rules.hpp for the rules they apply).
#include "parallel_erosion/particle_kernels.hpp"

#include <algorithm>
#include <span>

#include "kernel/fixed_point.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/prefix_sum.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/async_errors.hpp"

namespace parallel_erosion {
namespace {

// ---- Accessors and atomics ------------------------------------------------------------

template <typename T, int D = 1>
using read_accessor = sycl::accessor<T, D, sycl::access_mode::read, sycl::target::device>;
// The three accessor aliases differ only in access mode; the submit functions below construct them
// with the matching sycl::read_only, sycl::write_only or sycl::read_write tag, which lets the
// runtime order each kernel after earlier kernels that use the same buffers.
template <typename T, int D = 1>
using write_accessor = sycl::accessor<T, D, sycl::access_mode::write, sycl::target::device>;
template <typename T, int D = 1>
using update_accessor = sycl::accessor<T, D, sycl::access_mode::read_write, sycl::target::device>;

// Relaxed ordering at device scope: every use either adds to a counter or reserves a slot.
// Whatever is written into a reserved slot is read only by a later kernel, after this launch has
// finished, so no ordering within a launch is needed.
template <typename T>
using global_atomic =
    sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device, sycl::access::address_space::global_space>;

// The nd-range of a particle pass: n rounded up to whole groups of 4.
sycl::nd_range<1> particle_range(std::uint32_t n) {
  // Rounds up with a mask, which works only because the group size of 4 is a power of two: n = 10
  // gives (10 + 3) & ~3 = 12 items, and the two extra items leave at the g >= n test. n = 0 gives
  // a global range of 0.
  const std::size_t global = (static_cast<std::size_t>(n) + particle_group_size - 1) & ~(particle_group_size - 1);
  return sycl::nd_range<1>(sycl::range<1>(global), sycl::range<1>(particle_group_size));
}

// ---- Functors ------------------------------------------------------------------------------

struct clear_accumulators_kernel {
  write_accessor<std::int64_t, 2> deposit_sum;
  write_accessor<std::int32_t, 2> deposit_count;

  // Launched over deposit_sum's range, so deposit_count must have the same extent or its cells are
  // indexed out of step.
  void operator()(sycl::item<2> item) const {
    deposit_sum[item] = 0;
    deposit_count[item] = 0;
  }
};

// The row band of a start position: bands of equal height over the level's
// rows (64-bit products, no overflow for any extent).
inline std::uint32_t band_of(sycl::float2 position, std::int32_t rows, std::int32_t columns, std::uint32_t bands) {
  // Integer band math: with rows = 100 and bands = 8, row 37 gives 37 × 8 / 100 = 2. For a row in
  // 0 … rows − 1 the result stays in 0 … bands − 1. The 64-bit product keeps row × bands from
  // wrapping.
  const cell_index cell = cell_under(position, rows, columns);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cell.row) * bands / static_cast<std::uint64_t>(rows));
}

// Whether a candidate is spawned: always without a density, else when its
// acceptance draw lies below the density at the cell under it.
inline bool spawn_accepted(const spawn_draw& draw, bool weighted, const device_grid<const float>& density) {
  // Without a density the grid is never read, so the unweighted launches may pass any buffer for
  // it.
  if (!weighted) return true;
  const cell_index cell = cell_under(draw.position, density.rows(), density.columns());
  // A NaN density rejects every draw at its cell, because the comparison is then false.
  return draw.acceptance < density(cell.row, cell.column);
}

// One candidate per slot over the whole particle buffer: candidate k fills slot k and the alive
// list is the identity, so every slot is a live particle.
struct spawn_particles_kernel {
  std::uint32_t base;
  std::int32_t columns;
  std::int32_t rows;
  std::int32_t seed;
  write_accessor<Particle> particles;
  write_accessor<std::uint32_t> alive_list;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t k = static_cast<std::uint32_t>(id[0]);
    const spawn_draw draw = spawn_candidate(seed, base, k, rows, columns);
    particles[id] = fresh_particle(draw.position, base, k);
    alive_list[id] = k;
  }
};

// Accepted candidates take the next slot of survivor_count.
struct spawn_particles_weighted_kernel {
  std::uint32_t base;
  std::int32_t columns;
  std::int32_t rows;
  std::int32_t seed;
  read_accessor<float, 2> spawn_density;
  update_accessor<std::uint32_t> survivor_count;
  update_accessor<Particle> particles;
  update_accessor<std::uint32_t> alive_list;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t k = static_cast<std::uint32_t>(id[0]);
    const spawn_draw draw = spawn_candidate(seed, base, k, rows, columns);
    if (!spawn_accepted(draw, true, grid_of<const float>(spawn_density))) return;
    // Slots are handed out in order of arrival, so which particle lands in which slot can change
    // from run to run; the set of particles does not.
    const std::uint32_t slot = global_atomic<std::uint32_t>(survivor_count[0]).fetch_add(1u);
    // fresh_particle receives the candidate index k, not the slot, so its arguments do not depend
    // on the order in which the atomic hands out slots.
    particles[slot] = fresh_particle(draw.position, base, k);
    alive_list[slot] = slot;
  }
};

// Counts the spawned particles of each row band.
struct count_spawn_bands_kernel {
  // First of the two launches of the row-ordered spawn. spawn_in_bands_kernel repeats the same
  // spawn_candidate and acceptance calls with the same arguments, so it must accept exactly the
  // candidates counted here; otherwise a band would get more particles than the slots reserved for
  // it.
  std::uint32_t base;
  std::int32_t columns;
  std::int32_t rows;
  std::int32_t seed;
  bool weighted;
  std::uint32_t bands;
  read_accessor<float, 2> spawn_density;
  update_accessor<std::uint32_t> band_slots;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t k = static_cast<std::uint32_t>(id[0]);
    const spawn_draw draw = spawn_candidate(seed, base, k, rows, columns);
    if (!spawn_accepted(draw, weighted, grid_of<const float>(spawn_density))) return;
    // band_slots holds counts here: the host zeroes it before this launch and turns it into first
    // slots afterwards.
    global_atomic<std::uint32_t>(band_slots[band_of(draw.position, rows, columns, bands)]).fetch_add(1u);
  }
};

// Places each spawned particle at the next slot of its band (band_slots
// holds each band's first slot before the launch).
struct spawn_in_bands_kernel {
  // After the host's exclusive prefix sum, band b's entry is its first slot. Counts {3, 0, 2}
  // become {0, 3, 3} with total 5, so band 0 fills slots 0 … 2 and band 2 fills slots 3 and 4.
  // Particles end up grouped by row band; their order inside a band follows arrival.
  std::uint32_t base;
  std::int32_t columns;
  std::int32_t rows;
  std::int32_t seed;
  bool weighted;
  std::uint32_t bands;
  read_accessor<float, 2> spawn_density;
  update_accessor<std::uint32_t> band_slots;
  write_accessor<Particle> particles;
  write_accessor<std::uint32_t> alive_list;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t k = static_cast<std::uint32_t>(id[0]);
    const spawn_draw draw = spawn_candidate(seed, base, k, rows, columns);
    if (!spawn_accepted(draw, weighted, grid_of<const float>(spawn_density))) return;
    const std::uint32_t band = band_of(draw.position, rows, columns, bands);
    // Each fetch_add hands out the next slot of the band. After the launch, each entry holds its
    // band's end, the next band's first slot.
    const std::uint32_t slot = global_atomic<std::uint32_t>(band_slots[band]).fetch_add(1u);
    particles[slot] = fresh_particle(draw.position, base, k);
    alive_list[slot] = slot;
  }
};

// ---- The per-record work of the tracing and deposit kernels ------------------------------

// One tracing pass of the record of particle p: every recorded point adds a
// whole visit to the flow map (float additions of 1.0 are exact in any
// order); a survivor takes the next slot of the survivor list.
struct record_tracing {
  // Holds raw pointers and grid views taken from accessors, so it is built inside a kernel and
  // used for one record at a time.
  device_grid<const float> surface;
  device_grid<float> visits;
  const sycl::float2* table;
  std::uint32_t* survivor_count;
  std::uint32_t* survivor_list;

  void operator()(Particle& record, std::uint32_t p) const {
    // Copied into a local so the [=] lambda captures the grid by value, not through the implicit
    // this of the const member function.
    const device_grid<float> counts = visits;
    const auto visit = [=](sycl::float2 position) {
      const cell_index cell = cell_under(position, counts.rows(), counts.columns());
      global_atomic<float>(counts(cell.row, cell.column)).fetch_add(1.0f);
    };
    // trace_particle calls visit for the recorded points, and its result decides whether the
    // particle enters the survivor list for the next pass.
    if (trace_particle(record, surface, table, visit)) {
      // The survivor list is filled in order of arrival, so the next pass's alive list is the same
      // set in an order that can change between runs.
      const std::uint32_t slot = global_atomic<std::uint32_t>(*survivor_count).fetch_add(1u);
      survivor_list[slot] = p;
    }
  }
};

// The deposit of a record's current path into the fixed-point accumulators
// (integer sums: the same totals in any order). Besides the sums, the
// addition that finds a cell's weight at 0 (exactly one per cell and pass,
// whatever the order) appends the cell's index to the touched list, so that
// the apply pass visits only those cells; a record's first cells are
// appended with one atomic step on the shared count (not one per cell).
struct record_deposit {
  deposit_constants constants;
  device_grid<std::int64_t> sums;
  device_grid<std::int32_t> weights;
  std::uint32_t* touched;
  std::uint32_t capacity;
  std::uint32_t* touched_count;

  void operator()(Particle& record) const {
    // Cells whose weight this record raised from 0, gathered privately and published with one
    // atomic at the end. The array has one entry per path point.
    std::uint32_t firsts[max_path_points];
    std::uint32_t first_count = 0;
    // The lambda captures with [=], which would copy the array and count as const members.
    // Capturing pointers to them instead lets it append.
    std::uint32_t* first_cells = firsts;
    std::uint32_t* first_total = &first_count;
    const device_grid<std::int64_t> sum_grid = sums;
    const device_grid<std::int32_t> weight_grid = weights;
    const auto add = [=](sycl::float2 position, std::int32_t units, std::int32_t weight) {
      const cell_index cell = cell_under(position, sum_grid.rows(), sum_grid.columns());
      atomic_add_units(sum_grid(cell.row, cell.column), units);
      // fetch_add returns the old weight. Only the addition that sees 0 lists the cell, so among
      // all records in the pass each cell is listed once, provided every added weight is positive.
      // The index is row-major, row × columns + column, the same layout the apply kernel uses
      // through data_of.
      if (global_atomic<std::int32_t>(weight_grid(cell.row, cell.column)).fetch_add(weight) == 0)
        first_cells[(*first_total)++] = static_cast<std::uint32_t>(cell.row * sum_grid.columns() + cell.column);
    };
    deposit_path(record, constants, add);
    if (first_count == 0) return;
    // One fetch_add reserves first_count consecutive entries. With first_count = 3 and the count
    // at 40, this record writes entries 40, 41 and 42.
    const std::uint32_t start = global_atomic<std::uint32_t>(*touched_count).fetch_add(first_count);
    for (std::uint32_t k = 0; k < first_count; ++k)
      if (start + k < capacity) touched[start + k] = firsts[k];
  }
};

// ---- Functors of the passes ----------------------------------------------------------------

// One work-item per listed particle, in groups of 4 with one local record
// slot each; no barrier, the slots are private to their work-items.
struct trace_particles_kernel {
  // n is the length of the alive list; the launch covers n rounded up to whole groups.
  std::uint32_t n;
  sycl::local_accessor<Particle, 1> slots;
  read_accessor<std::uint32_t> alive_list;
  update_accessor<Particle> particles;
  read_accessor<float, 2> heights;
  update_accessor<float, 2> flow_map;
  read_accessor<sycl::float2> directions;
  update_accessor<std::uint32_t> survivor_count;
  write_accessor<std::uint32_t> survivor_list;

  void operator()(sycl::nd_item<1> item) const {
    const std::size_t g = item.get_global_id(0);
    if (g >= n) return;
    const std::uint32_t p = alive_list[g];
    // Skips a listed index outside the particle buffer instead of reading past it.
    if (p >= particles.size()) return;  // a list a failed spawn or trace left unwritten
    // Each work-item owns the local slot at its local id, so the record is traced in local memory
    // and written back once at the end.
    Particle& record = slots[item.get_local_id(0)];
    record = particles[p];
    const record_tracing trace{grid_of<const float>(heights), grid_of<float>(flow_map), data_of(directions),
                               data_of(survivor_count), data_of(survivor_list)};
    trace(record, p);
    particles[p] = record;
  }
};

// The deposit half alone, with the same launch shape and slot use as trace_particles_kernel. It
// must run after tracing, because it reads the path that tracing just recorded.
struct deposit_along_paths_kernel {
  std::uint32_t n;
  sycl::local_accessor<Particle, 1> slots;
  read_accessor<std::uint32_t> alive_list;
  update_accessor<Particle> particles;
  deposit_constants constants;
  update_accessor<std::int64_t, 2> deposit_sum;
  update_accessor<std::int32_t, 2> deposit_count;
  write_accessor<std::uint32_t> touched_cells;
  update_accessor<std::uint32_t> touched_count;

  void operator()(sycl::nd_item<1> item) const {
    const std::size_t g = item.get_global_id(0);
    if (g >= n) return;
    const std::uint32_t p = alive_list[g];
    if (p >= particles.size()) return;  // a list a failed spawn or trace left unwritten
    Particle& record = slots[item.get_local_id(0)];
    record = particles[p];
    const record_deposit deposit{constants,
                                 grid_of<std::int64_t>(deposit_sum),
                                 grid_of<std::int32_t>(deposit_count),
                                 data_of(touched_cells),
                                 static_cast<std::uint32_t>(touched_cells.size()),
                                 data_of(touched_count)};
    deposit(record);
    particles[p] = record;
  }
};

// Both passes for each particle in one work-item: the deposit reads nothing
// but the record the tracing has just written, so it may follow at once,
// while the record is still in the work-item's local slot. The launch is
// spread (groups of 4 stay whole: runs are multiples of 4), so that a pass of
// a few thousand long-lived particles still reaches every thread.
constexpr std::size_t spread_run = 32;         // particle items per run
// Caps how far one run is spread.
constexpr std::size_t spread_max_factor = 64;  // at most 64 × 32 items per run
// Runs of 32 items are 8 whole groups of 4, so no group spans two runs and each local slot belongs
// to exactly one particle.
static_assert(spread_run % particle_group_size == 0, "a run of the spread launch is whole groups");

struct trace_and_deposit_kernel {
  spread_layout spread;
  sycl::local_accessor<Particle, 1> slots;
  read_accessor<std::uint32_t> alive_list;
  update_accessor<Particle> particles;
  read_accessor<float, 2> heights;
  update_accessor<float, 2> flow_map;
  read_accessor<sycl::float2> directions;
  update_accessor<std::uint32_t> survivor_count;
  write_accessor<std::uint32_t> survivor_list;
  deposit_constants constants;
  update_accessor<std::int64_t, 2> deposit_sum;
  update_accessor<std::int32_t, 2> deposit_count;
  write_accessor<std::uint32_t> touched_cells;
  update_accessor<std::uint32_t> touched_count;

  void operator()(sycl::nd_item<1> item) const {
    std::size_t listed = 0;
    // unit_of maps the global id to an index into the alive list and returns false for items that
    // carry no particle, including the padding that completes a group.
    if (!spread.unit_of(item.get_global_id(0), listed)) return;
    const std::uint32_t p = alive_list[listed];
    if (p >= particles.size()) return;  // a list a failed spawn or trace left unwritten
    Particle& record = slots[item.get_local_id(0)];
    record = particles[p];
    const record_tracing trace{grid_of<const float>(heights), grid_of<float>(flow_map), data_of(directions),
                               data_of(survivor_count), data_of(survivor_list)};
    // Tracing and deposit run back to back on the same local record; it is written to global
    // memory only once, after both.
    trace(record, p);
    const record_deposit deposit{constants,
                                 grid_of<std::int64_t>(deposit_sum),
                                 grid_of<std::int32_t>(deposit_count),
                                 data_of(touched_cells),
                                 static_cast<std::uint32_t>(touched_cells.size()),
                                 data_of(touched_count)};
    deposit(record);
    particles[p] = record;
  }
};

// The apply rule at one cell: the mean change into the heights and maps, the
// accumulators back to 0; a cell without weight is left untouched.
inline void apply_deposit_cell(std::int32_t& weight, std::int64_t& sum, float& height, float& deposition,
                               float& erosion) {
  // Cells that no path reached this pass have weight 0 and are left as they are, so a full-grid
  // apply touches only reached cells.
  if (weight <= 0) return;
  // The change is the saturated fixed-point sum divided through the accumulated weight: a mean
  // over every contribution the cell received in the pass.
  const float d = mean_change(saturated_sum(sum), weight);
  height += d;
  deposition = deposition_after(deposition, d);
  erosion -= thermal::smaller(d, 0.0f);
  // Resetting both accumulators here keeps them at 0 at the start of the next pass, which the
  // weight == 0 test of record_deposit relies on to list each cell once.
  sum = 0;
  weight = 0;
}

// Every cell of the level.
struct apply_deposits_kernel {
  // The full-grid apply: every cell is visited, whether or not a path reached it.
  update_accessor<std::int32_t, 2> deposit_count;
  update_accessor<std::int64_t, 2> deposit_sum;
  update_accessor<float, 2> heights;
  update_accessor<float, 2> deposition_map;
  update_accessor<float, 2> erosion_map;

  void operator()(sycl::item<2> item) const {
    apply_deposit_cell(deposit_count[item], deposit_sum[item], heights[item], deposition_map[item],
                       erosion_map[item]);
  }
};

// Only the cells of the touched list (each listed once), in any order. The
// launch covers a bound on the list's length; the work-items beyond the
// count the deposit pass left on the device do nothing, so that the host
// need not wait to read it.
struct apply_touched_deposits_kernel {
  // The touched-list apply: only the cells record_deposit listed are visited.
  read_accessor<std::uint32_t> touched_cells;
  read_accessor<std::uint32_t> touched_count;
  update_accessor<std::int32_t, 2> deposit_count;
  update_accessor<std::int64_t, 2> deposit_sum;
  update_accessor<float, 2> heights;
  update_accessor<float, 2> deposition_map;
  update_accessor<float, 2> erosion_map;

  void operator()(sycl::id<1> id) const {
    // touched_count can exceed both the launched bound and the list's capacity, so either limit
    // ends the work-item. Each listed cell appears once, so no two work-items update the same
    // cell.
    if (id[0] >= touched_count[0] || id[0] >= touched_cells.size()) return;
    // A row-major index into every 2D buffer through data_of, so all five grids must have the
    // extent of the sum grid that produced the index.
    const std::size_t cell = touched_cells[id];
    apply_deposit_cell(data_of(deposit_count)[cell], data_of(deposit_sum)[cell], data_of(heights)[cell],
                       data_of(deposition_map)[cell], data_of(erosion_map)[cell]);
  }
};

struct scale_flow_map_kernel {
  update_accessor<float, 2> flow_map;

  // Rewrites each raw visit count in place. The result replaces the count, so scaling twice would
  // compound.
  void operator()(sycl::item<2> item) const { flow_map[item] = scaled_flow(flow_map[item]); }
};

}  // namespace

// ---- Submission --------------------------------------------------------------------------

void clear_accumulators(sycl::queue& queue, sycl::buffer<std::int64_t, 2>& deposit_sum,
                        sycl::buffer<std::int32_t, 2>& deposit_count) {
  // Sets both accumulators to 0 over the whole level; the touched-list apply depends on starting
  // from zeroed accumulators.
  queue.submit([&](sycl::handler& cgh) {
    const clear_accumulators_kernel kernel{write_accessor<std::int64_t, 2>(deposit_sum, cgh, sycl::write_only),
                                           write_accessor<std::int32_t, 2>(deposit_count, cgh, sycl::write_only)};
    cgh.parallel_for(deposit_sum.get_range(), kernel);
  });
}

// The spawn count equals the particle buffer's size: every slot receives a particle and the alive
// list is 0 … n − 1.
void spawn_particles(sycl::queue& queue, std::uint32_t base, std::int32_t columns, std::int32_t rows,
                     const Parameters& parameters, sycl::buffer<Particle, 1>& particles,
                     sycl::buffer<std::uint32_t, 1>& alive_list) {
  queue.submit([&](sycl::handler& cgh) {
    const spawn_particles_kernel kernel{base,
                                        columns,
                                        rows,
                                        parameters.seed,
                                        write_accessor<Particle>(particles, cgh, sycl::write_only),
                                        write_accessor<std::uint32_t>(alive_list, cgh, sycl::write_only)};
    cgh.parallel_for(particles.get_range(), kernel);
  });
}

// The caller learns how many particles were spawned only by reading survivor_count after the
// launch.
void spawn_particles_weighted(sycl::queue& queue, std::uint32_t base, std::int32_t columns, std::int32_t rows,
                              const Parameters& parameters, sycl::buffer<float, 2>& spawn_density,
                              sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<Particle, 1>& particles,
                              sycl::buffer<std::uint32_t, 1>& alive_list) {
  queue.submit([&](sycl::handler& cgh) {
    const spawn_particles_weighted_kernel kernel{
        base,
        columns,
        rows,
        parameters.seed,
        read_accessor<float, 2>(spawn_density, cgh, sycl::read_only),
        update_accessor<std::uint32_t>(survivor_count, cgh, sycl::read_write),
        update_accessor<Particle>(particles, cgh, sycl::read_write),
        update_accessor<std::uint32_t>(alive_list, cgh, sycl::read_write)};
    cgh.parallel_for(particles.get_range(), kernel);
  });
}

// Spawns the particles grouped by row band. The host zeroes the band counts, the device counts
// accepted candidates per band, the host turns the counts into first slots, and the device places
// each particle. Returns the number placed, which is the length of the alive list; it is at most
// the buffer's size.
std::uint32_t spawn_particles_in_row_order(sycl::queue& queue, std::uint32_t base, std::int32_t columns,
                                          std::int32_t rows, const Parameters& parameters, bool weighted,
                                          sycl::buffer<float, 2>& spawn_density,
                                          sycl::buffer<std::uint32_t, 1>& band_slots,
                                          sycl::buffer<Particle, 1>& particles,
                                          sycl::buffer<std::uint32_t, 1>& alive_list) {
  const std::size_t n = particles.get_range()[0];
  const std::uint32_t bands = static_cast<std::uint32_t>(band_slots.get_range()[0]);
  {
    // Zeroes every band, because the counting kernel only adds to the entries.
    sycl::host_accessor slots(band_slots, sycl::write_only);
    std::fill(slots.get_pointer(), slots.get_pointer() + bands, 0u);
  }
  queue.submit([&](sycl::handler& cgh) {
    const count_spawn_bands_kernel kernel{base,
                                          columns,
                                          rows,
                                          parameters.seed,
                                          weighted,
                                          bands,
                                          read_accessor<float, 2>(spawn_density, cgh, sycl::read_only),
                                          update_accessor<std::uint32_t>(band_slots, cgh, sycl::read_write)};
    cgh.parallel_for(sycl::range<1>(n), kernel);
  });
  // The band counts decide the particles launched: after a device error the
  // run ends before they are read.
  end_run_after_device_error(queue);
  std::uint32_t total = 0;
  {
    // Constructing the host accessor waits for the counting kernel to finish before the counts are
    // read.
    sycl::host_accessor slots(band_slots, sycl::read_write);
    std::uint32_t* first = slots.get_pointer();
    // Replaces each count by its band's first slot, in place, and returns the total of all counts.
    total = exclusive_prefix_sum(std::span<const std::uint32_t>(first, bands), std::span<std::uint32_t>(first, bands));
  }
  // With no accepted candidate there is nothing to place, and the second launch is skipped.
  if (total == 0) return 0;
  queue.submit([&](sycl::handler& cgh) {
    const spawn_in_bands_kernel kernel{base,
                                       columns,
                                       rows,
                                       parameters.seed,
                                       weighted,
                                       bands,
                                       read_accessor<float, 2>(spawn_density, cgh, sycl::read_only),
                                       update_accessor<std::uint32_t>(band_slots, cgh, sycl::read_write),
                                       write_accessor<Particle>(particles, cgh, sycl::write_only),
                                       write_accessor<std::uint32_t>(alive_list, cgh, sycl::write_only)};
    cgh.parallel_for(sycl::range<1>(n), kernel);
  });
  return total;
}

// The tracing half alone, one work-item per listed particle, padded to whole groups.
void trace_particles(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                     sycl::buffer<Particle, 1>& particles, sycl::buffer<float, 2>& heights,
                     sycl::buffer<float, 2>& flow_map, sycl::buffer<sycl::float2, 1>& directions,
                     sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<std::uint32_t, 1>& survivor_list) {
  queue.submit([&](sycl::handler& cgh) {
    const trace_particles_kernel kernel{n,
                                        sycl::local_accessor<Particle, 1>(sycl::range<1>(particle_group_size), cgh),
                                        read_accessor<std::uint32_t>(alive_list, cgh, sycl::read_only),
                                        update_accessor<Particle>(particles, cgh, sycl::read_write),
                                        read_accessor<float, 2>(heights, cgh, sycl::read_only),
                                        update_accessor<float, 2>(flow_map, cgh, sycl::read_write),
                                        read_accessor<sycl::float2>(directions, cgh, sycl::read_only),
                                        update_accessor<std::uint32_t>(survivor_count, cgh, sycl::read_write),
                                        write_accessor<std::uint32_t>(survivor_list, cgh, sycl::write_only)};
    cgh.parallel_for(particle_range(n), kernel);
  });
}

// The deposit half alone: it must be submitted after trace_particles for the same list and
// particles, since it walks the paths tracing recorded.
void deposit_along_paths(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                         sycl::buffer<Particle, 1>& particles, const deposit_constants& constants,
                         sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<std::int32_t, 2>& deposit_count,
                         sycl::buffer<std::uint32_t, 1>& touched_cells, sycl::buffer<std::uint32_t, 1>& touched_count) {
  queue.submit([&](sycl::handler& cgh) {
    const deposit_along_paths_kernel kernel{n,
                                            sycl::local_accessor<Particle, 1>(sycl::range<1>(particle_group_size), cgh),
                                            read_accessor<std::uint32_t>(alive_list, cgh, sycl::read_only),
                                            update_accessor<Particle>(particles, cgh, sycl::read_write),
                                            constants,
                                            update_accessor<std::int64_t, 2>(deposit_sum, cgh, sycl::read_write),
                                            update_accessor<std::int32_t, 2>(deposit_count, cgh, sycl::read_write),
                                            write_accessor<std::uint32_t>(touched_cells, cgh, sycl::write_only),
                                            update_accessor<std::uint32_t>(touched_count, cgh, sycl::read_write)};
    cgh.parallel_for(particle_range(n), kernel);
  });
}

// Tracing and deposit in a single launch, spread so that a short list is still spread over many
// items. The caller must not rely on an order between particles: survivor and touched slots follow
// arrival.
void trace_and_deposit(sycl::queue& queue, std::uint32_t n, sycl::buffer<std::uint32_t, 1>& alive_list,
                       sycl::buffer<Particle, 1>& particles, sycl::buffer<float, 2>& heights,
                       sycl::buffer<float, 2>& flow_map, sycl::buffer<sycl::float2, 1>& directions,
                       sycl::buffer<std::uint32_t, 1>& survivor_count, sycl::buffer<std::uint32_t, 1>& survivor_list,
                       const deposit_constants& constants, sycl::buffer<std::int64_t, 2>& deposit_sum,
                       sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::uint32_t, 1>& touched_cells,
                       sycl::buffer<std::uint32_t, 1>& touched_count) {
  // An empty pass has nothing to trace, and no launch is made.
  if (n == 0) return;
  const spread_layout spread = spread_layout_of(n, spread_run, spread_max_factor);
  queue.submit([&](sycl::handler& cgh) {
    const trace_and_deposit_kernel kernel{spread,
                                          sycl::local_accessor<Particle, 1>(sycl::range<1>(particle_group_size), cgh),
                                          read_accessor<std::uint32_t>(alive_list, cgh, sycl::read_only),
                                          update_accessor<Particle>(particles, cgh, sycl::read_write),
                                          read_accessor<float, 2>(heights, cgh, sycl::read_only),
                                          update_accessor<float, 2>(flow_map, cgh, sycl::read_write),
                                          read_accessor<sycl::float2>(directions, cgh, sycl::read_only),
                                          update_accessor<std::uint32_t>(survivor_count, cgh, sycl::read_write),
                                          write_accessor<std::uint32_t>(survivor_list, cgh, sycl::write_only),
                                          constants,
                                          update_accessor<std::int64_t, 2>(deposit_sum, cgh, sycl::read_write),
                                          update_accessor<std::int32_t, 2>(deposit_count, cgh, sycl::read_write),
                                          write_accessor<std::uint32_t>(touched_cells, cgh, sycl::write_only),
                                          update_accessor<std::uint32_t>(touched_count, cgh, sycl::read_write)};
    cgh.parallel_for(sycl::nd_range<1>(sycl::range<1>(spread.items()), sycl::range<1>(particle_group_size)), kernel);
  });
}

// The full-grid alternative to apply_touched_deposits; every cell with weight is applied and
// reset.
void apply_deposits(sycl::queue& queue, sycl::buffer<std::int32_t, 2>& deposit_count,
                    sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<float, 2>& heights,
                    sycl::buffer<float, 2>& deposition_map, sycl::buffer<float, 2>& erosion_map) {
  queue.submit([&](sycl::handler& cgh) {
    const apply_deposits_kernel kernel{update_accessor<std::int32_t, 2>(deposit_count, cgh, sycl::read_write),
                                       update_accessor<std::int64_t, 2>(deposit_sum, cgh, sycl::read_write),
                                       update_accessor<float, 2>(heights, cgh, sycl::read_write),
                                       update_accessor<float, 2>(deposition_map, cgh, sycl::read_write),
                                       update_accessor<float, 2>(erosion_map, cgh, sycl::read_write)};
    cgh.parallel_for(heights.get_range(), kernel);
  });
}

// bound is a host-side upper bound on the list's length, so the host need not wait for the device
// count. Items between the device count and the bound return at once.
void apply_touched_deposits(sycl::queue& queue, sycl::buffer<std::uint32_t, 1>& touched_cells,
                            sycl::buffer<std::uint32_t, 1>& touched_count, std::uint32_t bound,
                            sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::int64_t, 2>& deposit_sum,
                            sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& deposition_map,
                            sycl::buffer<float, 2>& erosion_map) {
  // A pass that can have listed no cell launches nothing.
  if (bound == 0) return;
  queue.submit([&](sycl::handler& cgh) {
    const apply_touched_deposits_kernel kernel{
        read_accessor<std::uint32_t>(touched_cells, cgh, sycl::read_only),
        read_accessor<std::uint32_t>(touched_count, cgh, sycl::read_only),
        update_accessor<std::int32_t, 2>(deposit_count, cgh, sycl::read_write),
        update_accessor<std::int64_t, 2>(deposit_sum, cgh, sycl::read_write),
        update_accessor<float, 2>(heights, cgh, sycl::read_write),
        update_accessor<float, 2>(deposition_map, cgh, sycl::read_write),
        update_accessor<float, 2>(erosion_map, cgh, sycl::read_write)};
    cgh.parallel_for(sycl::range<1>(bound), kernel);
  });
}

// Scales the whole flow map in one launch, turning raw visit counts into the final map.
void scale_flow_map(sycl::queue& queue, sycl::buffer<float, 2>& flow_map) {
  queue.submit([&](sycl::handler& cgh) {
    const scale_flow_map_kernel kernel{update_accessor<float, 2>(flow_map, cgh, sycl::read_write)};
    cgh.parallel_for(flow_map.get_range(), kernel);
  });
}

}  // namespace parallel_erosion
