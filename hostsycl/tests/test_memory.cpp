// Memory objects: buffer storage and write-back, device and host accessors,
// poisoning of new device memory, local accessors bound per executing thread,
// and USM allocation with the accounting and fault knobs of simulated
// devices.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::exec_mode;

// The word that new device memory holds by default. The tests compare raw bits rather than float
// values, because a NaN never compares equal to itself.
constexpr std::uint32_t poison_bits = 0x7FC0DEAD;
// Byte units are 64-bit so that products such as 24 * gib or 16 * gib do not overflow while they
// are being formed.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// This is the name the simulated GPU reports. Every expected allocation-failure message below
// begins with it, followed by a colon.
constexpr const char* gpu_name = "AMD Radeon RX 6800 XT";

// What a queue's handler receives.
struct error_log {
  // Counts calls of the handler, that is, error lists delivered. Tests use it to show that errors
  // are held until wait_and_throw, and that several errors arrive as one batch.
  int batches = 0;
  std::vector<sycl::errc> codes;
  std::vector<std::string> messages;

  // The returned handler captures this log by pointer. Each test therefore declares the log before
  // the queue that uses it, so the queue is destroyed first. Each exception is rethrown only to
  // read its code and text. Codes and messages are pushed together, so their indices match.
  sycl::async_handler handler() {
    return [this](sycl::exception_list list) {
      ++batches;
      for (const auto& e : list) {
        try {
          std::rethrow_exception(e);
        } catch (const sycl::exception& ex) {
          codes.push_back(static_cast<sycl::errc>(ex.code().value()));
          messages.push_back(ex.what());
        }
      }
    };
  }
};

// The simulated GPU has 16 GiB of global memory unless a test passes less. The accounting tests
// pass 8 MiB so that the limit is reached with small blocks.
hostsycl::sim::device_desc gpu_desc(std::uint64_t global_mem = 16 * gib) {
  return hostsycl::sim::hip_gpu(gpu_name, "gfx1030", global_mem);
}

// A registry of the host CPU and one simulated GPU, for the life of a test.
struct gpu_registry {
  // The registry member is declared before host and gpu. Members are initialised in declaration
  // order, so the device lookups run while the registry is already in effect. Each at(0) throws if
  // no device of that type is listed.
  explicit gpu_registry(hostsycl::sim::device_desc gpu_description = gpu_desc(),
                        hostsycl::sim::device_desc host_description = hostsycl::sim::host_cpu())
      : registry({std::move(host_description), std::move(gpu_description)}) {}

  hostsycl::sim::scoped_registry registry;
  sycl::device host = sycl::device::get_devices(sycl::info::device_type::cpu).at(0);
  sycl::device gpu = sycl::device::get_devices(sycl::info::device_type::gpu).at(0);
};

// Builds the readable suffix of parameterised test names. The return after the switch covers
// values outside the enumerators.
std::string mode_name(exec_mode mode) {
  switch (mode) {
    case exec_mode::serial: return "serial";
    case exec_mode::parallel: return "parallel";
    case exec_mode::deferred: return "deferred";
    case exec_mode::reverse: return "reverse";
    case exec_mode::shuffled: return "shuffled";
  }
  return "unknown";
}

// Writes i + 100 into every element of a 1-D int buffer.
void write_index_plus_100(sycl::queue& q, sycl::buffer<int>& buf) {
  q.submit([&](sycl::handler& h) {
    sycl::accessor out{buf, h, sycl::write_only, sycl::no_init};
    h.parallel_for(sycl::range<1>{buf.size()}, [=](sycl::id<1> i) { out[i] = static_cast<int>(i[0]) + 100; });
  });
}

// The host-side expectation matching write_index_plus_100. For example, n = 3 gives {100, 101,
// 102}.
std::vector<int> index_plus_100(std::size_t n) {
  std::vector<int> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i) + 100;
  return v;
}

// ---- Buffers: storage and write-back ------------------------------------------

enum class origin { writable_host, const_host, use_host_ptr };
// Says what is done to the buffer after it is made and before the kernel is submitted.
enum class then_call { nothing, write_back_off, final_data_null, final_data_redirect };

// One row of the write-back table. The three flags are the expected outcomes, checked at three
// points: after wait, after the buffer is gone, and in the redirect target.
struct write_back_case {
  const char* name;
  origin from;
  then_call then;
  bool visible_while_alive;  // kernel results in the host array after wait, before destruction
  bool visible_after;        // ... after the last handle is gone
  bool redirected;           // results land in the set_final_data array instead
};

// Per the table, only buffers made with use_host_ptr show results before destruction. For them,
// turning write-back off changes nothing, because the host array is the storage itself. A const
// host source is written back only through set_final_data.
const write_back_case write_back_cases[] = {
    {"staged", origin::writable_host, then_call::nothing, false, true, false},
    {"staged_write_back_off", origin::writable_host, then_call::write_back_off, false, false, false},
    {"staged_final_data_null", origin::writable_host, then_call::final_data_null, false, false, false},
    {"staged_final_data_elsewhere", origin::writable_host, then_call::final_data_redirect, false, false, true},
    {"const_host", origin::const_host, then_call::nothing, false, false, false},
    {"const_host_final_data_elsewhere", origin::const_host, then_call::final_data_redirect, false, false, true},
    {"use_host_ptr", origin::use_host_ptr, then_call::nothing, true, true, false},
    {"use_host_ptr_write_back_off", origin::use_host_ptr, then_call::write_back_off, true, true, false},
};

class BufferWriteBack : public ::testing::TestWithParam<std::tuple<write_back_case, exec_mode>> {};

TEST_P(BufferWriteBack, HostArraySeesResultsExactlyWhenDue) {
  // Each parameter pairs a table row with the execution mode the test runs under.
  const auto& [c, mode] = GetParam();
  hostsycl::scoped_exec_mode scoped(mode);
  constexpr std::size_t n = 300;
  // All arrays start at -1 so that any write into them is visible. The untouched vector is what an
  // unwritten array must still equal.
  const std::vector<int> untouched(n, -1);
  const std::vector<int> results = index_plus_100(n);
  std::vector<int> host(n, -1);
  // This is the target for the set_final_data redirect case. In every other case it must stay all
  // -1.
  std::vector<int> elsewhere(n, -1);
  sycl::queue q;
  {
    // The buffer is wrapped in an optional so that one of three constructors can be picked at run
    // time, while it is still destroyed at the end of the scope.
    std::optional<sycl::buffer<int>> buf;
    switch (c.from) {
      case origin::writable_host: buf.emplace(host.data(), sycl::range<1>{n}); break;
      // Casting to const int* selects the read-only host-source constructor. The table expects
      // this source never to be written back without a redirect.
      case origin::const_host: buf.emplace(static_cast<const int*>(host.data()), sycl::range<1>{n}); break;
      case origin::use_host_ptr:
        buf.emplace(host.data(), sycl::range<1>{n}, sycl::property_list{sycl::property::buffer::use_host_ptr{}});
        break;
    }
    switch (c.then) {
      case then_call::nothing: break;
      case then_call::write_back_off: buf->set_write_back(false); break;
      case then_call::final_data_null: buf->set_final_data(nullptr); break;
      case then_call::final_data_redirect: buf->set_final_data(elsewhere.data()); break;
    }
    write_index_plus_100(q, *buf);
    // Waiting guarantees the kernel has finished. The check that follows then separates staged
    // storage (host still -1) from storage over the host pointer (results already there).
    q.wait();
    EXPECT_EQ(host, c.visible_while_alive ? results : untouched);
  }
  EXPECT_EQ(host, c.visible_after ? results : untouched);
  EXPECT_EQ(elsewhere, c.redirected ? results : untouched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferWriteBack,
    ::testing::Combine(::testing::ValuesIn(write_back_cases), ::testing::Values(exec_mode::serial, exec_mode::deferred)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + mode_name(std::get<1>(info.param)); });

// Copies of a buffer handle share one buffer. Write-back happens only when the last copy goes,
// whichever handle the kernel used.
TEST(Buffer, LastHandleOfManyCopiesWritesBack) {
  constexpr std::size_t n = 64;
  std::vector<int> host(n, -1);
  sycl::queue q;
  std::vector<sycl::buffer<int>> copies;
  {
    sycl::buffer<int> original{host.data(), sycl::range<1>{n}};
    // Three copies of the original are made. The original itself dies at the closing brace, so
    // only these copies keep the storage alive afterwards.
    copies.assign(3, original);
    EXPECT_TRUE(copies[0] == original);
    // A separately made buffer of the same range compares unequal. Buffer equality is identity of
    // the shared storage, not equality of contents.
    EXPECT_FALSE(sycl::buffer<int>(sycl::range<1>{n}) == original);
    write_index_plus_100(q, copies[1]);
    q.wait();
  }
  // Two pops leave exactly one copy, so no write-back may have happened yet.
  copies.pop_back();
  copies.pop_back();
  EXPECT_EQ(host, std::vector<int>(n, -1)) << "a copy of the handle is still alive";
  copies.clear();
  EXPECT_EQ(host, index_plus_100(n));
}

// In deferred mode, submitted commands wait for a synchronisation point. Destroying a buffer must
// be one such point: it runs the pending kernel first, then copies back.
TEST(Buffer, DestructionRunsDeferredCommandsBeforeCopyingBack) {
  hostsycl::scoped_exec_mode deferred(exec_mode::deferred);
  constexpr std::size_t n = 100;
  std::vector<int> host(n, -1);
  std::vector<int> shared_host(n, -1);
  sycl::queue q;
  {
    sycl::buffer<int> staged{host.data(), sycl::range<1>{n}};
    sycl::buffer<int> shared{shared_host.data(), sycl::range<1>{n},
                             sycl::property_list{sycl::property::buffer::use_host_ptr{}}};
    write_index_plus_100(q, staged);
    write_index_plus_100(q, shared);
    // The use_host_ptr buffer writes straight into shared_host. If shared_host is still -1, the
    // kernels really are pending rather than already run.
    EXPECT_EQ(shared_host, std::vector<int>(n, -1)) << "deferred commands ran before a synchronisation point";
  }
  EXPECT_EQ(host, index_plus_100(n));
  EXPECT_EQ(shared_host, index_plus_100(n));
}

class HostAccessor : public ::testing::TestWithParam<exec_mode> {};

// Two kernels run in turn. The first stores y * 1000 + x. The second doubles each element through
// a read-write accessor. For example, (8, 69) ends at 8069 * 2 = 16138.
TEST_P(HostAccessor, SeesKernelResultsOfTwoDimensionalBuffer) {
  hostsycl::scoped_exec_mode scoped(GetParam());
  constexpr std::size_t rows = 9, cols = 70;
  sycl::queue q;
  sycl::buffer<int, 2> buf{sycl::range<2>{rows, cols}};
  q.submit([&](sycl::handler& h) {
    sycl::accessor out{buf, h, sycl::write_only, sycl::no_init};
    h.parallel_for(sycl::range<2>{rows, cols},
                   [=](sycl::item<2> it) { out[it] = static_cast<int>(it[0] * 1000 + it[1]); });
  });
  // A second kernel reads through the row proxy and writes through an id.
  q.submit([&](sycl::handler& h) {
    sycl::accessor io{buf, h};
    h.parallel_for(sycl::range<2>{rows, cols}, [=](sycl::id<2> i) { io[i] = io[i[0]][i[1]] * 2; });
  });
  // Making the host accessor waits for both kernels on this buffer, so the loops below need no
  // queue wait.
  sycl::host_accessor result{buf, sycl::read_only};
  // A read-only host accessor must yield const references through its row proxy.
  static_assert(std::is_same_v<decltype(result[0][0]), const int&>);
  ASSERT_EQ(result.get_range(), (sycl::range<2>{rows, cols}));
  for (std::size_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < cols; ++x) {
      ASSERT_EQ(result[y][x], static_cast<int>((y * 1000 + x) * 2)) << y << "," << x;
      // Storage is row-major: id (y, x) is element y * cols + x of the flat pointer.
      ASSERT_EQ(result[sycl::id<2>(y, x)], result.get_pointer()[y * cols + x]);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostAccessor,
                         ::testing::Values(exec_mode::serial, exec_mode::parallel, exec_mode::deferred),
                         [](const auto& info) { return mode_name(info.param); });

TEST(Accessor, DeducedTypesModesAndViews) {
  sycl::queue q;
  sycl::buffer<int> buf{sycl::range<1>{4}};
  q.submit([&](sycl::handler& h) {
    sycl::accessor rw{buf, h};
    sycl::accessor ro{buf, h, sycl::read_only};
    sycl::accessor wo{buf, h, sycl::write_only, sycl::no_init};
    // With no_init alone and no mode tag, the deduced accessor is read-write.
    sycl::accessor rw_props{buf, h, sycl::no_init};
    auto by_template = buf.get_access<sycl::access_mode::read>(h);
    auto by_tag = buf.get_access(h, sycl::write_only);
    static_assert(std::is_same_v<decltype(rw), sycl::accessor<int, 1, sycl::access_mode::read_write>>);
    static_assert(std::is_same_v<decltype(ro), sycl::accessor<int, 1, sycl::access_mode::read>>);
    static_assert(std::is_same_v<decltype(wo), sycl::accessor<int, 1, sycl::access_mode::write>>);
    static_assert(std::is_same_v<decltype(rw_props), decltype(rw)>);
    static_assert(std::is_same_v<decltype(by_template), decltype(ro)>);
    static_assert(std::is_same_v<decltype(by_tag), decltype(wo)>);
    static_assert(std::is_same_v<decltype(ro[0]), const int&>);
    static_assert(std::is_same_v<decltype(wo[0]), int&>);
    static_assert(std::is_same_v<decltype(ro.get_pointer()), const int*>);
    // Accessors are captured by value into kernel lambdas, which requires them to be trivially
    // copyable.
    static_assert(std::is_trivially_copyable_v<decltype(ro)> && std::is_trivially_copyable_v<decltype(rw)>);
    // Two accessors to the same buffer in one command group address the same storage, whatever
    // their modes.
    EXPECT_EQ(ro.get_pointer(), wo.get_pointer());
    EXPECT_EQ(wo.get_multi_ptr<sycl::access::decorated::no>().get(), wo.get_pointer());
    EXPECT_EQ(wo.size(), 4u);
    EXPECT_EQ(wo.byte_size(), 4 * sizeof(int));
    EXPECT_EQ(wo.get_range(), sycl::range<1>{4});
    // The task stores i * i, so element 3 holds 9. That is the value the host accessor checks.
    h.single_task([=] {
      for (std::size_t i = 0; i < 4; ++i) wo[i] = static_cast<int>(i * i);
    });
  });
  // Getting host access waits for the submitted task before reading.
  auto host = buf.get_host_access(sycl::read_only);
  static_assert(std::is_same_v<decltype(host), sycl::host_accessor<int, 1, sycl::access_mode::read>>);
  EXPECT_EQ(host[3], 9);
}

// ---- Buffers: poisoning and alignment -----------------------------------------

// Poisoning happens once, at a scratch buffer's first use, and only when that
// use is on a poisoning device; every later reader sees the data written.
enum class first_writer { none, host_accessor, host_device_kernel };

// from_host_data picks the buffer made over the host vector. The writer is whatever touches the
// buffer before the GPU reads it.
struct poison_case {
  const char* name;
  bool from_host_data;
  first_writer writer;
  bool expect_poison;
};

// Only the scratch buffer with no earlier writer is expected to show poison. Host data, a host
// accessor, or a kernel on the host device all count as a first use that writes real data.
const poison_case poison_cases[] = {
    {"scratch", false, first_writer::none, true},
    {"from_host_data", true, first_writer::none, false},
    {"scratch_written_by_host_accessor", false, first_writer::host_accessor, false},
    {"scratch_written_on_host_device", false, first_writer::host_device_kernel, false},
};

class BufferPoison : public ::testing::TestWithParam<poison_case> {};

TEST_P(BufferPoison, SimulatedGpuSeesNaNOnlyInUnwrittenScratch) {
  const poison_case& c = GetParam();
  gpu_registry devices;
  sycl::queue gpu_queue{devices.gpu};
  sycl::queue host_queue{devices.host};
  constexpr std::size_t n = 1000;
  constexpr std::uint32_t written = 7;
  // The host vector and every writer use the value 7. Any non-poisoned case must therefore read
  // all 7s.
  std::vector<std::uint32_t> host(n, written);
  std::optional<sycl::buffer<std::uint32_t>> buf;
  if (c.from_host_data)
    buf.emplace(host.data(), sycl::range<1>{n});
  else
    buf.emplace(sycl::range<1>{n});
  if (c.writer == first_writer::host_accessor) {
    sycl::host_accessor w{*buf, sycl::write_only, sycl::no_init};
    for (std::size_t i = 0; i < n; ++i) w[i] = written;
  } else if (c.writer == first_writer::host_device_kernel) {
    host_queue.submit([&](sycl::handler& h) {
      sycl::accessor w{*buf, h, sycl::write_only, sycl::no_init};
      h.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { w[i] = written; });
    });
  }
  // Shared memory lets the host copy the kernel's results straight out after the wait.
  std::uint32_t* seen = sycl::malloc_shared<std::uint32_t>(n, gpu_queue);
  ASSERT_NE(seen, nullptr);
  gpu_queue.submit([&](sycl::handler& h) {
    sycl::accessor in{*buf, h, sycl::read_only};
    h.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { seen[i] = in[i]; });
  });
  gpu_queue.wait_and_throw();
  const std::vector<std::uint32_t> result(seen, seen + n);
  // The result is all one value: every element is either the poison word or 7. A mix would fail.
  EXPECT_EQ(result, std::vector<std::uint32_t>(n, c.expect_poison ? poison_bits : written));
  sycl::free(seen, gpu_queue);
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferPoison, ::testing::ValuesIn(poison_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With 256-byte alignment, each element is 256 bytes in size. If the storage start is aligned,
// every element is aligned.
struct alignas(256) particle {
  float x;
  float y;
  int id;
};

TEST(Buffer, OverAlignedElementsStayAligned) {
  constexpr std::size_t n = 7;
  // The kernel never writes y. The whole-struct copy into scratch therefore carries y = -1 along,
  // and host y must stay -1 after write-back.
  std::vector<particle> host(n, particle{-1.0f, -1.0f, -1});
  sycl::queue q;
  std::size_t* misaligned = sycl::malloc_shared<std::size_t>(n, q);
  ASSERT_NE(misaligned, nullptr);
  {
    sycl::buffer<particle> staged{host.data(), sycl::range<1>{n}};
    sycl::buffer<particle> scratch{sycl::range<1>{n}};
    q.submit([&](sycl::handler& h) {
      sycl::accessor p{staged, h};
      sycl::accessor s{scratch, h, sycl::write_only, sycl::no_init};
      h.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) {
        // Both remainders are unsigned and non-negative, so their sum is zero only if both element
        // addresses are aligned. The sum is stored per item for checking on the host.
        misaligned[i] = reinterpret_cast<std::uintptr_t>(&p[i]) % alignof(particle) +
                        reinterpret_cast<std::uintptr_t>(&s[i]) % alignof(particle);
        p[i].id = static_cast<int>(i[0]);
        p[i].x = static_cast<float>(i[0]) * 0.5f;
        s[i] = p[i];
      });
    });
    q.wait_and_throw();
    // Reading the last element (index 6) through a host accessor checks that whole structs reached
    // the scratch buffer.
    sycl::host_accessor back{scratch, sycl::read_only};
    EXPECT_EQ(back[6].id, 6);
  }
  // The staged buffer has been destroyed by now, so its results are written back into host.
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(misaligned[i], 0u) << i;
    EXPECT_EQ(host[i].id, static_cast<int>(i));
    EXPECT_EQ(host[i].x, static_cast<float>(i) * 0.5f);
    EXPECT_EQ(host[i].y, -1.0f);
  }
  sycl::free(misaligned, q);
}

TEST(Buffer, OneElementPlaceholderFromNullPointer) {
  sycl::queue q;
  // With a null host pointer and a range of 1, the buffer holds its own storage of one float and
  // has nowhere to write back to.
  sycl::buffer<float> placeholder{static_cast<float*>(nullptr), sycl::range<1>{1}};
  q.submit([&](sycl::handler& h) {
    sycl::accessor a{placeholder, h, sycl::write_only};
    h.single_task([=] { a[0] = 2.5f; });
  });
  // The temporary host accessor waits for the single task before it is read.
  EXPECT_EQ(sycl::host_accessor(placeholder)[0], 2.5f);
  EXPECT_EQ(placeholder.byte_size(), sizeof(float));
}

// ---- Local accessors ----------------------------------------------------------

class LocalAccessor : public ::testing::TestWithParam<exec_mode> {};

// Each group stores its items' global ids in a local tile, meets at a barrier,
// then reads the mirror-image item's entry, and counts its items in a local
// atomic. Wrong binding (shared or missing arenas) shows in both outputs.
TEST_P(LocalAccessor, TwoDimensionalTilePerGroup) {
  // Sixteen by twenty-four items in four by eight tiles make twelve groups. Each tile has 32
  // items, which is the count every item must read back.
  hostsycl::scoped_exec_mode scoped(GetParam());
  constexpr std::size_t rows = 16, cols = 24, tile_rows = 4, tile_cols = 8;
  sycl::queue q;
  sycl::buffer<int, 2> mirrored{sycl::range<2>{rows, cols}};
  sycl::buffer<int, 2> counted{sycl::range<2>{rows, cols}};
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<int, 2> tile{sycl::range<2>{tile_rows, tile_cols}, h};
    sycl::local_accessor<int, 1> count{sycl::range<1>{1}, h};
    EXPECT_EQ(tile.get_range(), (sycl::range<2>{tile_rows, tile_cols}));
    sycl::accessor mirror_out{mirrored, h, sycl::write_only, sycl::no_init};
    sycl::accessor count_out{counted, h, sycl::write_only, sycl::no_init};
    h.parallel_for(sycl::nd_range<2>{sycl::range<2>{rows, cols}, sycl::range<2>{tile_rows, tile_cols}},
                   [=](sycl::nd_item<2> it) {
                     const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
                     // For two dimensions, the global linear id is y * cols + x. The tile
                     // therefore records each item's global position.
                     tile[ly][lx] = static_cast<int>(it.get_global_linear_id());
                     // Only the first item resets the counter, and it does so before the barrier.
                     // Every increment then lands after the reset.
                     if (it.get_local_linear_id() == 0) count[0] = 0;
                     sycl::group_barrier(it.get_group());
                     sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::work_group,
                                      sycl::access::address_space::local_space>
                         counter{count[0]};
                     counter.fetch_add(1);
                     // The mirror read comes after the first barrier, so the whole tile is
                     // written. For example, (5, 10) is local (1, 2) in the group at (4, 8). It
                     // reads local (2, 5), which is global (6, 13), value 157.
                     mirror_out[it.get_global_id()] = tile[sycl::id<2>(tile_rows - 1 - ly, tile_cols - 1 - lx)];
                     // The second barrier ensures all 32 increments have finished before any item
                     // reads the count.
                     sycl::group_barrier(it.get_group());
                     count_out[it.get_global_id()] = count.get_multi_ptr<sycl::access::decorated::no>().get()[0];
                   });
  });
  sycl::host_accessor m{mirrored, sycl::read_only};
  sycl::host_accessor k{counted, sycl::read_only};
  for (std::size_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < cols; ++x) {
      // Rounding down to the group start and reflecting within the tile reproduces the kernel's
      // mirror. For example, y = 5, x = 10 gives my = 6, mx = 13, so 6 * 24 + 13 = 157.
      const std::size_t group_y = y / tile_rows * tile_rows, group_x = x / tile_cols * tile_cols;
      const std::size_t my = group_y + (tile_rows - 1 - (y - group_y));
      const std::size_t mx = group_x + (tile_cols - 1 - (x - group_x));
      ASSERT_EQ(m[y][x], static_cast<int>(my * cols + mx)) << y << "," << x;
      ASSERT_EQ(k[y][x], static_cast<int>(tile_rows * tile_cols)) << y << "," << x;
    }
}

// Reverse and shuffled modes run items in other orders. The barriers and per-group local memory
// must give the same results in every mode.
INSTANTIATE_TEST_SUITE_P(Modes, LocalAccessor,
                         ::testing::Values(exec_mode::serial, exec_mode::parallel, exec_mode::reverse,
                                           exec_mode::shuffled),
                         [](const auto& info) { return mode_name(info.param); });

// ---- USM ----------------------------------------------------------------------

class UsmOnDevice : public ::testing::TestWithParam<bool> {};

TEST_P(UsmOnDevice, AllocateCopyFillAndFree) {
  gpu_registry devices;
  // The parameter chooses the simulated GPU when true, and the host device when false.
  const sycl::device dev = GetParam() ? devices.gpu : devices.host;
  sycl::queue q{dev};
  const sycl::context ctx = q.get_context();
  constexpr std::size_t n = 1000;
  // The count before is taken so that exactly the five allocations below can be checked against
  // the device's counter.
  const auto allocations_before = hostsycl::sim::get_stats(dev).allocations;

  int* on_device = sycl::malloc_device<int>(n, q);
  int* shared = sycl::malloc_shared<int>(n, dev, ctx);
  int* host = sycl::malloc_host<int>(n, q);
  void* page_aligned = sycl::aligned_alloc_device(4096, 100, q);
  double* by_kind = sycl::malloc<double>(n, q, sycl::usm::alloc::shared);
  ASSERT_TRUE(on_device && shared && host && page_aligned && by_kind);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page_aligned) % 4096, 0u);
  // A plain device allocation is expected to be at least 64-byte aligned.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(on_device) % 64, 0u);
  EXPECT_EQ(hostsycl::sim::get_stats(dev).allocations, allocations_before + 5);

  // These five commands name no dependencies, so the checks assume they take effect in submission
  // order. Fill gives 5. Memset of 0xFF makes each int -1. Copying half then leaves host as 5 for
  // i < 500 and -1 beyond. by_kind becomes 2.5 or -0.5.
  q.fill(on_device, 5, n);
  q.memcpy(shared, on_device, n * sizeof(int));
  q.memset(host, 0xFF, n * sizeof(int));
  q.copy(shared, host, n / 2);
  q.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { by_kind[i] = host[i] * 0.5; });
  q.wait_and_throw();
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(host[i], i < n / 2 ? 5 : -1) << i;
    ASSERT_EQ(by_kind[i], i < n / 2 ? 2.5 : -0.5) << i;
  }

  EXPECT_EQ(sycl::get_pointer_type(on_device, ctx), sycl::usm::alloc::device);
  // Interior pointers, such as the last element or an offset into a block, are classified by the
  // block that contains them.
  EXPECT_EQ(sycl::get_pointer_type(shared + n - 1, ctx), sycl::usm::alloc::shared);
  EXPECT_EQ(sycl::get_pointer_type(host + 10, ctx), sycl::usm::alloc::host);
  int on_stack = 0;
  EXPECT_EQ(sycl::get_pointer_type(&on_stack, ctx), sycl::usm::alloc::unknown);
  EXPECT_EQ(sycl::get_pointer_type(nullptr, ctx), sycl::usm::alloc::unknown);
  // A new context on the same device does not know this pointer.
  EXPECT_EQ(sycl::get_pointer_type(on_device, sycl::context{dev}), sycl::usm::alloc::unknown)
      << "a pointer belongs to the context it was allocated in";

  sycl::free(on_device, q);
  sycl::free(shared, ctx);
  sycl::free(host, q);
  sycl::free(page_aligned, q);
  sycl::free(by_kind, q);
  // Once freed, a pointer is no longer classified as host memory.
  EXPECT_EQ(sycl::get_pointer_type(host, ctx), sycl::usm::alloc::unknown);
  // Freeing null or a pointer that was not allocated here is expected to do nothing and not to
  // throw.
  sycl::free(nullptr, q);
  sycl::free(&on_stack, q);  // not ours: ignored
  // Every byte allocated above is returned to the device's accounting.
  EXPECT_EQ(hostsycl::sim::get_stats(dev).bytes_in_use, 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, UsmOnDevice, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "simulated_gpu" : "host_device"; });

// ---- Poison patterns ------------------------------------------------------------

// New device memory, however it is made, holds the device's poison pattern
// over and over from its start, on the processor described with poison and
// on a simulated GPU; a buffer over host data holds the host's data. Each
// case makes a block per pattern in turn, so that a block the heap hands out
// again shows the previous pattern unless it was poisoned anew.
enum class new_memory { usm_device, usm_shared, scratch_buffer, buffer_over_host_data };

struct pattern_case {
  const char* name;
  bool gpu;
  new_memory memory;
};

const pattern_case pattern_cases[] = {
    {"processor_usm_device", false, new_memory::usm_device},
    {"processor_usm_shared", false, new_memory::usm_shared},
    {"processor_scratch_buffer", false, new_memory::scratch_buffer},
    {"processor_buffer_over_host_data", false, new_memory::buffer_over_host_data},
    {"gpu_usm_device", true, new_memory::usm_device},
    {"gpu_usm_shared", true, new_memory::usm_shared},
    {"gpu_scratch_buffer", true, new_memory::scratch_buffer},
    {"gpu_buffer_over_host_data", true, new_memory::buffer_over_host_data},
};

// The bytes of a new block of `bytes`, read back through the queue.
std::vector<std::uint8_t> new_block_bytes(sycl::queue& q, new_memory memory, std::size_t bytes,
                                          const std::vector<std::uint8_t>& host_data) {
  // If a USM allocation fails, seen stays zero-filled, so the comparison in the caller fails as
  // well.
  std::vector<std::uint8_t> seen(bytes);
  if (memory == new_memory::usm_device || memory == new_memory::usm_shared) {
    void* block = sycl::malloc(bytes, q, memory == new_memory::usm_device ? sycl::usm::alloc::device
                                                                          : sycl::usm::alloc::shared);
    EXPECT_NE(block, nullptr);
    if (block != nullptr) q.memcpy(seen.data(), block, bytes).wait();
    // The block is freed even when it is null, which the USM test shows is accepted.
    sycl::free(block, q);
    return seen;
  }
  std::optional<sycl::buffer<std::uint8_t>> buffer;
  if (memory == new_memory::scratch_buffer)
    buffer.emplace(sycl::range<1>(bytes));
  else
    buffer.emplace(host_data.data(), sycl::range<1>(bytes));
  // The command-group copy reads the whole buffer into seen. The wait makes the bytes final before
  // they are returned.
  q.submit([&](sycl::handler& h) { h.copy(sycl::accessor{*buffer, h, sycl::read_only}, seen.data()); });
  q.wait_and_throw();
  return seen;
}

// Prints a case by its name in gtest output rather than as raw bytes.
void PrintTo(const pattern_case& c, std::ostream* out) { *out << c.name; }

class PoisonPattern : public ::testing::TestWithParam<pattern_case> {};

TEST_P(PoisonPattern, NewDeviceMemoryHoldsThePatternOverAndOver) {
  const pattern_case& c = GetParam();
  hostsycl::sim::device_desc processor = hostsycl::sim::host_cpu();
  // The processor device does not poison unless its description says so. The processor cases
  // depend on this flag.
  processor.poison = true;
  gpu_registry devices(gpu_desc(), processor);
  const sycl::device dev = c.gpu ? devices.gpu : devices.host;
  sycl::queue q{dev};
  // Not a whole number of words, so that the last pattern is cut short.
  constexpr std::size_t bytes = 4099;
  // The host data uses a byte that differs from every pattern, so the buffer-over-host-data cases
  // can't pass by chance.
  const std::vector<std::uint8_t> host_data(bytes, 0x5A);
  // Consecutive patterns differ in length and first byte. A heap block reused without new
  // poisoning therefore shows the wrong pattern.
  const std::vector<std::vector<std::uint8_t>> patterns = {
      {0xFF}, {0x00}, {0x01}, {0x02}, hostsycl::sim::word_bytes(poison_bits), {0x10, 0x20, 0x30}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE("pattern of " + std::to_string(pattern.size()) + " bytes from " + std::to_string(pattern[0]));
    // The pattern is set on the device before each block is made, so each block must carry the
    // newest pattern.
    hostsycl::sim::faults_of(dev).poison_pattern = pattern;
    std::vector<std::uint8_t> expected = host_data;
    if (c.memory != new_memory::buffer_over_host_data)
      for (std::size_t k = 0; k < bytes; ++k) expected[k] = pattern[k % pattern.size()];
    EXPECT_EQ(new_block_bytes(q, c.memory, bytes, host_data), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PoisonPattern, ::testing::ValuesIn(pattern_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The words 0x7FC0DEAD are the default: a NaN as a float.
TEST(Usm, DefaultPoisonIsNaNWords) {
  gpu_registry devices;
  sycl::queue q{devices.gpu};
  constexpr std::size_t n = 4096;
  auto* values = sycl::malloc_device<float>(n, q);
  ASSERT_NE(values, nullptr);
  std::vector<float> seen(n);
  // The device floats are copied to the host and checked there, since device memory is not read
  // directly.
  q.copy(values, seen.data(), n).wait();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](float v) { return std::isnan(v); }));
  std::uint32_t first = 0;
  // NaN compares unequal even to itself, so the exact bits are checked through a memcpy into an
  // integer.
  std::memcpy(&first, seen.data(), sizeof first);
  EXPECT_EQ(first, poison_bits);
  sycl::free(values, q);
}

struct limit_case {
  const char* name;
  std::optional<std::uint64_t> described;  // device_desc::available_bytes
  std::optional<std::uint64_t> injected;   // faults::available_bytes
  // The exact number of bytes that may be in use on the GPU for this case.
  std::uint64_t limit;
};

constexpr std::uint64_t small_gpu_memory = 8 * mib;

// The limit comes from global memory when nothing else is set, and from the described available
// bytes when only they are set. When both are set, the expected limit is the injected 5 MiB.
const limit_case limit_cases[] = {
    {"global_mem_size", std::nullopt, std::nullopt, small_gpu_memory},
    {"described_available_bytes", 6 * mib, std::nullopt, 6 * mib},
    {"injected_available_bytes", 6 * mib, 5 * mib, 5 * mib},
};

class UsmAccounting : public ::testing::TestWithParam<limit_case> {};

TEST_P(UsmAccounting, ExactLimitFitsOneMoreByteFailsFreeRestores) {
  const limit_case& c = GetParam();
  auto desc = gpu_desc(small_gpu_memory);
  desc.available_bytes = c.described;
  gpu_registry devices(desc);
  hostsycl::sim::faults_of(devices.gpu).available_bytes = c.injected;
  error_log log;
  sycl::queue q{devices.gpu, log.handler()};
  constexpr std::size_t small = 1000;

  // The device block and the shared block together make exactly the limit. The check that follows
  // shows shared allocations count against the same budget.
  void* big = sycl::malloc_device(c.limit - small, q);
  void* rest = sycl::malloc_shared(small, q);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).bytes_in_use, c.limit);
  // 64 KiB of host memory must still be granted with the device full.
  void* host = sycl::malloc_host(64 * 1024, q);
  EXPECT_NE(host, nullptr) << "host allocations are not device memory";

  // One byte over the limit fails with null. Its error is queued rather than thrown here.
  EXPECT_EQ(sycl::malloc_device(1, q), nullptr);
  EXPECT_EQ(log.batches, 0) << "errors wait for wait_and_throw";
  q.wait_and_throw();
  EXPECT_EQ(log.batches, 1);
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::memory_allocation});
  // The message gives the device name, the kind, and the requested size.
  EXPECT_EQ(log.messages[0], std::string(gpu_name) + ": USM device allocation of 1 bytes failed");

  sycl::free(rest, q);
  // Freeing the 1000-byte shared block makes room for exactly 1000 device bytes, which brings the
  // usage back to the limit.
  void* again = sycl::malloc_device(small, q);
  EXPECT_NE(again, nullptr);
  const auto stats = hostsycl::sim::get_stats(devices.gpu);
  EXPECT_EQ(stats.bytes_in_use, c.limit);
  // The peak equals the limit, so usage never exceeded it at any point.
  EXPECT_EQ(stats.peak_bytes, c.limit);
  sycl::free(again, q);
  sycl::free(big, q);
  sycl::free(host, q);
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).bytes_in_use, 0u);
  q.wait_and_throw();
  // None of the frees or successful allocations after the failure produced an error.
  EXPECT_EQ(log.batches, 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, UsmAccounting, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second field of /proc/self/statm is resident pages, scaled here to bytes. If the file cannot
// be read, the result is 0.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(Usm, SixteenGibProbeOnSimulatedGpuCommitsLittle) {
  // 24 GiB of simulated memory leaves room for a 16 GiB block.
  gpu_registry devices(gpu_desc(24 * gib));
  sycl::queue q{devices.gpu};
  const std::int64_t before = resident_bytes();
  void* probe = sycl::malloc_device(16 * gib, q);
  ASSERT_NE(probe, nullptr);
  // Only the poisoned start of the block is touched.
  EXPECT_LT(resident_bytes() - before, static_cast<std::int64_t>(256 * mib));
  // The first word of the block is the poison word, which shows the poisoned start really was
  // written.
  EXPECT_EQ(*static_cast<std::uint32_t*>(probe), poison_bits);
  // Accounting counts the full request even though little of it is resident.
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).bytes_in_use, 16 * gib);
  sycl::free(probe, q);
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).bytes_in_use, 0u);
}

// A device described with a smaller poisoned start touches only that much
// of a probe (the default of 64 MiB would be counted here).
TEST(Usm, ProbeCommitsOnlyTheDescribedPoisonedStart) {
  hostsycl::sim::device_desc gpu = gpu_desc(24 * gib);
  // Only the first MiB of a block is poisoned. With 4-byte words, index mib / 4 - 1 is the last
  // poisoned word.
  gpu.poison_bytes = mib;
  gpu_registry devices(gpu);
  sycl::queue q{devices.gpu};
  const std::int64_t before = resident_bytes();
  auto* probe = static_cast<std::uint32_t*>(sycl::malloc_device(16 * gib, q));
  ASSERT_NE(probe, nullptr);
  // Growth must stay under 32 MiB, below the default 64 MiB of poisoned start mentioned above.
  EXPECT_LT(resident_bytes() - before, static_cast<std::int64_t>(32 * mib));
  EXPECT_EQ(probe[0], poison_bits);
  EXPECT_EQ(probe[mib / 4 - 1], poison_bits);
  sycl::free(probe, q);
}

// A device described with a largest poisoned block leaves larger blocks as
// the allocator gives them (a fresh mapping: zero) and touches none of their
// pages, and poisons blocks up to that size as before.
TEST(Usm, BlocksAboveTheLargestPoisonedOneAreLeftUntouched) {
  hostsycl::sim::device_desc gpu = gpu_desc(24 * gib);
  gpu.poison_bytes = 4 * mib;
  // Blocks larger than 64 MiB are not poisoned at all. Blocks up to 64 MiB get the 4 MiB poisoned
  // start.
  gpu.poison_max_block = 64 * mib;
  gpu_registry devices(gpu);
  sycl::queue q{devices.gpu};
  const std::int64_t before = resident_bytes();
  // One byte over the largest poisoned size is left untouched, so resident growth stays under 1
  // MiB.
  auto* probe = static_cast<std::uint32_t*>(sycl::malloc_device(64 * mib + 1, q));
  ASSERT_NE(probe, nullptr);
  EXPECT_LT(resident_bytes() - before, static_cast<std::int64_t>(mib)) << "the block's pages were touched";
  sycl::free(probe, q);
  // Exactly 64 MiB is still poisoned. Index 4 * mib / 4 - 1 is the last word of the 4 MiB poisoned
  // start.
  auto* largest = static_cast<std::uint32_t*>(sycl::malloc_device(64 * mib, q));
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest[0], poison_bits);
  EXPECT_EQ(largest[4 * mib / 4 - 1], poison_bits);
  sycl::free(largest, q);
}

// Blocks of 128 KiB or more are mappings of their own on the host device
// (from 512 KiB in huge pages). Two are made side by side, each written whole by a kernel and checked at
// both ends; freeing the first must leave the second intact (a release that
// unmapped too much would fault here).
TEST(Usm, LargeBlocksOnTheHostDeviceAreWholeAndAligned) {
  struct large_case {
    const char* name;
    // Zero selects malloc_device. Any other value is passed to aligned_alloc_device.
    std::size_t align;  // 0: malloc_device
    std::size_t bytes;
  };
  // The sizes straddle the thresholds just above: exactly at each threshold, just below it, odd
  // sizes, and alignments larger than a page.
  const large_case cases[] = {
      {"pages_at_threshold", 0, 128 * kib},
      {"pages_odd_size", 0, 300 * kib + 5},
      {"pages_over_aligned", 64 * kib, 300 * kib + 1},
      {"pages_below_huge_threshold", 0, 512 * kib - 1},
      {"huge_pages_at_threshold", 0, 512 * kib},
      {"huge_pages_odd_size", 0, 3 * mib + 5},
      {"huge_pages_grid", 0, 40 * mib + 3},
      {"huge_pages_over_aligned", 64 * mib, 33 * mib},
  };
  sycl::queue q;
  for (const large_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t* blocks[2] = {};
    for (std::uint8_t*& block : blocks) {
      block = static_cast<std::uint8_t*>(c.align ? sycl::aligned_alloc_device(c.align, c.bytes, q)
                                                 : sycl::malloc_device(c.bytes, q));
      ASSERT_NE(block, nullptr);
      // The expected alignment is the larger of the requested alignment and 64.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % std::max<std::size_t>(c.align, 64), 0u);
      // Each byte gets i * 7 truncated to eight bits. The wait ensures both blocks are fully
      // written before the first is freed.
      q.parallel_for(sycl::range<1>{c.bytes}, [=](sycl::id<1> i) { block[i] = static_cast<std::uint8_t>(i[0] * 7); })
          .wait();
      EXPECT_EQ(sycl::get_pointer_type(block + c.bytes - 1, q.get_context()), sycl::usm::alloc::device);
    }
    sycl::free(blocks[0], q);
    const std::size_t last = c.bytes - 1;
    EXPECT_EQ(blocks[1][0], 0);
    // For the 128 KiB case, last = 131071, and 131071 * 7 = 917497, which truncates to 249.
    EXPECT_EQ(blocks[1][last], static_cast<std::uint8_t>(last * 7));
    sycl::free(blocks[1], q);
  }
}

// Freed blocks of that size are kept for requests of the same size in whole
// pages (2 MiB pages from 512 KiB), and no more than 1 GiB of them: twelve of
// 96 MiB, written and freed, leave at most that much resident.
TEST(Usm, FreedLargeBlocksAreReusedWithinABound) {
#if defined(HOSTSYCL_ASAN)
  // The reuse and residency checks below assume large blocks come from the large-block path, so
  // they are skipped in this build.
  GTEST_SKIP() << "under AddressSanitizer large blocks are heap blocks";
#endif
  sycl::queue q;
  // Sizes that round to the same whole pages share a block.
  const std::pair<std::size_t, std::size_t> same_pages_cases[] = {{128 * kib + 5, 128 * kib + 4000},
                                                                   {300 * kib + 5, 300 * kib + 4000},
                                                                   {3 * mib + 5, 4 * mib},
                                                                   {40 * mib + 3, 40 * mib + 100}};
  // After the loop, first holds the freed 40 MiB + 3 block. The later checks use it to compare
  // against other sizes.
  void* first = nullptr;
  for (const auto& [freed, requested] : same_pages_cases) {
    first = sycl::malloc_device(freed, q);
    ASSERT_NE(first, nullptr);
    sycl::free(first, q);
    void* same_pages = sycl::malloc_device(requested, q);
    EXPECT_EQ(same_pages, first) << requested << " bytes";
    sycl::free(same_pages, q);
  }
  // Whole huge pages from 512 KiB: a freed block of 512 KiB serves a request
  // for 2 MiB; one byte less is whole 4 KiB pages and serves no such request.
  const std::pair<std::size_t, bool> threshold_cases[] = {{512 * kib, true}, {512 * kib - 1, false}};
  // 512 KiB rounds up to one 2 MiB huge page, so a 2 MiB request gets the same block back. 512 KiB
  // - 1 is 128 pages of 4 KiB and does not match.
  for (const auto& [freed, reused] : threshold_cases) {
    void* block = sycl::malloc_device(freed, q);
    ASSERT_NE(block, nullptr);
    sycl::free(block, q);
    void* two_mib = sycl::malloc_device(2 * mib, q);
    EXPECT_EQ(two_mib == block, reused) << freed << " bytes freed";
    sycl::free(two_mib, q);
  }
  void* other_size = sycl::malloc_device(34 * mib, q);
  // 34 MiB is 17 huge pages against the 21 of the kept block, so it must get a different block.
  EXPECT_NE(other_size, first);
  // The kept block has the size but (unless by chance) not the alignment.
  void* over_aligned = sycl::aligned_alloc_device(64 * mib, 40 * mib + 3, q);
  ASSERT_NE(over_aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(over_aligned) % (64 * mib), 0u);
  sycl::free(other_size, q);
  sycl::free(over_aligned, q);

  const std::int64_t before = resident_bytes();
  std::vector<void*> blocks;
  // Twelve blocks of 96 MiB are 1152 MiB. Memset makes every page resident, so growth must first
  // exceed 1 GiB.
  for (int i = 0; i < 12; ++i) {
    blocks.push_back(sycl::malloc_device(96 * mib, q));
    ASSERT_NE(blocks.back(), nullptr);
    q.memset(blocks.back(), 1, 96 * mib).wait();
  }
  EXPECT_GT(resident_bytes() - before, static_cast<std::int64_t>(1024 * mib));
  for (void* p : blocks) sycl::free(p, q);
  // After all are freed, at most 1 GiB of kept blocks may stay resident.
  EXPECT_LE(resident_bytes() - before, static_cast<std::int64_t>(1024 * mib));
}

// The first queue of a process on the parallel processor device leaves one
// written huge-page block for the first request of 512 KiB to 2 MiB: its
// pages are all resident before anything writes them. Checked in a fresh
// process (the block is made once per process); a block mapped afresh has no
// resident page.
TEST(Usm, FirstParallelQueueLeavesAWrittenBlockForTheFirstMiB) {
#if defined(HOSTSYCL_ASAN)
  GTEST_SKIP() << "under AddressSanitizer large blocks are heap blocks";
#endif
  // The threadsafe style runs the statement in a newly started copy of the test binary. That gives
  // a process in which no parallel queue has been made yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, 700 KiB lies in the 512 KiB to 2 MiB range. mincore sets bit 0 for each resident
  // page, counted with a rounded-up page count. The exit code is 0 only if every page is resident
  // before any write.
  EXPECT_EXIT(
      {
        hostsycl::set_exec_mode(hostsycl::exec_mode::parallel);
        sycl::queue q{sycl::cpu_selector_v};
        const std::size_t bytes = 700 * kib;
        void* block = sycl::malloc_device(bytes, q);
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((bytes + page - 1) / page);
        const bool all = block && mincore(block, bytes, resident.data()) == 0 &&
                         std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
        sycl::free(block, q);
        std::exit(all ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Buffer, LargeStorageIsWrittenBackWhole) {
  // 5 MiB of 64-bit words is 40 MiB, plus one more word, so the storage is not a whole number of
  // MiB.
  constexpr std::size_t n = 5 * mib + 1;  // 40 MiB of 64-bit words and one more
  std::vector<std::uint64_t> host(n, 0);
  {
    sycl::buffer<std::uint64_t, 1> staged(host.data(), sycl::range<1>{n});
    // The queue is declared after the buffer and so is destroyed first. The buffer's destruction
    // is what waits for the kernel and writes back.
    sycl::queue q;
    q.submit([&](sycl::handler& cgh) {
      // Write-only without no_init, so the host zeros are brought in first. The kernel then
      // overwrites every element with i + 1, which makes the last element n.
      sycl::accessor out(staged, cgh, sycl::write_only);
      cgh.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { out[i] = i[0] + 1; });
    });
  }
  EXPECT_EQ(host.front(), 1u);
  EXPECT_EQ(host.back(), n);
}

TEST(Usm, FailAllocationAfterFailsExactlyTheNthAllocation) {
  gpu_registry devices;
  error_log log;
  sycl::queue q{devices.gpu, log.handler()};
  // With the knob at 3, only the third allocation fails. The knob reads 0 afterwards, which is
  // checked below, and the fourth and fifth allocations succeed.
  hostsycl::sim::faults_of(devices.gpu).fail_allocation_after = 3;
  std::vector<void*> results;
  for (int i = 0; i < 5; ++i) results.push_back(sycl::malloc_device(256, q));
  q.wait_and_throw();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i] == nullptr, i == 2) << "allocation " << i + 1;
  EXPECT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::memory_allocation});
  EXPECT_EQ(hostsycl::sim::faults_of(devices.gpu).fail_allocation_after, 0u);
  // The failed slot holds null, which free accepts.
  for (void* p : results) sycl::free(p, q);
}

struct unsupported_case {
  const char* name;
  sycl::usm::alloc kind;
  std::optional<sycl::aspect> removed;  // aspect taken from the device
  // When true, the fault knob makes host allocations fail even though the device keeps its host
  // aspect.
  bool host_allocations_fail;           // fault knob
};

const unsupported_case unsupported_cases[] = {
    {"host_allocations_fail_knob", sycl::usm::alloc::host, std::nullopt, true},
    {"no_usm_host_allocations", sycl::usm::alloc::host, sycl::aspect::usm_host_allocations, false},
    {"no_usm_device_allocations", sycl::usm::alloc::device, sycl::aspect::usm_device_allocations, false},
    {"no_usm_shared_allocations", sycl::usm::alloc::shared, sycl::aspect::usm_shared_allocations, false},
};

// The text must match the kind word in the library's failure messages, since the expected message
// is built from it.
const char* kind_text(sycl::usm::alloc kind) {
  switch (kind) {
    case sycl::usm::alloc::host: return "host";
    case sycl::usm::alloc::device: return "device";
    case sycl::usm::alloc::shared: return "shared";
    default: return "unknown";
  }
}

class UsmUnsupported : public ::testing::TestWithParam<unsupported_case> {};

TEST_P(UsmUnsupported, FailsWithNullAndOneErrorPerAttemptOtherKindsWork) {
  const unsupported_case& c = GetParam();
  auto desc = gpu_desc();
  // Removing an aspect from the description makes that kind of allocation fail on the device.
  if (c.removed) std::erase(desc.aspects, *c.removed);
  gpu_registry devices(desc);
  hostsycl::sim::faults_of(devices.gpu).host_allocations_fail = c.host_allocations_fail;
  error_log log;
  sycl::queue q{devices.gpu, log.handler()};

  // Both the queue form and the context form must fail with null, each adding one error.
  EXPECT_EQ(sycl::malloc(128, q, c.kind), nullptr);
  // The context form reports to the context, which the queue's next delivery includes.
  EXPECT_EQ(sycl::malloc(128, devices.gpu, q.get_context(), c.kind), nullptr);
  // Only the unsupported kind fails. The other two kinds allocate normally and are freed right
  // away.
  for (auto other : {sycl::usm::alloc::host, sycl::usm::alloc::device, sycl::usm::alloc::shared}) {
    if (other == c.kind) continue;
    void* p = sycl::malloc(128, q, other);
    EXPECT_NE(p, nullptr) << kind_text(other);
    sycl::free(p, q);
  }
  q.wait_and_throw();
  const std::string expected = std::string(gpu_name) + ": USM " + kind_text(c.kind) + " allocation of 128 bytes failed";
  EXPECT_EQ(log.batches, 1);
  // Both failures arrive in a single batch, as two identical messages.
  EXPECT_EQ(log.messages, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).async_errors, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsmUnsupported, ::testing::ValuesIn(unsupported_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Usm, ContextFormErrorsReachOnlyQueuesOnThatContext) {
  gpu_registry devices(gpu_desc(small_gpu_memory));
  const sycl::context own{devices.gpu};
  error_log on_own, on_default;
  sycl::queue q_own{own, devices.gpu, on_own.handler()};
  sycl::queue q_default{devices.gpu, on_default.handler()};
  // One byte over the 8 MiB global memory fails. The error goes only to the context named in the
  // call.
  EXPECT_EQ(sycl::malloc_device(small_gpu_memory + 1, devices.gpu, own), nullptr);
  q_default.wait_and_throw();
  q_own.wait_and_throw();
  // The queue on the default context receives nothing. The one on its own context receives one
  // allocation error.
  EXPECT_EQ(on_default.batches, 0);
  EXPECT_EQ(on_own.codes, std::vector<sycl::errc>{sycl::errc::memory_allocation});
  EXPECT_EQ(hostsycl::sim::get_stats(devices.gpu).async_errors, 1u);
}

TEST(Usm, ImpossibleRequestsFailCleanly) {
  gpu_registry devices;
  for (const sycl::device& dev : {devices.host, devices.gpu}) {
    SCOPED_TRACE(dev.get_info<sycl::info::device::name>());
    error_log log;
    sycl::queue q{dev, log.handler()};
    // Five requests that cannot succeed are made on each device. Each must return null and add one
    // memory_allocation error, five codes in all.
    const std::vector<void*> results = {
        sycl::malloc_device(SIZE_MAX, q),
        sycl::malloc_host(SIZE_MAX, q),
        sycl::malloc_shared<double>(SIZE_MAX / 4, q),  // count * sizeof overflows
        sycl::aligned_alloc_device(48, 64, q),         // not a power of two
        sycl::malloc(64, q, sycl::usm::alloc::unknown),
    };
    for (void* p : results) EXPECT_EQ(p, nullptr);
    q.wait_and_throw();
    EXPECT_EQ(log.codes, std::vector<sycl::errc>(results.size(), sycl::errc::memory_allocation));
  }
}

TEST(Usm, FreeRunsDeferredCommandsFirst) {
  // Deferred mode holds the fill and the copy until a synchronisation point. Freeing the block
  // must be one, running both commands before the memory goes.
  hostsycl::scoped_exec_mode deferred(exec_mode::deferred);
  constexpr std::size_t n = 256;
  sycl::queue q;
  int* block = sycl::malloc_device<int>(n, q);
  ASSERT_NE(block, nullptr);
  std::vector<int> out(n, 0);
  q.fill(block, 9, n);
  q.memcpy(out.data(), block, n * sizeof(int));
  EXPECT_EQ(out[0], 0) << "deferred commands ran before a synchronisation point";
  sycl::free(block, q);
  // After free, out holds the nine-filled contents copied from the block.
  EXPECT_EQ(out, std::vector<int>(n, 9));
}

}  // namespace
