// sycl::property_list and the properties of queues and buffers.
//
// The list is type-erased, as in real implementations: it holds any number of
// property objects, and an object that does not know a property ignores it.
#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config.hpp"
#include "exception.hpp"

namespace sycl {

class property_list;

// A type is a property when it is marked as one. Stateless classes count
// without marking, so that a property defined by any header of the layer
// (or a tag the layer does not know) is accepted; callables are excluded so
// that an async handler or a device selector never converts to a list.
// Properties that hold values specialise this trait.
template <class T>
struct is_property
    : std::bool_constant<std::is_empty_v<T> && !std::is_same_v<T, property_list> &&
                         !std::is_invocable_v<const T&, exception_list>> {};
template <class T>
inline constexpr bool is_property_v = is_property<T>::value;

class property_list {
 public:
  property_list() = default;
  template <class... Ps, std::enable_if_t<(sizeof...(Ps) > 0) && (is_property_v<std::decay_t<Ps>> && ...), int> = 0>
  property_list(Ps... props) {
    entries_.reserve(sizeof...(Ps));
    (add(std::move(props)), ...);
  }

  template <class P>
  bool has_property() const {
    return find(typeid(P)) != nullptr;
  }

  // Throws errc::invalid when the list does not hold a P.
  template <class P>
  P get_property() const {
    const void* value = find(typeid(P));
    if (!value) hostsycl::detail::throw_error(errc::invalid, "property_list: property not present");
    return *static_cast<const P*>(value);
  }

 private:
  struct entry {
    // type_info compares by mangled name, so the same property type matches
    // across shared objects built with hidden visibility.
    const std::type_info* type;
    std::shared_ptr<const void> value;
  };

  template <class P>
  void add(P prop) {
    // A repeated property replaces the earlier one.
    for (auto& e : entries_) {
      if (*e.type == typeid(P)) {
        e.value = std::make_shared<const P>(std::move(prop));
        return;
      }
    }
    entries_.push_back({&typeid(P), std::make_shared<const P>(std::move(prop))});
  }

  const void* find(const std::type_info& type) const {
    for (const auto& e : entries_)
      if (*e.type == type) return e.value.get();
    return nullptr;
  }

  std::vector<entry> entries_;
};

namespace property {

namespace queue {
struct in_order {};
// Accepted; profiling queries report zero.
struct enable_profiling {};
}  // namespace queue

namespace buffer {
struct use_host_ptr {};
// context_bound holds a context and is declared with sycl::context in device.hpp.
}  // namespace buffer

// Accessor property: the previous contents need not be kept.
struct no_init {};

}  // namespace property

inline constexpr property::no_init no_init{};

}  // namespace sycl
