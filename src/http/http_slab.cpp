#include <sys/mman.h>

#include "http/detail/slab.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AGENT_ASAN 1
#endif
#ifdef AGENT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace agent::http {

namespace {

constexpr std::size_t kSlabBytes = 64 * 1024;

// The header at the start of every slab; blocks follow it.
struct Slab {
  Slab* prev = nullptr;  // slabs with a free block, doubly linked
  Slab* next = nullptr;
  void* free = nullptr;  // singly linked free blocks
  std::size_t used = 0;
  bool listed = false;
};

constexpr std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A free block is poisoned for the address checker, so a use after free of a
// connection is reported as on the heap; the pool itself unpoisons a block
// around its own use of the free-list link inside it.
void poison(void* p, std::size_t n) {
#ifdef AGENT_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(void* p, std::size_t n) {
#ifdef AGENT_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

struct SlabPool::Impl {
  std::size_t block;
  std::size_t first;  // offset of the first block
  std::size_t per_slab;
  mutable std::mutex mu;
  Slab* open = nullptr;  // slabs that have a free block
  std::size_t mapped = 0;
  // Empty slabs still mapped: one is kept so that a single connection coming
  // and going does not map and unmap a slab each time.
  std::size_t empty = 0;

  void unlink(Slab* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (open == s) open = s->next;
    s->prev = s->next = nullptr;
    s->listed = false;
  }
  void link(Slab* s) {
    s->next = open;
    if (open != nullptr) open->prev = s;
    open = s;
    s->listed = true;
  }

  // The leak checker scans the heap, stacks and globals, not memory mapped by
  // hand: without this, what live connections own would be reported leaked.
  static void leakCheckRoot(void* p, bool add) {
#ifdef AGENT_ASAN
    if (add) {
      __lsan_register_root_region(p, kSlabBytes);
    } else {
      __lsan_unregister_root_region(p, kSlabBytes);
    }
#else
    (void)p;
    (void)add;
#endif
  }

  // A slab aligned to its size, so a block finds its slab by masking.
  Slab* map() {
    void* raw =
        ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t aligned = RoundUp(start, kSlabBytes);
    if (aligned > start) ::munmap(raw, aligned - start);
    std::uintptr_t end = start + 2 * kSlabBytes;
    if (end > aligned + kSlabBytes) {
      ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - aligned - kSlabBytes);
    }
    void* mem = reinterpret_cast<void*>(aligned);
    leakCheckRoot(mem, true);
    Slab* s = new (mem) Slab();
    char* base = static_cast<char*>(mem);
    for (std::size_t i = per_slab; i-- > 0;) {
      void* b = base + first + i * block;
      *static_cast<void**>(b) = s->free;
      s->free = b;
      poison(b, block);
    }
    ++mapped;
    ++empty;
    link(s);
    return s;
  }
};

SlabPool::SlabPool(std::size_t block_size) : impl_(std::make_unique<Impl>()) {
  impl_->block = RoundUp(std::max(block_size, sizeof(void*)), alignof(std::max_align_t));
  impl_->first = RoundUp(sizeof(Slab), alignof(std::max_align_t));
  impl_->per_slab = (kSlabBytes - impl_->first) / impl_->block;
}

// Blocks still in use at exit keep their slabs; the pools are process-wide.
SlabPool::~SlabPool() = default;

void* SlabPool::allocate() {
  Impl& m = *impl_;
  if (m.per_slab == 0) throw std::bad_alloc();
  std::lock_guard lock(m.mu);
  Slab* s = m.open != nullptr ? m.open : m.map();
  if (s == nullptr) throw std::bad_alloc();
  void* b = s->free;
  unpoison(b, m.block);
  s->free = *static_cast<void**>(b);
  if (s->used++ == 0) --m.empty;
  if (s->free == nullptr) m.unlink(s);
  return b;
}

void SlabPool::deallocate(void* p) noexcept {
  Impl& m = *impl_;
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
  std::lock_guard lock(m.mu);
  *static_cast<void**>(p) = s->free;
  s->free = p;
  poison(p, m.block);
  if (--s->used == 0) {
    if (m.empty > 0) {
      if (s->listed) m.unlink(s);
      Impl::leakCheckRoot(s, false);
      // The addresses may be mapped again for something else.
      unpoison(s, kSlabBytes);
      ::munmap(s, kSlabBytes);
      --m.mapped;
      return;
    }
    ++m.empty;
  }
  if (!s->listed) m.link(s);
}

std::size_t SlabPool::slabs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mapped;
}

}  // namespace agent::http
