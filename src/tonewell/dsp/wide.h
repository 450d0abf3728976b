#pragma once
// Common ground of the wide vector forms: the x86 intrinsics and the target
// attributes of the AVX2 and AVX-512 forms, which core::simd_level() chooses
// among at run time. TONEWELL_WIDE is defined where the forms exist.
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 takes the intrinsics' deliberately undefined registers for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define TONEWELL_WIDE 1
#define TONEWELL_AVX2 __attribute__((target("avx2")))
#define TONEWELL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#endif
