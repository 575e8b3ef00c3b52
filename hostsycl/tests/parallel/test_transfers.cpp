// Copies and fills: every mode writes exactly the bytes a front-to-back
// memcpy or fill writes, at every size around the point where parallel mode
// starts cutting them into pieces, for unaligned starts and patterns of any
// size; the immediate modes finish them inside submit and the deferred mode
// at the next wait.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::exec_mode;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t guard = 64;  // bytes before and after the target that must stay untouched
constexpr unsigned char untouched = 0xA5;

// Pattern types of sizes 1, 2, 3, 4, 8, 24 and 5000 bytes (the last larger
// than a piece of a small fill would suggest, and not a power of two).
struct rgb {
  std::uint8_t r, g, b;
};
struct record24 {
  double a;
  std::int32_t b[4];
};
struct record5000 {
  std::array<std::uint8_t, 5000> bytes;
};

// The bytes of one transfer: `bytes` from a byte `offset` into a block with
// guard bytes around it.
struct target {
  std::vector<unsigned char> block;
  std::size_t offset;
  std::size_t bytes;

  target(std::size_t bytes, std::size_t offset) : block(guard + offset + bytes + guard, untouched), offset(offset), bytes(bytes) {}
  unsigned char* data() { return block.data() + guard + offset; }
};

// Source bytes that differ from one byte to the next and from a pattern's
// period: any misplaced piece shows.
std::vector<unsigned char> source_bytes(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return v;
}

template <class T>
T pattern_value() {
  T value;
  const std::vector<unsigned char> bytes = source_bytes(sizeof(T));
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// What the transfer must leave in the block: the guard bytes untouched, the
// target as `expected` says.
std::vector<unsigned char> expected_block(const target& t, const std::vector<unsigned char>& expected) {
  std::vector<unsigned char> out(t.block.size(), untouched);
  std::memcpy(out.data() + guard + t.offset, expected.data(), expected.size());
  return out;
}

template <class T>
std::vector<unsigned char> repeated(const T& value, std::size_t count) {
  std::vector<unsigned char> out(count * sizeof(T));
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out.data() + k * sizeof(T), &value, sizeof(T));
  return out;
}

// One kind of transfer: submits it into `t` (sized in elements by `count`)
// and returns the bytes the target must then hold.
struct transfer_kind {
  const char* name;
  std::size_t element;  // bytes per element
  std::function<std::vector<unsigned char>(sycl::queue&, target&, std::size_t count)> submit;
};

template <class T>
transfer_kind queue_fill(const char* name) {
  return {name, sizeof(T), [](sycl::queue& q, target& t, std::size_t count) {
            const T value = pattern_value<T>();
            q.fill(static_cast<void*>(t.data()), value, count);
            return repeated(value, count);
          }};
}

std::vector<transfer_kind> transfer_kinds() {
  return {
      {"memcpy", 1,
       [](sycl::queue& q, target& t, std::size_t count) {
         static const std::vector<unsigned char> src = source_bytes(4 * mib);
         const unsigned char* from = src.data() + 3;  // unaligned source too
         q.memcpy(t.data(), from, count);
         return std::vector<unsigned char>(from, from + count);
       }},
      {"memset", 1,
       [](sycl::queue& q, target& t, std::size_t count) {
         q.memset(t.data(), 0x1C3, count);  // only the low byte counts
         return std::vector<unsigned char>(count, 0xC3);
       }},
      {"copy_int", sizeof(std::int32_t),
       [](sycl::queue& q, target& t, std::size_t count) {
         static const std::vector<unsigned char> src = source_bytes(8 * mib);
         static const std::vector<std::int32_t> from = [] {
           std::vector<std::int32_t> v(src.size() / sizeof(std::int32_t));
           std::memcpy(v.data(), src.data(), src.size());
           return v;
         }();
         q.submit([&](sycl::handler& h) { h.copy(from.data(), reinterpret_cast<std::int32_t*>(t.data()), count); });
         return std::vector<unsigned char>(src.begin(), src.begin() + count * sizeof(std::int32_t));
       }},
      queue_fill<std::uint16_t>("fill_2_bytes"),
      queue_fill<rgb>("fill_3_bytes"),
      queue_fill<float>("fill_float"),
      queue_fill<std::uint64_t>("fill_8_bytes"),
      queue_fill<record24>("fill_24_bytes"),
      queue_fill<record5000>("fill_5000_bytes"),
  };
}

struct named_mode {
  const char* name;
  exec_mode mode;
};

constexpr named_mode modes[] = {{"parallel", exec_mode::parallel}, {"serial", exec_mode::serial},
                                {"reverse", exec_mode::reverse},   {"shuffled", exec_mode::shuffled},
                                {"deferred", exec_mode::deferred}};

struct transfer_case {
  named_mode mode;
  std::size_t bytes;   // about this many bytes, rounded down to whole elements
  std::size_t offset;  // of the target's start from a 64-byte boundary
};

std::vector<transfer_case> transfer_cases() {
  std::vector<transfer_case> cases;
  const std::size_t sizes[] = {1, 4095, mib - 1, mib, mib + 1, 3 * mib + 12345};
  for (const named_mode& mode : modes)
    for (std::size_t bytes : sizes)
      for (std::size_t offset : {std::size_t{0}, std::size_t{5}}) cases.push_back({mode, bytes, offset});
  return cases;
}

void PrintTo(const transfer_case& c, std::ostream* os) {
  *os << c.mode.name << ", " << c.bytes << " bytes at offset " << c.offset;
}

class Transfers : public ::testing::TestWithParam<transfer_case> {};

TEST_P(Transfers, WriteExactlyTheTargetBytesWhenTheModeSays) {
  const transfer_case& c = GetParam();
  hostsycl::scoped_exec_mode mode(c.mode.mode);
  sycl::queue q;
  for (const transfer_kind& kind : transfer_kinds()) {
    SCOPED_TRACE(kind.name);
    const std::size_t count = c.bytes / kind.element;
    if (count == 0) continue;
    target t(count * kind.element, c.offset);
    const std::vector<unsigned char> expected = kind.submit(q, t, count);
    if (c.mode.mode == exec_mode::deferred) {
      EXPECT_TRUE(t.block == std::vector<unsigned char>(t.block.size(), untouched))
          << "a deferred transfer ran before a synchronisation point";
    }
    // Every immediate mode has finished inside submit; the wait matters
    // only to the deferred mode.
    if (c.mode.mode != exec_mode::deferred) {
      ASSERT_TRUE(t.block == expected_block(t, expected));
    }
    q.wait();
    ASSERT_TRUE(t.block == expected_block(t, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Transfers, ::testing::ValuesIn(transfer_cases()), [](const auto& info) {
  return std::string(info.param.mode.name) + "_" + std::to_string(info.param.bytes) + "_bytes_offset_" +
         std::to_string(info.param.offset);
});

// Accessor forms on buffers: a copy between two buffers, a fill of one and
// copies to and from host memory, in parallel mode and above the size that
// splits them.
TEST(Transfers, AccessorCopiesAndFillsInParallelMode) {
  hostsycl::scoped_exec_mode mode(exec_mode::parallel);
  sycl::queue q;
  constexpr std::size_t n = 3 * mib / sizeof(float) + 17;
  std::vector<float> in(n), out(n, -1.0f), filled(n, -1.0f), back(n, -1.0f);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i) * 0.25f;
  {
    sycl::buffer<float> a{in.data(), sycl::range<1>{n}};
    sycl::buffer<float> b{out.data(), sycl::range<1>{n}};
    sycl::buffer<float> c{filled.data(), sycl::range<1>{n}};
    q.submit([&](sycl::handler& h) {
      sycl::accessor from{a, h, sycl::read_only};
      sycl::accessor to{b, h, sycl::write_only, sycl::no_init};
      h.copy(from, to);
    });
    q.submit([&](sycl::handler& h) {
      sycl::accessor to{c, h, sycl::write_only, sycl::no_init};
      h.fill(to, 2.5f);
    });
    q.submit([&](sycl::handler& h) {
      sycl::accessor from{b, h, sycl::read_only};
      h.copy(from, back.data());
    });
    q.wait();
  }
  EXPECT_TRUE(out == in);
  EXPECT_TRUE(back == in);
  EXPECT_TRUE(filled == std::vector<float>(n, 2.5f));
}

// Overlapping ranges are no valid copy; they still get memmove's result
// rather than a mix of pieces.
TEST(Transfers, OverlappingCopyGivesMemmovesResult) {
  hostsycl::scoped_exec_mode mode(exec_mode::parallel);
  sycl::queue q;
  const std::vector<unsigned char> src = source_bytes(4 * mib);
  for (std::ptrdiff_t shift : {std::ptrdiff_t{4096}, std::ptrdiff_t{-4096}}) {
    std::vector<unsigned char> block = src, expected = src;
    const std::size_t bytes = 3 * mib;
    unsigned char* from = block.data() + 8192;
    std::memmove(expected.data() + 8192 + shift, expected.data() + 8192, bytes);
    q.memcpy(from + shift, from, bytes);
    q.wait();
    EXPECT_TRUE(block == expected) << "shift " << shift;
  }
}

}  // namespace
