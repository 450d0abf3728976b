#pragma once
// The vector instructions this processor offers, for kernels that carry
// wider forms beside their SSE2 one. Every form does the same IEEE
// operations in the same order, so results never depend on the level.
namespace tonewell::core {

enum class SimdLevel {
  sse2 = 0,    // the x86-64 baseline (and every other processor: the plain loops)
  avx2 = 1,    // AVX2
  avx512 = 2,  // AVX-512 F, BW, DQ and VL
};

// The widest level both the processor and the current cap allow.
SimdLevel simd_level() noexcept;

// Caps the level (tests run each form this way); returns the previous cap.
SimdLevel cap_simd_level(SimdLevel cap) noexcept;

// Holds a cap for a scope.
class ScopedSimdCap {
 public:
  explicit ScopedSimdCap(SimdLevel cap) noexcept : previous_(cap_simd_level(cap)) {}
  ~ScopedSimdCap() { cap_simd_level(previous_); }
  ScopedSimdCap(const ScopedSimdCap&) = delete;
  ScopedSimdCap& operator=(const ScopedSimdCap&) = delete;

 private:
  SimdLevel previous_;
};

}  // namespace tonewell::core
