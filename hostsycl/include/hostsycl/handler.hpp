// sycl::handler: records the one command of a command group (a kernel, a
// copy, a fill or a host task) together with what it needs to stay alive,
// and the templates that run kernels chunk by chunk.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "accessor.hpp"
#include "buffer.hpp"
#include "detail/launch.hpp"
#include "reduction.hpp"
#include "types.hpp"

namespace sycl {

class event;
class queue;

namespace detail {

template <class T>
struct is_reduction_desc : std::false_type {};
template <class T, class Op>
struct is_reduction_desc<hostsycl::detail::reduction_desc<T, Op>> : std::true_type {};

// ---- Range kernels ----------------------------------------------------------

template <int D, class K, class... Reds>
struct range_state {
  static constexpr int dims = D;
  K kernel;
  // Kept in the launch state so that `run_range_chunk` can recover the dimension count from the
  // state type alone.
  range<D> extent;
  id<D> offset;
  std::tuple<Reds...> reductions;
  // One tuple of reducer values per chunk, sized by `prepare_reductions` before any chunk runs;
  // chunk c writes only slot c, so chunks running on different threads never share a slot.
  std::vector<std::tuple<typename Reds::value_type...>> partials;
};

// Prefers a kernel taking `item<D>`; otherwise the item is converted to `id<D>`, and the
// static_assert reports a kernel that accepts neither.
template <int D, class K, class... R>
inline void call_range_kernel(const K& k, const item<D>& it, R&... reducers) {
  if constexpr (std::is_invocable_v<const K&, item<D>, R&...>) {
    k(it, reducers...);
  } else {
    static_assert(std::is_invocable_v<const K&, id<D>, R&...>,
                  "a range kernel takes item<D>, id<D> or (for 1-D) size_t, then one reducer per reduction");
    k(id<D>(it), reducers...);
  }
}

// Reads each reducer's accumulated value through `reducer_access` into the chunk's slot; with no
// reductions this does nothing, so `partials` may stay empty.
template <class State, class Reducers>
inline void store_partials(State& s, std::size_t chunk, Reducers& reducers) {
  if constexpr (std::tuple_size_v<Reducers> > 0) {
    s.partials[chunk] =
        std::apply([](auto&... r) { return std::make_tuple(hostsycl::detail::reducer_access::value(r)...); }, reducers);
  }
}

// Builds a fresh reducer per reduction, starting at its identity, so a chunk's partial covers only
// that chunk's own items.
template <class... Reds>
inline auto make_reducers(const std::tuple<Reds...>& reds) {
  return std::apply(
      [](const auto&... d) { return std::make_tuple(reducer<typename Reds::value_type, typename Reds::operation>(d.identity, d.op)...); },
      reds);
}

// Runs the units [begin, end) of a range launch: rows for 2-D ranges, items
// for 1-D ranges. The kernel call is inlined into these loops.
template <class State>
void run_range_chunk(void* state, const hostsycl::detail::chunk_info& c, hostsycl::detail::launch_stats&) {
  using hostsycl::detail::launch_order;
  constexpr int D = State::dims;
  auto& s = *static_cast<State*>(state);
  const auto& k = s.kernel;
  const range<D> extent = s.extent;
  const id<D> offset = s.offset;
  auto reducers = make_reducers(s.reductions);
  std::apply(
      [&](auto&... r) {
        // For 2-D ranges a unit is a row of extent[1] items; 1-D units are single items. Example:
        // extent 4x8, chunk rows [1,3) cover linear items [8,24).
        const std::size_t cols = D == 2 ? extent[D - 1] : 1;
        // The forward order walks ids directly with no delinearization; the offset is added to
        // each coordinate.
        if (c.order == launch_order::forward) {
          if constexpr (D == 1) {
            for (std::size_t x = c.begin; x < c.end; ++x)
              call_range_kernel<1>(k, item_access::make_item(id<1>(x + offset[0]), extent, offset), r...);
          } else {
            for (std::size_t y = c.begin; y < c.end; ++y)
              for (std::size_t x = 0; x < cols; ++x)
                call_range_kernel<2>(k, item_access::make_item(id<2>(y + offset[0], x + offset[D - 1]), extent, offset),
                                     r...);
          }
          return;
        }
        // The reverse and shuffled orders visit linear indices, which are delinearized against the
        // extent before the offset is added.
        auto run = [&](std::size_t linear) {
          call_range_kernel<D>(k, item_access::make_item(detail::delinearize(linear, extent) + offset, extent, offset),
                               r...);
        };
        if (c.order == launch_order::reverse) {
          // The test decrements before the body runs, so the loop visits end*cols-1 down to
          // begin*cols inclusive without wrapping when begin is 0. Example: begin 0, end 2, cols 3
          // visits 5 down to 0.
          for (std::size_t l = c.end * cols; l-- > c.begin * cols;) run(l);
        } else {
          // Allocates one index per item of the chunk on each call; the permutation depends only
          // on the seed and the bounds.
          std::vector<std::size_t> order(c.end * cols - c.begin * cols);
          hostsycl::detail::shuffled_indices(c.begin * cols, c.end * cols, c.seed, order.data());
          for (std::size_t l : order) run(l);
        }
      },
      reducers);
  // Stored only after every item of the chunk has run, so a kernel that throws leaves the slot
  // unwritten.
  store_partials(s, c.index, reducers);
}

// ---- nd-range kernels -------------------------------------------------------

template <int D, class K, class... Reds>
struct nd_state {
  K kernel;
  range<D> local;
  range<D> groups;
  std::tuple<Reds...> reductions;
  std::vector<std::tuple<typename Reds::value_type...>> partials;
};

// A thread's copy of an nd-range kernel: copying binds its local accessors
// to the thread's arena.
template <class State>
struct nd_thread_state {
  State* launch;
  decltype(State::kernel) kernel;
};

template <class ThreadState, class Reducers>
struct nd_item_context {
  ThreadState* thread;
  Reducers* reducers;
};

template <int D, class K, class... R>
inline void call_nd_kernel(const K& k, const nd_item<D>& it, R&... reducers) {
  // nd-range kernels have no `id` fallback, unlike range kernels.
  static_assert(std::is_invocable_v<const K&, nd_item<D>, R&...>,
                "an nd-range kernel takes nd_item<D>, then one reducer per reduction");
  k(it, reducers...);
}

template <int D, class ThreadState, class Reducers>
void run_nd_item(void* ctx, std::size_t group, std::size_t local) {
  auto& c = *static_cast<nd_item_context<ThreadState, Reducers>*>(ctx);
  const auto& s = *c.thread->launch;
  const nd_item<D> it = item_access::make_nd_item(detail::delinearize(group, s.groups),
                                                  detail::delinearize(local, s.local), s.local, s.groups);
  std::apply([&](auto&... r) { call_nd_kernel<D>(c.thread->kernel, it, r...); }, *c.reducers);
}

template <int D, class State>
void* make_nd_thread_state(void* kernel) {
  auto* s = static_cast<State*>(kernel);
  return new nd_thread_state<State>{s, s->kernel};
}

template <class State>
void destroy_nd_thread_state(void* state) {
  delete static_cast<nd_thread_state<State>*>(state);
}

// Every item of every group in the chunk accumulates into the same stack reducers, which are
// stored as the chunk's partial once `run_group_chunk` returns.
template <int D, class State>
void run_nd_chunk(void* state, const hostsycl::detail::chunk_info& c, hostsycl::detail::launch_stats& stats) {
  using ThreadState = nd_thread_state<State>;
  auto& ts = *static_cast<ThreadState*>(state);
  auto reducers = make_reducers(ts.launch->reductions);
  using Reducers = decltype(reducers);
  nd_item_context<ThreadState, Reducers> ctx{&ts, &reducers};
  hostsycl::detail::run_group_chunk(c, ts.launch->local.size(), &run_nd_item<D, ThreadState, Reducers>, &ctx, stats);
  store_partials(*ts.launch, c.index, reducers);
}

// ---- Reductions -------------------------------------------------------------

template <class State>
void prepare_reductions(void* kernel, std::size_t chunks) {
  auto& s = *static_cast<State*>(kernel);
  s.partials.assign(chunks, {});
}

// Combines the partial results in chunk order, so that a float sum gives the
// same bits whatever thread ran which chunk.
template <class State>
void finish_reductions(void* kernel) {
  auto& s = *static_cast<State*>(kernel);
  constexpr std::size_t n = std::tuple_size_v<decltype(s.reductions)>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& d = std::get<I>(s.reductions);
          auto acc = d.identity;
          for (const auto& p : s.partials) acc = d.op(acc, std::get<I>(p));
          *d.target = d.initialize_to_identity ? acc : d.op(*d.target, acc);
        }(),
        ...);
  }(std::make_index_sequence<n>{});
}

// Range kernels are only called through `const K&`, so all threads share the one launch state.
// `keep_state` has nothing to free because the command's shared_ptr owns that state.
template <class State>
void* same_state(void* kernel) {
  return kernel;
}
inline void keep_state(void*) {}

}  // namespace detail

class HOSTSYCL_EXPORT handler {
 public:
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // parallel_for(range, [reductions...,] kernel)
  template <class KernelName = void, int D, class... Rest>
  void parallel_for(range<D> r, Rest&&... rest) {
    static_assert(sizeof...(Rest) >= 1, "parallel_for needs a kernel");
    range_launch(r, id<D>{}, std::forward_as_tuple(std::forward<Rest>(rest)...),
                 std::make_index_sequence<sizeof...(Rest) - 1>{});
  }
  // Deprecated offset form.
  template <class KernelName = void, int D, class K>
  void parallel_for(range<D> r, id<D> offset, K&& k) {
    range_launch(r, offset, std::forward_as_tuple(std::forward<K>(k)), std::index_sequence<>{});
  }
  // parallel_for(nd_range, [reductions...,] kernel)
  template <class KernelName = void, int D, class... Rest>
  void parallel_for(nd_range<D> r, Rest&&... rest) {
    static_assert(sizeof...(Rest) >= 1, "parallel_for needs a kernel");
    nd_launch(r, std::forward_as_tuple(std::forward<Rest>(rest)...), std::make_index_sequence<sizeof...(Rest) - 1>{});
  }
  template <class KernelName = void, class K>
  void single_task(K&& k) {
    // The callable is copied into a lambda that ignores its item and runs as a one-item range
    // launch.
    auto task = [k = std::decay_t<K>(std::forward<K>(k))](item<1>) { k(); };
    range_launch(range<1>(1), id<1>{}, std::forward_as_tuple(std::move(task)), std::index_sequence<>{});
  }

  void memcpy(void* dst, const void* src, std::size_t bytes) {
    // Captures raw pointers, including the queue's, so the memory must stay valid until the
    // command runs.
    set_transfer([dst, src, bytes, q = queue_.get()] { hostsycl::detail::copy_memory(*q, dst, src, bytes); });
  }
  void memset(void* ptr, int value, std::size_t bytes) {
    // The value is truncated to one byte and written `bytes` times as a one-byte pattern.
    const auto byte = static_cast<unsigned char>(value);
    set_transfer([ptr, byte, bytes, q = queue_.get()] { hostsycl::detail::fill_memory(*q, ptr, &byte, 1, bytes); });
  }
  template <class T>
  void fill(void* ptr, const T& pattern, std::size_t count) {
    fill_elements(static_cast<T*>(ptr), pattern, count);
  }
  template <class T>
  void copy(const T* src, T* dst, std::size_t count) {
    copy_elements(src, dst, count);
  }
  // Copies between accessors and host memory.
  template <class Acc, class T>
    requires requires(Acc a) { a.get_range(); a.get_pointer(); }
  // The accessor is captured by value in the command, so the buffer it refers to stays alive until
  // the copy has run.
  void copy(Acc src, T* dst) {
    copy_elements(pointer_of(src), dst, src.size(), src);
  }
  template <class T, class Acc>
    requires requires(Acc a) { a.get_range(); a.get_pointer(); }
  void copy(const T* src, Acc dst) {
    copy_elements(src, pointer_of(dst), dst.size(), dst);
  }
  template <class Src, class Dst>
    requires requires(Src a, Dst b) { a.get_range(); b.get_range(); }
  void copy(Src src, Dst dst) {
    // Copies only as many elements as the smaller of the two accessors holds.
    copy_elements(pointer_of(src), pointer_of(dst), std::min(src.size(), dst.size()), src, dst);
  }
  template <class Acc, class T>
    requires requires(Acc a) { a.get_range(); a.get_pointer(); }
  void fill(Acc dst, const T& value) {
    fill_elements(pointer_of(dst), value, dst.size(), dst);
  }

  template <class F>
  void host_task(F&& f) {
    set_command([f = std::decay_t<F>(std::forward<F>(f))]() mutable { f(); });
  }

  // These calls are accepted and record nothing.
  void depends_on(const event&) {}
  void depends_on(const std::vector<event>&) {}
  template <class Acc>
  void require(const Acc&) {}

 private:
  friend class queue;
  friend struct hostsycl::detail::handler_access;

  // Private: only `queue`, a friend, constructs handlers.
  explicit handler(std::shared_ptr<hostsycl::detail::queue_impl> q);

  template <class Acc>
  static auto pointer_of(const Acc& a) {
    return &*a.get_pointer();
  }

  void set_command(std::function<void()> cmd);

  // Records a copy or fill command: it counts as a transfer of the queue's
  // device, and may be failed by its faults before `body` runs.
  template <class F>
  void set_transfer(F body) {
    set_command([body = std::move(body), q = queue_.get()] {
      hostsycl::detail::start_transfer(*q);
      body();
    });
  }

  // Copies `count` elements; `keep` are the accessors that hold the memory.
  // Trivially copyable elements go to the layer's copy, which spreads large
  // copies over the pool in parallel mode.
  template <class S, class T, class... Keep>
  void copy_elements(S* src, T* dst, std::size_t count, const Keep&... keep) {
    // Matching trivially copyable types use `copy_memory`, which gives memmove's result for
    // overlap; anything else is copied element by element on the executing thread, converting each
    // element.
    if constexpr (std::is_same_v<std::remove_cv_t<S>, T> && std::is_trivially_copyable_v<T>) {
      set_transfer([src, dst, count, q = queue_.get(), keep...] {
        hostsycl::detail::copy_memory(*q, dst, src, count * sizeof(T));
      });
    } else {
      set_transfer([src, dst, count, keep...] { std::copy_n(src, count, dst); });
    }
  }
  // Writes `count` copies of `value` from `dst`, likewise.
  template <class T, class V, class... Keep>
  void fill_elements(T* dst, const V& value, std::size_t count, const Keep&... keep) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      // The pattern is converted to T once and owned by the command, so `fill_memory` reads bytes
      // that outlive the caller's `value`.
      set_transfer([dst, pattern = T(value), count, q = queue_.get(), keep...] {
        hostsycl::detail::fill_memory(*q, dst, &pattern, sizeof(T), count);
      });
    } else {
      set_transfer([dst, value, count, keep...] { std::fill_n(dst, count, value); });
    }
  }

  // Wraps a launch state into the command that runs it on the queue.
  template <class State>
  void set_launch(std::shared_ptr<State> state, hostsycl::detail::launch_desc desc) {
    // `desc.kernel` points into the state object, which the command keeps alive by capturing the
    // shared_ptr itself.
    desc.kernel = state.get();
    set_command([state, desc, q = queue_.get()] { hostsycl::detail::launch(*q, desc); });
  }

  template <int D, class Args, std::size_t... I>
  void range_launch(range<D> r, id<D> offset, Args&& args, std::index_sequence<I...>) {
    using K = std::decay_t<std::tuple_element_t<sizeof...(I), std::remove_reference_t<Args>>>;
    using State = detail::range_state<D, K, std::decay_t<std::tuple_element_t<I, std::remove_reference_t<Args>>>...>;
    static_assert((detail::is_reduction_desc<std::decay_t<std::tuple_element_t<I, std::remove_reference_t<Args>>>>::value && ...),
                  "arguments between the range and the kernel must be reductions");
    // `partials` starts empty; `prepare_reductions` sizes it at launch.
    auto state = std::make_shared<State>(State{std::get<sizeof...(I)>(args), r, offset,
                                               std::make_tuple(std::get<I>(args)...), {}});
    hostsycl::detail::launch_desc desc{};
    // Value-initialization of `desc` leaves `local_bytes` at 0, `nd_range` false, and
    // `prepare`/`finish` null unless set below.
    desc.units = r[0];
    desc.unit_items = D == 2 ? r[1] : 1;
    desc.make_thread_state = &detail::same_state<State>;
    desc.destroy_thread_state = &detail::keep_state;
    desc.run_chunk = &detail::run_range_chunk<State>;
    if constexpr (sizeof...(I) > 0) {
      desc.prepare = &detail::prepare_reductions<State>;
      desc.finish = &detail::finish_reductions<State>;
    }
    set_launch(std::move(state), desc);
  }

  template <int D, class Args, std::size_t... I>
  void nd_launch(nd_range<D> r, Args&& args, std::index_sequence<I...>) {
    using K = std::decay_t<std::tuple_element_t<sizeof...(I), std::remove_reference_t<Args>>>;
    using State = detail::nd_state<D, K, std::decay_t<std::tuple_element_t<I, std::remove_reference_t<Args>>>...>;
    static_assert((detail::is_reduction_desc<std::decay_t<std::tuple_element_t<I, std::remove_reference_t<Args>>>>::value && ...),
                  "arguments between the nd_range and the kernel must be reductions");
    // 1-D ranges are padded with 1 in the second slot, so the checks always receive two-entry
    // arrays.
    std::size_t global[2] = {r.get_global_range()[0], D == 2 ? r.get_global_range()[D - 1] : 1};
    std::size_t local[2] = {r.get_local_range()[0], D == 2 ? r.get_local_range()[D - 1] : 1};
    // These checks run at record time, so a bad nd-range or too much local memory throws from
    // `parallel_for` before any command is stored.
    hostsycl::detail::check_nd_range(*queue_, global, local, D);
    hostsycl::detail::check_local_memory(*queue_, local_bytes_);
    auto state = std::make_shared<State>(State{std::get<sizeof...(I)>(args), r.get_local_range(),
                                               r.get_group_range(), std::make_tuple(std::get<I>(args)...), {}});
    hostsycl::detail::launch_desc desc{};
    desc.nd_range = true;
    desc.units = r.get_group_range().size();
    desc.unit_items = r.get_local_range().size();
    // Adds one alignment's worth of slack per local allocation, since each arena slot may be
    // rounded up. Example: two accessors totalling 100 bytes at alignment 16 reserve 132.
    desc.local_bytes = local_bytes_ + local_count_ * local_align_;
    desc.local_align = local_align_;
    desc.make_thread_state = &detail::make_nd_thread_state<D, State>;
    desc.destroy_thread_state = &detail::destroy_nd_thread_state<State>;
    desc.run_chunk = &detail::run_nd_chunk<D, State>;
    if constexpr (sizeof...(I) > 0) {
      desc.prepare = &detail::prepare_reductions<State>;
      desc.finish = &detail::finish_reductions<State>;
    }
    set_launch(std::move(state), desc);
  }

  std::shared_ptr<hostsycl::detail::queue_impl> queue_;
  // Buffers registered through `handler_access::require`, held so that their storage outlives the
  // command.
  std::vector<std::shared_ptr<hostsycl::detail::buffer_impl>> requirements_;
  std::size_t local_bytes_ = 0;
  std::size_t local_align_ = 16;
  // The number of local-memory registrations, used for the alignment slack in `nd_launch`.
  std::size_t local_count_ = 0;
  std::function<void()> command_;
};

}  // namespace sycl
