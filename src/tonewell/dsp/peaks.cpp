#include "tonewell/dsp/peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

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

// The first index in [i, end) whose magnitude is at least t (NaN is not),
// or end. Few magnitudes reach the height: blocks of sixteen are passed
// over at a time.
std::size_t first_at_or_above(const float* mag, std::size_t i, std::size_t end, float t) {
#if defined(__SSE2__)
  const __m128 vt = _mm_set1_ps(t);
  for (; i + 16 <= end; i += 16) {
    const __m128 a = _mm_cmpge_ps(_mm_loadu_ps(mag + i), vt);
    const __m128 b = _mm_cmpge_ps(_mm_loadu_ps(mag + i + 4), vt);
    const __m128 c = _mm_cmpge_ps(_mm_loadu_ps(mag + i + 8), vt);
    const __m128 d = _mm_cmpge_ps(_mm_loadu_ps(mag + i + 12), vt);
    if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), _mm_or_ps(c, d))) != 0) break;
  }
#endif
  for (; i < end; ++i)
    if (mag[i] >= t) return i;
  return end;
}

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

  std::size_t i = 1;
  while (i + 1 < n) {
    i = first_at_or_above(mag.data(), i, n - 1, threshold);
    if (i + 1 >= n) break;
    const float v = level(i);
    std::size_t l = i, r = i;
    while (l > 0 && level(l - 1) == v) --l;
    while (r + 1 < n && level(r + 1) == v) ++r;
    i = r + 1;
    if (l == 0 || r + 1 >= n || !(level(l - 1) < v) || !(level(r + 1) < v)) continue;
    const std::size_t peak = (l + r) / 2;
    const double h = static_cast<double>(v);
    bool left = false;
    for (std::size_t j = peak + 1; j-- > 0;) {
      const double s = static_cast<double>(level(j));
      if (!(s <= h)) break;
      if (h - s >= prominence) {
        left = true;
        break;
      }
    }
    if (!left) continue;
    for (std::size_t j = peak; j < n; ++j) {
      const double s = static_cast<double>(level(j));
      if (!(s <= h)) break;
      if (h - s >= prominence) {
        out.push_back(static_cast<std::uint32_t>(peak));
        break;
      }
    }
  }
}

}  // namespace tonewell::dsp
