// Kernels compiled twice (kernel/wide_vectors.hpp): the forms this build and
// processor run, for tests that check that both give the same bits.
//
//   for (const bool wide : vorn_test::vector_widths()) {
//     SCOPED_TRACE(vorn_test::vector_width_name(wide));
//     const vorn_test::VectorWidth width(wide);
//     ... run and compare ...
//   }
#pragma once

#include <vector>

#include "runtime/cpu_info.hpp"

namespace vorn_test {

// false: the x86-64-v3 form; true: the 512-bit form, where available.
inline std::vector<bool> vector_widths() {
  if (wide_vectors_available()) return {false, true};
  return {false};
}

inline const char* vector_width_name(bool wide) { return wide ? "512-bit vectors" : "256-bit vectors"; }

// The kernels take the form `wide` while this lives; then the default again.
class VectorWidth {
 public:
  explicit VectorWidth(bool wide) { use_wide_vectors(wide); }
  ~VectorWidth() { use_wide_vectors(true); }
  VectorWidth(const VectorWidth&) = delete;
  VectorWidth& operator=(const VectorWidth&) = delete;
};

}  // namespace vorn_test
