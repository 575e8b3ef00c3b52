// Kernel dispatch: range and nd-range kernels, local memory and barriers,
// atomics inside kernels and reductions, checked against serial references.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::exec_mode;

// The mode guard is declared before the queue, so it is constructed before q_ and destroyed after
// it; every test on this fixture runs with its work-items one after another on the test thread.
class SerialKernels : public testing::Test {
 protected:
  hostsycl::scoped_exec_mode mode_{exec_mode::serial};
  sycl::queue q_;
};

TEST_F(SerialKernels, RangeVisitsInLinearOrderWithEveryCallForm) {
  constexpr std::size_t rows = 3, cols = 5;
  std::vector<std::size_t> order;
  // Recording order from a kernel is a host-side test device, legal only
  // because serial mode runs items one after another on this thread.
  auto* log = &order;
  // The kernel captures by value, so it appends through the copied pointer to the test's vector.
  // In a 3 x 5 range, item (2, 4) has linear id 2 * 5 + 4 = 14.
  q_.parallel_for(sycl::range<2>{rows, cols}, [=](sycl::item<2> it) {
     EXPECT_EQ(it.get_range(), (sycl::range<2>{rows, cols}));
     log->push_back(it.get_linear_id());
     EXPECT_EQ(it.get_linear_id(), it[0] * cols + it[1]);
   }).wait();
  std::vector<std::size_t> expected(rows * cols);
  std::iota(expected.begin(), expected.end(), std::size_t{0});
  // Serial mode must visit items in row-major order, so the log must read 0 through 14 exactly.
  EXPECT_EQ(order, expected);

  // Both later launches append to the same vector, and each launch is waited on, so the size_t
  // form's 0..3 must come before the id form's 10 and 11.
  order.clear();
  q_.parallel_for(sycl::range<1>{4}, [=](std::size_t i) { log->push_back(i); }).wait();
  q_.parallel_for(sycl::range<1>{2}, [=](sycl::id<1> i) { log->push_back(10 + i[0]); }).wait();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 10, 11}));
}

// With an offset of 10, the ids become 10, 11 and 12, while the linear ids still count from 0.
TEST_F(SerialKernels, OffsetFormShiftsIdsButNotLinearIds) {
  std::vector<std::size_t> ids, linear;
  auto* a = &ids;
  auto* b = &linear;
  // The event from submit is not kept, so the queue-wide wait below is what makes the vectors
  // complete before they are checked.
  q_.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::range<1>{3}, sycl::id<1>{10}, [=](sycl::item<1> it) {
      a->push_back(it.get_id(0));
      b->push_back(it.get_linear_id());
    });
  });
  q_.wait();
  EXPECT_EQ(ids, (std::vector<std::size_t>{10, 11, 12}));
  EXPECT_EQ(linear, (std::vector<std::size_t>{0, 1, 2}));
}

// An 8 x 6 global range in 4 x 3 groups gives 2 x 2 groups. For example, global (5, 4) has local
// (1, 1), group (1, 1), local linear id 1 * 3 + 1 = 4 and group linear id 1 * 2 + 1 = 3.
TEST_F(SerialKernels, NdItemGettersIn2D) {
  struct rec {
    std::size_t gid0, gid1, lid0, lid1, grp0, grp1, glin, llin, grplin;
  };
  std::vector<rec> recs(8 * 6);
  rec* out = recs.data();
  q_.parallel_for(sycl::nd_range<2>{{8, 6}, {4, 3}}, [=](sycl::nd_item<2> it) {
     // Each item writes only the slot at its own global linear id, so the 48 records are filled
     // without two items sharing one.
     out[it.get_global_linear_id()] = {it.get_global_id(0), it.get_global_id(1),  it.get_local_id(0),
                                       it.get_local_id(1),  it.get_group(0),      it.get_group(1),
                                       it.get_global_linear_id(), it.get_local_linear_id(), it.get_group_linear_id()};
   }).wait();
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 6; ++x) {
      // The row-major index y * 6 + x is the global linear id that the kernel used as the slot.
      const rec& r = recs[y * 6 + x];
      SCOPED_TRACE(testing::Message() << "global (" << y << ", " << x << ")");
      EXPECT_EQ(r.gid0, y);
      EXPECT_EQ(r.gid1, x);
      EXPECT_EQ(r.lid0, y % 4);
      EXPECT_EQ(r.lid1, x % 3);
      EXPECT_EQ(r.grp0, y / 4);
      EXPECT_EQ(r.grp1, x / 3);
      EXPECT_EQ(r.llin, (y % 4) * 3 + x % 3);
      EXPECT_EQ(r.grplin, (y / 4) * 2 + x / 3);
    }
}

// The shape of a 32 x 32 median-style filter: each group loads a tile into
// local memory, waits at a barrier, then reads its neighbours' cells.
TEST_F(SerialKernels, LocalTileWithBarrierMatchesReference) {
  // Tiles of 32 x 32 make groups of exactly 1024 items, in a 3 x 3 grid of groups; the third
  // invalid nd-range case below goes above that count.
  constexpr std::size_t n = 96, tile = 32;
  std::vector<float> in(n * n), out(n * n), expected(n * n);
  // The inputs are integers from 0 to 999, so every sum of two is exact in float, and the final
  // comparison can be exact equality.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7919) % 1000);
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) {
      // Neighbour within the same tile, mirrored: (tile-1-ly, tile-1-lx).
      const std::size_t by = y / tile * tile, bx = x / tile * tile;
      // For y = 33 and x = 2, the tile origin is (32, 0), and the mirrored cell is row 32 + 31 - 1
      // = 62, column 0 + 31 - 2 = 29.
      expected[y * n + x] = in[y * n + x] + in[(by + tile - 1 - (y - by)) * n + bx + tile - 1 - (x - bx)];
    }
  {
    // The buffers live in the inner block; when they are destroyed at its closing brace, the
    // results are written back to out before it is compared.
    sycl::buffer<float, 2> bin{in.data(), sycl::range<2>{n, n}};
    sycl::buffer<float, 2> bout{out.data(), sycl::range<2>{n, n}};
    q_.submit([&](sycl::handler& h) {
      sycl::accessor src{bin, h, sycl::read_only};
      // no_init says the old contents of out are not needed, because every element is written.
      sycl::accessor dst{bout, h, sycl::write_only, sycl::no_init};
      sycl::local_accessor<float, 2> local{sycl::range<2>{tile, tile}, h};
      h.parallel_for(sycl::nd_range<2>{{n, n}, {tile, tile}}, [=](sycl::nd_item<2> it) {
        const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
        local[ly][lx] = src[it.get_global_id()];
        sycl::group_barrier(it.get_group());
        dst[it.get_global_id()] = local[ly][lx] + local[tile - 1 - ly][tile - 1 - lx];
      });
    });
  }
  EXPECT_EQ(out, expected);
}

TEST_F(SerialKernels, LocalRecordsHonourTheirAlignment) {
  struct alignas(256) record {
    float values[4];
  };
  constexpr std::size_t groups = 16, local = 4;
  // Shared USM lets the host read the flag after the wait. The OR below keeps any nonzero
  // remainder of an address modulo 256, so a single misplaced record makes the result nonzero.
  std::uintptr_t* misaligned = sycl::malloc_shared<std::uintptr_t>(1, q_);
  *misaligned = 0;
  q_.submit([&](sycl::handler& h) {
    // The 3-byte local array is declared before the records, so the records cannot start at the
    // beginning of local memory and must be padded to reach their 256-byte alignment.
    sycl::local_accessor<char, 1> pad{sycl::range<1>{3}, h};
    sycl::local_accessor<record, 1> recs{sycl::range<1>{local}, h};
    h.parallel_for(sycl::nd_range<1>{groups * local, local}, [=](sycl::nd_item<1> it) {
      pad[0] = 'x';
      record& r = recs[it.get_local_id(0)];
      r.values[0] = 1.0f;
      *misaligned |= reinterpret_cast<std::uintptr_t>(&r) % alignof(record);
    });
  });
  q_.wait();
  EXPECT_EQ(*misaligned, 0u);
  sycl::free(misaligned, q_);
}

// The cases are 10 not divisible by 4, a zero local size, and 64 * 32 = 2048 items in one group.
TEST_F(SerialKernels, InvalidNdRangesThrowSynchronously) {
  struct bad_case {
    const char* name;
    sycl::range<2> global, local;
  };
  const bad_case cases[] = {
      {"global not a multiple", {10, 10}, {4, 5}},
      {"zero local size", {8, 8}, {0, 8}},
      {"group above 1024 items", {64, 64}, {64, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The error must come from parallel_for itself, during submission, since there is no wait
      // inside the try. If no error is thrown, ADD_FAILURE records it and the loop goes on to the
      // next case.
      q_.parallel_for(sycl::nd_range<2>{c.global, c.local}, [=](sycl::nd_item<2>) {});
      ADD_FAILURE() << "expected errc::nd_range";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::nd_range);
    }
  }
}

TEST(LocalMemory, MoreThanTheDeviceOffersThrows) {
  hostsycl::sim::scoped_registry registry({hostsycl::sim::hip_gpu("gpu", "gfx1030", 1ull << 30)});
  sycl::queue q{sycl::gpu_selector_v};
  try {
    q.submit([&](sycl::handler& h) {
      // 65536 / 4 + 1 = 16385 floats is 65540 bytes, four bytes more than 64 KiB of local memory,
      // and submit must reject it with errc::invalid.
      sycl::local_accessor<float, 1> big{sycl::range<1>{65536 / sizeof(float) + 1}, h};
      h.parallel_for(sycl::nd_range<1>{64, 64}, [=](sycl::nd_item<1> it) { big[it.get_local_id(0)] = 0; });
    });
    FAIL() << "expected errc::invalid";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::invalid);
  }
}

TEST_F(SerialKernels, NoBarrierKernelsNeverSwitchToFibers) {
  // The counters are reset first, so that the stats read below cover only this launch: 256 / 64 =
  // 4 groups, none of them run as fibers.
  hostsycl::sim::reset_stats();
  int* hits = sycl::malloc_shared<int>(256, q_);
  q_.fill(hits, 0, 256);
  q_.parallel_for(sycl::nd_range<1>{256, 64}, [=](sycl::nd_item<1> it) { hits[it.get_global_id(0)] += 1; }).wait();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(hits[i], 1) << i;
  auto stats = hostsycl::sim::get_stats(q_.get_device());
  EXPECT_EQ(stats.nd_groups, 4u);
  EXPECT_EQ(stats.fiber_groups, 0u);
  sycl::free(hits, q_);
}

TEST_F(SerialKernels, DivergentBarrierCompletesAndStrictModeReportsIt) {
  std::vector<std::string> messages;
  // The asynchronous handler runs inside wait_and_throw and collects each kernel error's message.
  // Every error it sees must carry errc::kernel.
  sycl::queue q{q_.get_device(), [&](sycl::exception_list list) {
                  for (const auto& e : list) try {
                      std::rethrow_exception(e);
                    } catch (const sycl::exception& ex) {
                      EXPECT_EQ(ex.code(), sycl::errc::kernel);
                      messages.push_back(ex.what());
                    }
                }};
  int* out = sycl::malloc_shared<int>(64, q);
  auto run = [&] {
    q.parallel_for(sycl::nd_range<1>{64, 32}, [=](sycl::nd_item<1> it) {
      // Only the items with even local ids reach the barrier. Even so, the kernel must finish and
      // set all 64 outputs.
      if (it.get_local_id(0) % 2 == 0) sycl::group_barrier(it.get_group());
      out[it.get_global_id(0)] = 1;
    });
    q.wait_and_throw();
  };
  run();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(std::accumulate(out, out + 64, 0), 64);
  // Strict barriers are a global setting. They are switched off again before the ASSERT below, so
  // that a failure there cannot leave them on for later tests.
  hostsycl::set_strict_barriers(true);
  run();
  hostsycl::set_strict_barriers(false);
  ASSERT_EQ(messages.size(), 1u);
  // The launch has two divergent groups, yet exactly one report is expected, and it names group 0.
  EXPECT_EQ(messages[0], "group_barrier reached by only part of work-group 0");
  sycl::free(out, q);
}

// One buffer in two accessors of one command group: both see the same
// storage, on the host device and on a simulated GPU whose buffers are staged.
TEST(Buffers, OneBufferInTwoAccessorsOfOneCommandGroup) {
  // Each registered device runs the same check: the host CPU and the simulated GPU.
  hostsycl::sim::scoped_registry registry(
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 1ull << 30)});
  for (const auto& dev : sycl::device::get_devices()) {
    SCOPED_TRACE(dev.get_info<sycl::info::device::name>());
    sycl::queue q{dev};
    constexpr std::size_t n = 64;
    std::vector<int> data(2 * n);
    std::iota(data.begin(), data.end(), 0);
    {
      sycl::buffer<int, 1> buf{data.data(), sycl::range<1>{2 * n}};
      q.submit([&](sycl::handler& h) {
        sycl::accessor in{buf, h, sycl::read_only};
        // The read-only and read-write accessors name the same storage. Reads come from the first
        // half and writes go to the second, so they never overlap; for example, i = 5 writes
        // data[69] = 15.
        sycl::accessor out{buf, h, sycl::read_write};
        h.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { out[i + n] = in[i] * 3; });
      });
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(data[i], static_cast<int>(i));
      ASSERT_EQ(data[i + n], static_cast<int>(3 * i));
    }
  }
}

// ---- Atomics and reductions inside kernels ---------------------------------

TEST_F(SerialKernels, AtomicsOnUsmBufferAndLocalMemory) {
  constexpr std::size_t n = 1024;
  int* counts = sycl::malloc_shared<int>(3, q_);
  float* fmax = sycl::malloc_shared<float>(1, q_);
  // counts holds the item total, the running minimum and the number of groups that were full.
  counts[0] = counts[1] = counts[2] = 0;
  *fmax = -1.0f;
  std::vector<unsigned> histogram(4, 0);
  {
    sycl::buffer<unsigned, 1> hist{histogram.data(), sycl::range<1>{4}};
    q_.submit([&](sycl::handler& h) {
      sycl::accessor hacc{hist, h, sycl::read_write};
      sycl::local_accessor<int, 1> group_count{sycl::range<1>{1}, h};
      h.parallel_for(sycl::nd_range<1>{n, 64}, [=](sycl::nd_item<1> it) {
        const std::size_t i = it.get_global_id(0);
        // Item 0 of each group clears the group counter. The barrier after it keeps every
        // fetch_add behind the clear, because a late clear would wipe out increments.
        if (it.get_local_id(0) == 0) group_count[0] = 0;
        sycl::group_barrier(it.get_group());
        sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::work_group,
                         sycl::access::address_space::local_space>
            local(group_count[0]);
        local.fetch_add(1);
        sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::device> total(counts[0]);
        total.fetch_add(1);
        sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::device> lo(counts[1]);
        // The smallest value of -i is -(1024 - 1) = -1023.
        lo.fetch_min(-static_cast<int>(i));
        sycl::atomic_ref<unsigned, sycl::memory_order::relaxed, sycl::memory_scope::device> bin(hacc[i % 4]);
        // Item i adds to bin i % 4, so each of the 4 bins ends at 1024 / 4 = 256.
        bin += 1u;
        sycl::atomic_ref<float, sycl::memory_order::relaxed, sycl::memory_scope::device> m(*fmax);
        m.fetch_max(static_cast<float>(i) * 0.5f);
        // The second barrier makes item 0 read the counter only after all 64 increments. With all
        // 16 groups full, counts[2] ends at 16.
        sycl::group_barrier(it.get_group());
        if (it.get_local_id(0) == 0 && group_count[0] == 64) {
          sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::device> full(counts[2]);
          full.fetch_add(1);
        }
      });
    });
  }
  EXPECT_EQ(counts[0], static_cast<int>(n));
  EXPECT_EQ(counts[1], -static_cast<int>(n - 1));
  EXPECT_EQ(counts[2], static_cast<int>(n / 64));
  EXPECT_EQ(*fmax, (n - 1) * 0.5f);
  EXPECT_EQ(histogram, std::vector<unsigned>(4, n / 4));
  sycl::free(counts, q_);
  sycl::free(fmax, q_);
}

TEST_F(SerialKernels, SixReductionsInOneLaunch) {
  constexpr std::size_t rows = 37, cols = 53;
  std::vector<float> field(rows * cols);
  // The values are integers in the range -5000 to 5006. Over 37 * 53 = 1961 items, every partial
  // sum stays below 2^24 in magnitude, so the float sum is exact in any order.
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = static_cast<float>((i * 2654435761u) % 10007) - 5000.0f;
  float* f = sycl::malloc_shared<float>(field.size(), q_);
  std::copy(field.begin(), field.end(), f);
  float* r = sycl::malloc_shared<float>(4, q_);
  int* ri = sycl::malloc_shared<int>(2, q_);
  r[0] = 1e30f;   // min, combined with the previous value
  r[1] = -1e30f;  // max
  // Because of initialize_to_identity, the 123 is discarded and not combined into r[2]; r[0] and
  // r[1] do combine with their starting values.
  r[2] = 123.0f;  // min, initialised to the identity
  r[3] = 0.0f;    // sum
  ri[0] = 0;
  ri[1] = 0;
  q_.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::range<2>{rows, cols}, sycl::reduction(r + 0, sycl::minimum<float>()),
                   sycl::reduction(r + 1, sycl::maximum<float>()),
                   sycl::reduction(r + 2, sycl::minimum<float>(),
                                   sycl::property_list{sycl::property::reduction::initialize_to_identity{}}),
                   sycl::reduction(r + 3, 0.0f, sycl::plus<float>()), sycl::reduction(ri + 0, sycl::plus<int>()),
                   sycl::reduction(ri + 1, sycl::maximum<int>()),
                   [=](sycl::item<2> it, auto& mn, auto& mx, auto& mn2, auto& sum, auto& count, auto& maxrow) {
                     const float v = f[it.get_linear_id()];
                     mn.combine(v);
                     mx.combine(v);
                     mn2.combine(v + 1.0f);
                     sum += v;
                     count += 1;
                     maxrow.combine(static_cast<int>(it[0]));
                   });
  });
  q_.wait();
  EXPECT_EQ(r[0], *std::min_element(field.begin(), field.end()));
  EXPECT_EQ(r[1], *std::max_element(field.begin(), field.end()));
  EXPECT_EQ(r[2], *std::min_element(field.begin(), field.end()) + 1.0f);
  EXPECT_EQ(r[3], std::accumulate(field.begin(), field.end(), 0.0));  // integers: exact
  EXPECT_EQ(ri[0], static_cast<int>(rows * cols));
  EXPECT_EQ(ri[1], static_cast<int>(rows - 1));
  sycl::free(f, q_);
  sycl::free(r, q_);
  sycl::free(ri, q_);
}

TEST_F(SerialKernels, NdRangeAndBufferReductions) {
  // The braces make one element holding 5, not five elements. The buffer reduction combines that 5
  // with the kernel's sum.
  std::vector<int> result{5};
  int* usm = sycl::malloc_shared<int>(1, q_);
  *usm = 100;
  {
    sycl::buffer<int, 1> buf{result.data(), sycl::range<1>{1}};
    q_.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>{512, 64}, sycl::reduction(buf, h, sycl::plus<int>()),
                     sycl::reduction(usm, sycl::minimum<int>()),
                     [=](sycl::nd_item<1> it, auto& sum, auto& mn) {
                       sum += static_cast<int>(it.get_global_id(0));
                       mn.combine(static_cast<int>(it.get_group(0)));
                     });
    });
  }
  // The sum of global ids 0 to 511 is 511 * 512 / 2 = 130816, and the minimum of the group ids 0
  // to 7 is 0, which is below the starting 100.
  EXPECT_EQ(result[0], 5 + 511 * 512 / 2);
  EXPECT_EQ(*usm, 0);
  sycl::free(usm, q_);
}

TEST(Types, Float3IsSixteenBytes) {
  // A 3-element float vector takes the storage of four floats, which is the same padding that the
  // 3-vector check in the maths tests reads back as zero.
  static_assert(sizeof(sycl::float3) == 16);
  static_assert(static_cast<int>(sycl::errc::memory_allocation) == 9);
  EXPECT_EQ(sycl::make_error_code(sycl::errc::memory_allocation).category(), sycl::sycl_category());
  EXPECT_STREQ(sycl::sycl_category().name(), "sycl");
}

}  // namespace
