#include "tonewell/core/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace tonewell::core {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A freed large block is handed to the next large request it can hold (up to
// twice that request), its contents left as they were; smaller or much
// smaller requests get their own storage.
TEST(LargeBuffers, FreedBlockIsReusedForTheNextRequestItFits) {
  release_kept_large();
  void* a = allocate_large(40 * kMiB);
  std::memset(a, 0x5A, 40 * kMiB);
  free_large(a, 40 * kMiB);
  void* b = allocate_large(36 * kMiB);  // fits, not more than twice the request
#if defined(__linux__)
  EXPECT_EQ(b, a);
#endif
  EXPECT_EQ(static_cast<unsigned char*>(b)[36 * kMiB - 1], 0x5A);
  void* c = allocate_large(30 * kMiB);  // the kept block is in use: fresh storage
  EXPECT_NE(c, b);
  free_large(b, 36 * kMiB);
  free_large(c, 30 * kMiB);              // the larger block (40 MiB) stays kept
  void* d = allocate_large(18 * kMiB);   // less than half of it: fresh storage
#if defined(__linux__)
  EXPECT_NE(d, a);
#endif
  void* e = allocate_large(40 * kMiB);
#if defined(__linux__)
  EXPECT_EQ(e, a);
#endif
  free_large(d, 18 * kMiB);
  free_large(e, 40 * kMiB);
  void* small = allocate_large(1024);
  free_large(small, 1024);
  release_kept_large();
}

}  // namespace
}  // namespace tonewell::core
