// Atomics of SYCL 2020 on the host: memory_order, address spaces, atomic_ref
// and atomic_fence, built on std::atomic_ref.
//
// Every memory scope behaves as the strongest one, which is correct on one
// shared-memory processor, and local, global and generic memory are the same
// memory. fetch_min / fetch_max are compare-and-swap loops that write only a
// strictly smaller or greater value: when the stored value already wins (the
// common case, and always for a NaN operand) they cost one load.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "config.hpp"
#include "types.hpp"

namespace sycl {

enum class memory_order { relaxed, acquire, release, acq_rel, seq_cst };

inline constexpr memory_order memory_order_relaxed = memory_order::relaxed;
inline constexpr memory_order memory_order_acquire = memory_order::acquire;
inline constexpr memory_order memory_order_release = memory_order::release;
inline constexpr memory_order memory_order_acq_rel = memory_order::acq_rel;
inline constexpr memory_order memory_order_seq_cst = memory_order::seq_cst;

inline constexpr memory_scope memory_scope_work_item = memory_scope::work_item;
inline constexpr memory_scope memory_scope_sub_group = memory_scope::sub_group;
inline constexpr memory_scope memory_scope_work_group = memory_scope::work_group;
inline constexpr memory_scope memory_scope_device = memory_scope::device;
inline constexpr memory_scope memory_scope_system = memory_scope::system;

namespace access {
enum class address_space { global_space, local_space, constant_space, private_space, generic_space };
}  // namespace access

namespace detail {

// The std order for a read: the release half of an order does not apply.
constexpr std::memory_order read_order(memory_order o) {
  switch (o) {
    case memory_order::relaxed:
    case memory_order::release: return std::memory_order_relaxed;
    case memory_order::acquire:
    case memory_order::acq_rel: return std::memory_order_acquire;
    default: return std::memory_order_seq_cst;
  }
}
// The std order for a write: the acquire half of an order does not apply.
constexpr std::memory_order write_order(memory_order o) {
  switch (o) {
    case memory_order::relaxed:
    case memory_order::acquire: return std::memory_order_relaxed;
    case memory_order::release:
    case memory_order::acq_rel: return std::memory_order_release;
    default: return std::memory_order_seq_cst;
  }
}
constexpr std::memory_order rmw_order(memory_order o) {
  switch (o) {
    case memory_order::relaxed: return std::memory_order_relaxed;
    case memory_order::acquire: return std::memory_order_acquire;
    case memory_order::release: return std::memory_order_release;
    case memory_order::acq_rel: return std::memory_order_acq_rel;
    default: return std::memory_order_seq_cst;
  }
}

template <class T>
inline constexpr bool atomic_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
inline constexpr bool atomic_value = atomic_integer<T> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// a op b without signed overflow: integers are combined in the unsigned
// type, wrapping as the atomic instruction does.
template <class T, class F>
constexpr T wrapping(T a, T b, F op) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(op(static_cast<U>(a), static_cast<U>(b)));
  } else {
    return op(a, b);
  }
}

}  // namespace detail

// The float operations rely on lock-free float atomics (a compare-and-swap
// loop in libstdc++), never a lock.
static_assert(std::atomic_ref<float>::is_always_lock_free && std::atomic_ref<double>::is_always_lock_free);

template <class T, memory_order DefaultOrder, memory_scope DefaultScope,
          access::address_space Space = access::address_space::generic_space>
class atomic_ref {
  static_assert(detail::atomic_value<T>, "atomic_ref supports 32- and 64-bit integers, float and double");
  static constexpr bool integral = std::is_integral_v<T>;

 public:
  using value_type = T;
  using difference_type = T;
  static constexpr std::size_t required_alignment = std::atomic_ref<T>::required_alignment;
  static constexpr bool is_always_lock_free = std::atomic_ref<T>::is_always_lock_free;
  static constexpr memory_order default_read_order =
      DefaultOrder == memory_order::acq_rel ? memory_order::acquire
      : DefaultOrder == memory_order::release ? memory_order::relaxed
                                              : DefaultOrder;
  static constexpr memory_order default_write_order =
      DefaultOrder == memory_order::acq_rel ? memory_order::release
      : DefaultOrder == memory_order::acquire ? memory_order::relaxed
                                              : DefaultOrder;
  static constexpr memory_order default_read_modify_write_order = DefaultOrder;
  static constexpr memory_scope default_scope = DefaultScope;
  static constexpr access::address_space address_space = Space;

  // `ref` must be aligned to required_alignment.
  explicit atomic_ref(T& ref) : ref_(ref) {}
  atomic_ref(const atomic_ref&) noexcept = default;
  atomic_ref& operator=(const atomic_ref&) = delete;

  bool is_lock_free() const noexcept { return ref_.is_lock_free(); }

  void store(T v, memory_order order = default_write_order, memory_scope = default_scope) const noexcept {
    ref_.store(v, detail::write_order(order));
  }
  T operator=(T v) const noexcept {
    store(v);
    return v;
  }
  T load(memory_order order = default_read_order, memory_scope = default_scope) const noexcept {
    return ref_.load(detail::read_order(order));
  }
  operator T() const noexcept { return load(); }

  T exchange(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
    return ref_.exchange(v, detail::rmw_order(order));
  }

  bool compare_exchange_weak(T& expected, T desired, memory_order success, memory_order failure,
                             memory_scope = default_scope) const noexcept {
    return ref_.compare_exchange_weak(expected, desired, detail::rmw_order(success), detail::read_order(failure));
  }
  bool compare_exchange_weak(T& expected, T desired, memory_order order = default_read_modify_write_order,
                             memory_scope scope = default_scope) const noexcept {
    return compare_exchange_weak(expected, desired, order, order, scope);
  }
  bool compare_exchange_strong(T& expected, T desired, memory_order success, memory_order failure,
                               memory_scope = default_scope) const noexcept {
    return ref_.compare_exchange_strong(expected, desired, detail::rmw_order(success), detail::read_order(failure));
  }
  bool compare_exchange_strong(T& expected, T desired, memory_order order = default_read_modify_write_order,
                               memory_scope scope = default_scope) const noexcept {
    return compare_exchange_strong(expected, desired, order, order, scope);
  }

  T fetch_add(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
    return ref_.fetch_add(v, detail::rmw_order(order));
  }
  T fetch_sub(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
    return ref_.fetch_sub(v, detail::rmw_order(order));
  }

  // Writes `v` only if v < stored; returns the value it compared against.
  T fetch_min(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
    T old = ref_.load(detail::read_order(order));
    while (v < old && !ref_.compare_exchange_weak(old, v, detail::rmw_order(order), detail::read_order(order))) {
    }
    return old;
  }
  // Writes `v` only if v > stored; returns the value it compared against.
  T fetch_max(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
    T old = ref_.load(detail::read_order(order));
    while (old < v && !ref_.compare_exchange_weak(old, v, detail::rmw_order(order), detail::read_order(order))) {
    }
    return old;
  }

  T fetch_and(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept
    requires integral
  {
    return ref_.fetch_and(v, detail::rmw_order(order));
  }
  T fetch_or(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept
    requires integral
  {
    return ref_.fetch_or(v, detail::rmw_order(order));
  }
  T fetch_xor(T v, memory_order order = default_read_modify_write_order, memory_scope = default_scope) const noexcept
    requires integral
  {
    return ref_.fetch_xor(v, detail::rmw_order(order));
  }

  // Operator forms return the new value.
  T operator+=(T v) const noexcept { return detail::wrapping(fetch_add(v), v, [](auto a, auto b) { return a + b; }); }
  T operator-=(T v) const noexcept { return detail::wrapping(fetch_sub(v), v, [](auto a, auto b) { return a - b; }); }
  T operator&=(T v) const noexcept
    requires integral
  {
    return fetch_and(v) & v;
  }
  T operator|=(T v) const noexcept
    requires integral
  {
    return fetch_or(v) | v;
  }
  T operator^=(T v) const noexcept
    requires integral
  {
    return fetch_xor(v) ^ v;
  }
  T operator++() const noexcept
    requires integral
  {
    return *this += T(1);
  }
  T operator--() const noexcept
    requires integral
  {
    return *this -= T(1);
  }
  T operator++(int) const noexcept
    requires integral
  {
    return fetch_add(T(1));
  }
  T operator--(int) const noexcept
    requires integral
  {
    return fetch_sub(T(1));
  }

 private:
  std::atomic_ref<T> ref_;
};

// A fence; the scope is ignored (all scopes are the whole process here).
// ThreadSanitizer does not model fences and g++ warns where one is compiled
// under it; the warning is silenced here so that sanitizer builds with
// -Werror accept kernels that fence. Synchronisation that relies on a fence
// alone is invisible to ThreadSanitizer.
inline void atomic_fence(memory_order order, memory_scope) {
#if defined(HOSTSYCL_TSAN) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
  __atomic_thread_fence(static_cast<int>(detail::rmw_order(order)));
#pragma GCC diagnostic pop
#else
  std::atomic_thread_fence(detail::rmw_order(order));
#endif
}

}  // namespace sycl
