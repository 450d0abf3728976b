/*
 * Reports the vector level that kernels may use: the smaller of what the processor offers and a
 * process-wide cap.
 */
#include "tonewell/core/cpu.h"

namespace tonewell::core {

namespace {

SimdLevel detect() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return SimdLevel::avx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
  return SimdLevel::sse2;
}

SimdLevel& cap() noexcept {
  static SimdLevel c = SimdLevel::avx512;
  return c;
}

}  // namespace

SimdLevel simd_level() noexcept {
  // The probe runs on the first call and its result is kept; the cap is read on each call, so a
  // new cap takes effect at once.
  static const SimdLevel machine = detect();
  return machine < cap() ? machine : cap();
}

SimdLevel cap_simd_level(SimdLevel c) noexcept {
  const SimdLevel previous = cap();
  cap() = c;
  return previous;
}

}  // namespace tonewell::core
