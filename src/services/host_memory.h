// Memory of the services' growing tables (the directory index, its hash and
// the match lists), asked of the host like the rest of their memory, so that a
// host that refuses it makes them throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "host_calls.h"

template <typename T>
struct host_allocator {
  using value_type = T;
  host_allocator() = default;
  template <typename U>
  host_allocator(const host_allocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* memory = host().allocate(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { host().release(memory); }

  friend bool operator==(const host_allocator&, const host_allocator&) { return true; }
};

template <typename T>
using host_vector = std::vector<T, host_allocator<T>>;

// Gives memory of host_allocator back to the host.
struct host_release {
  void operator()(void* memory) const noexcept { host().release(memory); }
};

// An array of count objects of a trivial type, left uninitialized.
template <typename T>
using host_array = std::unique_ptr<T[], host_release>;

template <typename T>
host_array<T> make_host_array(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  return host_array<T>(host_allocator<T>().allocate(count));
}
