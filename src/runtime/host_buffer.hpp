// Buffers over the host's arrays.
//
// make_host_buffer wraps an array the host owns in a sycl::buffer bound to it:
// the runtime moves the data to the device when a kernel first touches it and
// writes the final contents back into the array when the last handle of the
// buffer goes. Operation objects keep these buffers as members, so the host's
// grids receive the results when the operation object is destroyed.
//
// - On a CPU device the buffer uses the host array itself as its storage
//   (use_host_ptr): kernels read and write the host's memory in place, and
//   the write-back flag cannot keep their writes away from it.
// - On a GPU the runtime stages the array in device memory; with write-back
//   off the host array is only read.
// - A null pointer gives a one-element placeholder buffer with its own,
//   uninitialised storage, whatever extent was asked for. Operations treat a
//   buffer of exactly one element as a grid that was not supplied, so a
//   genuine one-cell grid counts as absent too.
//
// The host array must stay valid, and untouched by the host, until the last
// copy of the returned handle is destroyed. Runtime failures propagate.
#pragma once

#include <sycl/sycl.hpp>

namespace host_buffer_detail {

template <int D>
sycl::range<D> placeholder_range() {
  if constexpr (D == 1)
    return sycl::range<1>(1);
  else
    return sycl::range<2>(1, 1);
}

template <typename T, int D>
sycl::buffer<T, D> wrap_host_array(T* host, const sycl::range<D>& extent, sycl::queue& queue, bool write_back) {
  if (host == nullptr) return sycl::buffer<T, D>(placeholder_range<D>());
  const bool on_cpu = queue.get_device().is_cpu();
  const sycl::property_list properties =
      on_cpu ? sycl::property_list{sycl::property::buffer::use_host_ptr{}} : sycl::property_list{};
  sycl::buffer<T, D> buffer(host, extent, properties);
  if (!write_back) buffer.set_write_back(false);
  return buffer;
}

}  // namespace host_buffer_detail

// A two-dimensional float buffer of (rows, columns) over a row-major host grid;
// a null `host` gives the 1 x 1 placeholder.
inline sycl::buffer<float, 2> make_host_buffer(float* host, const sycl::range<2>& extent, sycl::queue& queue,
                                               bool write_back) {
  return host_buffer_detail::wrap_host_array(host, extent, queue, write_back);
}

// A one-dimensional buffer of `count` elements of T over a host array; a null
// `host` gives the one-element placeholder.
template <typename T>
sycl::buffer<T, 1> make_host_buffer(T* host, const sycl::range<1>& count, sycl::queue& queue, bool write_back) {
  return host_buffer_detail::wrap_host_array(host, count, queue, write_back);
}

// A scratch buffer of `extent` with its own storage, contents undefined until
// a kernel writes them. A failure to allocate it raises
// sycl::exception(errc::memory_allocation) on every SYCL implementation
// (AdaptiveCpp reports a failed host allocation as errc::runtime, the only
// error its buffer constructor raises).
template <typename T, int D>
sycl::buffer<T, D> make_scratch_buffer(const sycl::range<D>& extent) {
  try {
    return sycl::buffer<T, D>(extent);
  } catch (const sycl::exception& e) {
    if (e.code() != sycl::make_error_code(sycl::errc::runtime)) throw;
    throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation), e.what());
  }
}
