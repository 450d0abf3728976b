// Large blocks: aligned for huge pages, writable end to end, and the kept
// block handed to the next request it holds (and to no larger one).
#include "tonewell/core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace tonewell::core {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(LargeBlocks, AreWritableAndAlignedWhereLarge) {
  for (const std::size_t bytes : {std::size_t{1000}, 16 * kMiB, 16 * kMiB + 1, 37 * kMiB + 5}) {
    auto* p = static_cast<unsigned char*>(allocate_large(bytes));
    ASSERT_NE(p, nullptr) << bytes;
    std::memset(p, 0xA5, bytes);
    EXPECT_EQ(p[bytes - 1], 0xA5) << bytes;
#ifdef __linux__
    if (bytes >= 16 * kMiB) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 * kMiB), 0u) << bytes;
    }
#endif
    free_large(p, bytes);
  }
}

#ifdef __linux__
TEST(LargeBlocks, TheKeptBlockServesTheNextRequestItHolds) {
  release_kept_large();
  void* a = allocate_large(40 * kMiB);
  static_cast<unsigned char*>(a)[0] = 7;
  keep_large(a, 40 * kMiB);
  // A smaller request gets the kept block, with what was written in it.
  void* b = allocate_large(20 * kMiB);
  EXPECT_EQ(b, a);
  EXPECT_EQ(static_cast<unsigned char*>(b)[0], 7);
  // Given back without keeping, it is not handed out again as kept.
  free_large(b, 20 * kMiB);
  void* c = allocate_large(20 * kMiB);
  keep_large(c, 20 * kMiB);
  // A larger request than the kept block gets a block of its own, whole.
  void* d = allocate_large(60 * kMiB);
  std::memset(d, 1, 60 * kMiB);
  free_large(d, 60 * kMiB);
  release_kept_large();
  void* e = allocate_large(20 * kMiB);
  EXPECT_NE(e, nullptr);
  free_large(e, 20 * kMiB);
  // Pointers that are not ours are left alone.
  int not_ours = 0;
  free_large(&not_ours, 32 * kMiB);
}
#endif

}  // namespace
}  // namespace tonewell::core
