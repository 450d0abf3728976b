#include "tonewell/core/cpu.h"

#include <gtest/gtest.h>

namespace tonewell::core {
namespace {

TEST(SimdLevel, CapNarrowsAndScopeRestores) {
  const SimdLevel machine = simd_level();
  {
    ScopedSimdCap cap(SimdLevel::sse2);
    EXPECT_EQ(simd_level(), SimdLevel::sse2);
    {
      ScopedSimdCap wider(SimdLevel::avx512);
      EXPECT_EQ(simd_level(), machine);  // a cap never adds what the processor lacks
    }
    EXPECT_EQ(simd_level(), SimdLevel::sse2);
  }
  EXPECT_EQ(simd_level(), machine);
}

}  // namespace
}  // namespace tonewell::core
