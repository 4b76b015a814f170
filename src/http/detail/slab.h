// Fixed-size blocks carved from page-aligned slabs that go back to the system
// as soon as none of their blocks is in use. Connection objects live here so
// that a burst of connections leaves no memory behind once it has closed:
// from the general heap they would be freed between the reactor's pooled
// per-socket records and stay resident as unusable holes.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace agent::http {

class SlabPool {
 public:
  explicit SlabPool(std::size_t block_size);
  ~SlabPool();
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  void* allocate();
  void deallocate(void* p) noexcept;

  // Slabs currently mapped, for tests.
  std::size_t slabs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An allocator for std::allocate_shared whose single-object allocations come
// from one process-wide pool per size; other requests use the heap.
template <typename T>
struct SlabAllocator {
  using value_type = T;
  SlabAllocator() = default;
  template <typename U>
  SlabAllocator(const SlabAllocator<U>&) noexcept {}

  static SlabPool& pool() {
    static SlabPool p(sizeof(T));
    return p;
  }
  T* allocate(std::size_t n) {
    if (n == 1 && alignof(T) <= alignof(std::max_align_t)) {
      return static_cast<T*>(pool().allocate());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && alignof(T) <= alignof(std::max_align_t)) return pool().deallocate(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const SlabAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace agent::http
