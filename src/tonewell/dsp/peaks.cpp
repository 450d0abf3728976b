#include "tonewell/dsp/peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include "tonewell/dsp/wide.h"

#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::dsp {
namespace {

// Local maxima with plateaus: a run of equal samples whose neighbours on both
// sides are strictly lower; its middle, rounded down, is the peak.
std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> peaks;
  if (x.size() < 3) return peaks;
  const std::size_t i_max = x.size() - 1;
  std::size_t i = 1;
  while (i < i_max) {
    if (x[i - 1] < x[i]) {
      std::size_t ahead = i + 1;
      while (ahead < i_max && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        const std::size_t left = i;
        const std::size_t right = ahead - 1;
        peaks.push_back((left + right) / 2);
        i = ahead;
      }
    }
    ++i;
  }
  return peaks;
}

struct Prominence {
  double prominence;
  std::size_t left_base;
  std::size_t right_base;
};

// The walk outwards on each side until a strictly higher sample or the end,
// keeping the lowest value met (its first occurrence from the peak).
Prominence prominence_of(std::span<const double> x, std::size_t peak) {
  const double h = x[peak];
  std::size_t left_base = peak;
  double left_min = h;
  for (std::size_t i = peak + 1; i-- > 0;) {
    if (!(x[i] <= h)) break;
    if (x[i] < left_min) {
      left_min = x[i];
      left_base = i;
    }
  }
  std::size_t right_base = peak;
  double right_min = h;
  for (std::size_t i = peak; i < x.size(); ++i) {
    if (!(x[i] <= h)) break;
    if (x[i] < right_min) {
      right_min = x[i];
      right_base = i;
    }
  }
  const double base = right_min > left_min ? right_min : left_min;
  return {h - base, left_base, right_base};
}

// Most comparisons of levels are settled by the magnitudes: between
// kFastFloor and kFastCeiling a level lies within 1e-3 dB of 20 log10 m (a
// few times the error of the logarithm and the two roundings, about 2e-4
// dB), so magnitudes more than kCloseRatio apart have levels in their order,
// never equal, and a magnitude ratio clear of the prominence by
// kProminenceSlack dB either way settles the prominence test. Closer calls,
// and magnitudes outside the span (zeros, NaN, infinities, where the added
// 1e-20 counts), take the levels themselves. Equal magnitudes have equal
// levels, and a magnitude no greater than another has a level no greater
// (levels grow with the magnitude).
constexpr double kFastFloor = 1e-10;
constexpr double kFastCeiling = 1e30;
constexpr double kCloseRatio = 1.002;  // 0.017 dB
constexpr double kProminenceSlack = 0.01;

// The first index in [i, end) whose magnitude is at least t (NaN is not)
// and that is worth a look, or end; 1 <= i and end < n. Few magnitudes
// reach the height: blocks of sixteen are passed over at a time, and in a
// block with some, those with a neighbour of greater magnitude are passed
// over too: such a sample's neighbour has a higher level, so the run of
// equal levels holding the sample is no peak, or the same level, so the
// run is looked at from the sample of greatest magnitude in it (which has
// no greater neighbour), where the search finds the whole run.
std::size_t next_candidate(const float* mag, std::size_t i, std::size_t end, float t) {
#if defined(__SSE2__)
  const __m128 vt = _mm_set1_ps(t);
  for (; i + 16 <= end; i += 16) {
    const __m128 a = _mm_loadu_ps(mag + i), b = _mm_loadu_ps(mag + i + 4);
    const __m128 c = _mm_loadu_ps(mag + i + 8), d = _mm_loadu_ps(mag + i + 12);
    const __m128 any = _mm_or_ps(_mm_or_ps(_mm_cmpge_ps(a, vt), _mm_cmpge_ps(b, vt)),
                                 _mm_or_ps(_mm_cmpge_ps(c, vt), _mm_cmpge_ps(d, vt)));
    if (_mm_movemask_ps(any) == 0) continue;
    unsigned hits = 0;
    for (int g = 0; g < 4; ++g) {
      const float* p = mag + i + 4 * g;
      const __m128 v = _mm_loadu_ps(p);
      const __m128 higher = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(p - 1), v), _mm_cmpgt_ps(_mm_loadu_ps(p + 1), v));
      hits |= static_cast<unsigned>(_mm_movemask_ps(_mm_andnot_ps(higher, _mm_cmpge_ps(v, vt)))) << (4 * g);
    }
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i < end; ++i)
    if (mag[i] >= t) return i;
  return end;
}

#if defined(TONEWELL_WIDE)
// Of the sixteen samples from `at` that reach t (`above`), those without a
// neighbour of greater magnitude.
TONEWELL_AVX512 __attribute__((always_inline)) inline unsigned kept_avx512(
    const float* mag, std::size_t at, __mmask16 above) {
  const __m512 v = _mm512_loadu_ps(mag + at);
  const __mmask16 higher = static_cast<__mmask16>(_mm512_cmp_ps_mask(_mm512_loadu_ps(mag + at - 1), v, _CMP_GT_OQ) |
                                                  _mm512_cmp_ps_mask(_mm512_loadu_ps(mag + at + 1), v, _CMP_GT_OQ));
  return static_cast<unsigned>(above & ~higher) & 0xFFFFu;
}

// next_candidate with AVX-512, 32 samples a step while none reaches t.
TONEWELL_AVX512 std::size_t next_candidate_avx512(
    const float* mag, std::size_t i, std::size_t end, float t) {
  const __m512 vt = _mm512_set1_ps(t);
  for (; i + 32 <= end; i += 32) {
    const __mmask16 a = _mm512_cmp_ps_mask(_mm512_loadu_ps(mag + i), vt, _CMP_GE_OQ);
    const __mmask16 b = _mm512_cmp_ps_mask(_mm512_loadu_ps(mag + i + 16), vt, _CMP_GE_OQ);
    if ((a | b) == 0) continue;
    const unsigned hits = kept_avx512(mag, i, a) | kept_avx512(mag, i + 16, b) << 16;
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
  for (; i + 16 <= end; i += 16) {
    const __mmask16 a = _mm512_cmp_ps_mask(_mm512_loadu_ps(mag + i), vt, _CMP_GE_OQ);
    if (a == 0) continue;
    const unsigned hits = kept_avx512(mag, i, a);
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
  for (; i < end; ++i)
    if (mag[i] >= t) return i;
  return end;
}
#endif

}  // namespace

std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks) {
  std::vector<double> out;
  out.reserve(peaks.size());
  for (std::size_t p : peaks) {
    if (p >= x.size()) throw ValueError("peak " + std::to_string(p) + " is not a valid index for `x`");
    out.push_back(prominence_of(x, p).prominence);
  }
  return out;
}

Peaks find_peaks(std::span<const double> x, std::optional<double> height, std::optional<double> prominence) {
  Peaks r;
  std::vector<std::size_t> peaks = local_maxima(x);
  if (height) {
    std::vector<std::size_t> kept;
    for (std::size_t p : peaks) {
      if (*height <= x[p]) {
        kept.push_back(p);
        r.peak_heights.push_back(x[p]);
      }
    }
    peaks.swap(kept);
  }
  if (prominence) {
    std::vector<std::size_t> kept;
    std::vector<double> heights;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const Prominence pr = prominence_of(x, peaks[i]);
      if (*prominence <= pr.prominence) {
        kept.push_back(peaks[i]);
        r.prominences.push_back(pr.prominence);
        r.left_bases.push_back(pr.left_base);
        r.right_bases.push_back(pr.right_base);
        if (height) heights.push_back(r.peak_heights[i]);
      }
    }
    peaks.swap(kept);
    if (height) r.peak_heights.swap(heights);
  }
  r.indices = std::move(peaks);
  return r;
}

void find_peaks_of_magnitude_db(std::span<const float> mag, double height, double prominence,
                                std::vector<std::uint32_t>& out, LevelCache& cache) {
  out.clear();
  const std::size_t n = mag.size();
  if (n < 3) return;
  if (cache.stamp.size() < n) {
    cache.stamp.assign(n, 0);
    cache.level.assign(n, 0.0f);
    cache.generation = 0;
  }
  if (++cache.generation == 0) {
    std::fill(cache.stamp.begin(), cache.stamp.end(), 0);
    cache.generation = 1;
  }
  const std::uint32_t gen = cache.generation;
  auto level = [&](std::size_t k) {
    if (cache.stamp[k] != gen) {
      cache.stamp[k] = gen;
      cache.level[k] = magnitude_db(mag[k]);
    }
    return cache.level[k];
  };
  // The smallest magnitude whose level reaches `height` (levels grow with
  // the magnitude): only magnitudes at or above it can be peaks.
  auto reaches = [&](std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return height <= static_cast<double>(magnitude_db(v));
  };
  constexpr std::uint32_t kInfBits = 0x7F800000u;
  if (!reaches(kInfBits)) return;
  std::uint32_t lo = 0, hi = kInfBits;  // reaches(hi) holds, reaches(lo) does not
  if (reaches(0)) {
    hi = 0;
  } else {
    // The boundary is near the magnitude whose level is `height`: the bit
    // patterns are searched outwards from there in doubling steps until
    // they enclose it, then halved as before.
    const double guess = std::pow(10.0, height / 20.0) - 1e-20;
    std::uint32_t g = kInfBits;
    if (guess < static_cast<double>(std::numeric_limits<float>::max())) {
      const float gf = static_cast<float>(std::max(guess, 0.0));
      std::memcpy(&g, &gf, sizeof g);
    }
    g = std::clamp<std::uint32_t>(g, 1, kInfBits);
    if (reaches(g)) {
      hi = g;
      for (std::uint32_t step = 1;; step *= 2) {
        const std::uint32_t c = hi > step ? hi - step : 0;
        if (c == 0) break;  // reaches(0) does not hold
        if (!reaches(c)) {
          lo = c;
          break;
        }
        hi = c;
      }
    } else {
      lo = g;
      for (std::uint32_t step = 1;; step *= 2) {
        const std::uint32_t c = kInfBits - lo > step ? lo + step : kInfBits;
        if (c == kInfBits) break;  // reaches(inf) holds
        if (reaches(c)) {
          hi = c;
          break;
        }
        lo = c;
      }
    }
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      (reaches(mid) ? hi : lo) = mid;
    }
  }
  float threshold;
  std::memcpy(&threshold, &hi, sizeof threshold);

  const bool prominence_by_ratio = std::isfinite(prominence) && prominence > 2 * kProminenceSlack;
  if (!(cache.prominence == prominence)) {
    cache.prominence = prominence;
    cache.clear_above = std::pow(10.0, (prominence + kProminenceSlack) / 20.0);
    cache.clear_below = std::pow(10.0, (prominence - kProminenceSlack) / 20.0);
  }
  const double clear_above = cache.clear_above;
  const double below_clear = 1.0 / cache.clear_below;
  const double above_clear = 1.0 / cache.clear_above;
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const float* const m = mag.data();
  auto in_span = [](double v) { return v >= kFastFloor && v <= kFastCeiling; };
  // The order of the levels of samples a and b: -1, 0 or 1, or 2 when one
  // is NaN.
  auto order = [&](std::size_t a, std::size_t b) __attribute__((always_inline)) {
    const double fa = m[a], fb = m[b];
    if (fa == fb) return 0;
    if (in_span(fa) && in_span(fb)) {
      if (fa > fb * kCloseRatio) return 1;
      if (fb > fa * kCloseRatio) return -1;
    }
    const float la = level(a), lb = level(b);
    return la < lb ? -1 : la > lb ? 1 : la == lb ? 0 : 2;
  };
  // One step of a prominence walk from `peak` at sample j, on the levels: 1
  // when the level there is at least `prominence` below the peak's (the
  // side is decided), -1 when it is above it or NaN (the walk ends
  // undecided), 0 to go on.
  auto exact_step = [&](std::size_t peak, std::size_t j) {
    const double h = static_cast<double>(level(peak));
    const double s = static_cast<double>(level(j));
    if (!(s <= h)) return -1;
    return h - s >= prominence ? 1 : 0;
  };

  auto next = next_candidate;
#if defined(TONEWELL_WIDE)
  if (core::simd_level() == core::SimdLevel::avx512) next = next_candidate_avx512;
#endif
  std::size_t i = 1;
  while (i + 1 < n) {
    i = next(m, i, n - 1, threshold);
    if (i + 1 >= n) break;
    std::size_t l = i, r = i;
    while (l > 0 && order(l - 1, i) == 0) --l;
    while (r + 1 < n && order(r + 1, i) == 0) ++r;
    i = r + 1;
    if (l == 0 || r + 1 >= n || order(l - 1, l) != -1 || order(r + 1, r) != -1) continue;
    const std::size_t peak = (l + r) / 2;
    // The walks by magnitude: a sample in [go_on_from, fp] is no higher than
    // the peak and clearly less than `prominence` below it; one above
    // `above` is clearly higher, one at or below `deep` clearly deep enough.
    // Others take exact_step. (NaN bounds send every sample there.)
    const float fp = m[peak];
    const bool fast = prominence_by_ratio && fp >= kFastFloor * clear_above && fp <= kFastCeiling / kCloseRatio;
    const float go_on_from = fast ? static_cast<float>(fp * below_clear) : kNan;
    const float deep = fast ? static_cast<float>(fp * above_clear) : kNan;
    const float above = fast ? static_cast<float>(fp * kCloseRatio) : kNan;
    auto step = [&](std::size_t j) __attribute__((always_inline)) {
      const float f = m[j];
      if (f >= go_on_from && f <= fp) return 0;
      if (f > above) return -1;
      if (f <= deep && f >= static_cast<float>(kFastFloor)) return 1;
      return exact_step(peak, j);
    };
    int left = 0;
    for (std::size_t j = peak + 1; left == 0 && j-- > 0;) left = step(j);
    if (left != 1) continue;
    int right = 0;
    for (std::size_t j = peak; right == 0 && j < n; ++j) right = step(j);
    if (right == 1) out.push_back(static_cast<std::uint32_t>(peak));
  }
}

}  // namespace tonewell::dsp
