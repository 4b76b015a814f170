#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "http/detail/slab.h"

namespace agent::http {
namespace {

// A burst fills slabs; once it is gone, at most one empty slab stays mapped,
// whatever order the blocks come back in.
TEST(SlabPool, BurstComesBackToTheSystem) {
  SlabPool pool(1000);
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) {
    void* b = pool.allocate();
    std::memset(b, i & 0xff, 1000);
    blocks.push_back(b);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto* bytes = static_cast<unsigned char*>(blocks[i]);
    ASSERT_EQ(bytes[0], i & 0xff);
    ASSERT_EQ(bytes[999], i & 0xff) << "blocks overlap";
  }
  std::size_t peak = pool.slabs();
  EXPECT_GE(peak, 10000u * 1000 / (64 * 1024));
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  for (std::size_t i = 0; i < blocks.size() / 2; ++i) pool.deallocate(blocks[i]);
  // Blocks freed in the middle are reused before any new slab is mapped.
  std::vector<void*> again;
  for (std::size_t i = 0; i < blocks.size() / 2; ++i) again.push_back(pool.allocate());
  EXPECT_LE(pool.slabs(), peak);
  for (void* b : again) pool.deallocate(b);
  for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i) pool.deallocate(blocks[i]);
  EXPECT_LE(pool.slabs(), 1u);
  // One block coming and going keeps using the spare slab.
  pool.deallocate(pool.allocate());
  EXPECT_LE(pool.slabs(), 1u);
}

TEST(SlabAllocator, SingleObjectsComeFromThePool) {
  struct Conn {
    char bytes[900];
  };
  SlabAllocator<Conn> alloc;
  std::vector<Conn*> conns;
  for (int i = 0; i < 500; ++i) conns.push_back(alloc.allocate(1));
  EXPECT_GE(SlabAllocator<Conn>::pool().slabs(), 500u * 900 / (64 * 1024));
  for (Conn* c : conns) alloc.deallocate(c, 1);
  EXPECT_LE(SlabAllocator<Conn>::pool().slabs(), 1u);
  // Arrays are not the pool's business.
  Conn* many = alloc.allocate(3);
  alloc.deallocate(many, 3);
  // std::allocate_shared rebinds the allocator to its control block.
  auto shared = std::allocate_shared<Conn>(alloc);
  EXPECT_NE(shared, nullptr);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_CHECKED 1
#endif

// A connection object used after it went back to its pool is reported by the
// address checker, as a heap object's would be; a block handed out again is
// usable whole.
TEST(SlabPoolDeathTest, UseAfterFreeOfASessionSizedBlockIsReported) {
#ifndef ADDRESS_CHECKED
  GTEST_SKIP() << "needs the address sanitizer build";
#else
  struct SessionSized {
    char bytes[944];  // an HTTP session's size in the g++ build
  };
  auto use_after_free = [] {
    auto s = std::allocate_shared<SessionSized>(SlabAllocator<SessionSized>());
    volatile char* p = s->bytes;
    s.reset();
    return p[500];
  };
  EXPECT_DEATH(use_after_free(), "use-after-poison");
  auto again = std::allocate_shared<SessionSized>(SlabAllocator<SessionSized>());
  std::memset(again->bytes, 1, sizeof again->bytes);
  EXPECT_EQ(again->bytes[943], 1);
#endif
}

}  // namespace
}  // namespace agent::http
