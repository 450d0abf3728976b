#include "tonewell/dsp/select.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tonewell::dsp {
namespace {

// Sets this small are finished by a sort of their keys.
constexpr std::size_t kSortBelow = 48;

RankPair select_large(std::span<const float> x, std::size_t k, std::vector<float>& scratch) {
  // Beyond what 32-bit counts hold: a plain partition.
  scratch.assign(x.begin(), x.end());
  const auto kth = scratch.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(scratch.begin(), kth, scratch.end());
  const float at = *kth;
  const float after = k + 1 < x.size() ? *std::min_element(kth + 1, scratch.end()) : at;
  return {at, after};
}

// Selection with digits fitted to the values: a pass finds the smallest
// and the largest key (NaN keys lie beyond those of the infinities, so the
// same pass notices NaN), the span between them is cut into at most 512
// buckets, a counting pass finds the bucket holding the rank, and only the
// keys of that bucket are gathered for the next round. Magnitudes and levels
// crowd into a few buckets of digits fixed in the bit pattern; digits fitted
// to the span spread them, so that a round or two leaves a handful of keys
// to sort. The comparisons run on signed keys (the key with its top bit
// flipped), four at a time with SSE2.
constexpr int kMaxFittedBits = 9;
constexpr std::size_t kFittedBuckets = std::size_t{1} << kMaxFittedBits;
// From this many values on, the first round takes its span from a sample of
// kSpanSample values.
constexpr std::size_t kSampledSpanFrom = 1024;
constexpr std::size_t kSpanSample = 64;

inline std::int32_t signed_key(float v) {
  std::int32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u ^ ((u >> 31) & 0x7FFFFFFF);
}
inline float signed_key_float(std::int32_t k) {
  const std::int32_t u = k ^ ((k >> 31) & 0x7FFFFFFF);
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}
constexpr std::int32_t kPlusInfKey = 0x7F800000;    // signed_key(+inf)
constexpr std::int32_t kMinusInfKey = -0x7F800001;  // signed_key(-inf)

struct KeyRange {
  std::int32_t lo;
  std::int32_t hi;
};

KeyRange key_range(const float* x, std::size_t n) {
  std::int32_t lo = std::numeric_limits<std::int32_t>::max();
  std::int32_t hi = std::numeric_limits<std::int32_t>::min();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 8) {
    const __m128i low31 = _mm_set1_epi32(0x7FFFFFFF);
    __m128i vlo = _mm_set1_epi32(lo);
    __m128i vhi = _mm_set1_epi32(hi);
    for (; i + 4 <= n; i += 4) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i k = _mm_xor_si128(u, _mm_and_si128(_mm_srai_epi32(u, 31), low31));
      const __m128i less = _mm_cmplt_epi32(k, vlo);
      vlo = _mm_or_si128(_mm_and_si128(less, k), _mm_andnot_si128(less, vlo));
      const __m128i more = _mm_cmpgt_epi32(k, vhi);
      vhi = _mm_or_si128(_mm_and_si128(more, k), _mm_andnot_si128(more, vhi));
    }
    alignas(16) std::int32_t l[4], h[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), vlo);
    _mm_store_si128(reinterpret_cast<__m128i*>(h), vhi);
    for (int j = 0; j < 4; ++j) {
      lo = std::min(lo, l[j]);
      hi = std::max(hi, h[j]);
    }
  }
#endif
  for (; i < n; ++i) {
    const std::int32_t k = signed_key(x[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  return {lo, hi};
}

// Gathers the values of x whose keys lie in [lo, hi] to the front of out
// (which may be x itself: the write position never passes the read
// position); returns their count. Few values qualify, so blocks of four
// without one are passed over.
std::size_t gather_range(const float* x, std::size_t n, std::int32_t lo, std::int32_t hi, float* out) {
  std::size_t m = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low31 = _mm_set1_epi32(0x7FFFFFFF);
  const __m128i vlo = _mm_set1_epi32(lo);
  const __m128i vhi = _mm_set1_epi32(hi);
  for (; i + 4 <= n; i += 4) {
    const __m128 f = _mm_loadu_ps(x + i);
    const __m128i u = _mm_castps_si128(f);
    const __m128i k = _mm_xor_si128(u, _mm_and_si128(_mm_srai_epi32(u, 31), low31));
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi32(k, vlo), _mm_cmpgt_epi32(k, vhi));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(outside));
    if (mask != 0xF) {
      alignas(16) float t[4];
      _mm_store_ps(t, f);
      for (int j = 0; j < 4; ++j) {
        out[m] = t[j];
        m += ((mask >> j) & 1) ^ 1;
      }
    }
  }
#endif
  for (; i < n; ++i) {
    const float v = x[i];
    const std::int32_t k = signed_key(v);
    out[m] = v;
    m += k >= lo && k <= hi;
  }
  return m;
}

// The smallest key of x within [lo, hi] (there is one).
std::int32_t min_key_in(const float* x, std::size_t n, std::int32_t lo, std::int32_t hi) {
  std::int32_t best = hi;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t k = signed_key(x[i]);
    best = k >= lo && k < best ? k : best;
  }
  return best;
}

// The values of ranks k and k + 1 (k + 1 only when below n) in key order;
// false when x holds NaN and `stop_at_nan` is set.
bool select_fitted(std::span<const float> x, std::size_t k, std::vector<float>& scratch, bool stop_at_nan,
                   RankPair& out) {
  const std::size_t n = x.size();
  const bool want_next = k + 1 < n;
  const float* set = x.data();
  std::size_t size = n;
  std::size_t r = k;
  bool next_known = !want_next;
  std::int32_t next_key = 0;
  if (scratch.size() < n) scratch.resize(n);
  // Four interleaved tables, summed into the first: neighbouring values
  // (which often share a bucket) do not wait on each other's counts.
  std::array<std::array<std::uint32_t, kFittedBuckets>, 4> t;
  std::uint32_t* const h = t[0].data();
  if (stop_at_nan && n <= kSortBelow) {
    // Too few for a round: NaN is looked for before the sort.
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(set[i])) return false;
  }
  for (bool first = true;; first = false) {
    if (size <= kSortBelow) {
      std::array<std::int32_t, kSortBelow> keys{};
      for (std::size_t i = 0; i < size; ++i) keys[i] = signed_key(set[i]);
      std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
      const std::int32_t at = keys[r];
      if (!next_known) next_key = keys[r + 1];
      out = {signed_key_float(at), want_next ? signed_key_float(next_key) : signed_key_float(at)};
      return true;
    }
    // The span of the keys: on the first round over many values, that of a
    // regular sample (keys outside it are counted in the end buckets, and
    // NaN is looked for while the buckets are worked out), saving a pass;
    // otherwise the exact one.
    KeyRange span{0, 0};
    bool sampled = false;
    if (first && size >= kSampledSpanFrom) {
      std::int32_t slo = std::numeric_limits<std::int32_t>::max();
      std::int32_t shi = std::numeric_limits<std::int32_t>::min();
      for (std::size_t j = 0; j < kSpanSample; ++j) {
        const std::int32_t key = signed_key(set[(2 * j + 1) * size / (2 * kSpanSample)]);
        slo = std::min(slo, key);
        shi = std::max(shi, key);
      }
      // NaN in the sample, or a sample of equal keys: the exact span.
      sampled = slo < shi && slo >= kMinusInfKey && shi <= kPlusInfKey;
      if (sampled) span = {slo, shi};
    }
    if (!sampled) {
      span = key_range(set, size);
      if (first && (span.hi > kPlusInfKey || span.lo < kMinusInfKey)) {
        if (stop_at_nan) return false;
      }
      if (span.lo == span.hi) {
        // All keys equal: rank k + 1, when not settled, is the same key.
        out = {signed_key_float(span.lo), want_next ? signed_key_float(next_known ? next_key : span.lo)
                                                    : signed_key_float(span.lo)};
        return true;
      }
    }
    // Buckets: about as many as values, at most kFittedBuckets; a span
    // needing more bits than that is cut by a shift.
    const std::uint32_t width = static_cast<std::uint32_t>(span.hi) - static_cast<std::uint32_t>(span.lo);
    const int want_bits = std::clamp(static_cast<int>(std::bit_width(size)) - 1, 4, kMaxFittedBits);
    const int shift = std::max(0, static_cast<int>(std::bit_width(width)) - want_bits);
    const std::size_t buckets = (std::size_t{width} >> shift) + 1;
    const std::uint32_t last = static_cast<std::uint32_t>(buckets - 1);
    for (auto& table : t) std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(buckets), 0u);
    const std::uint32_t base = static_cast<std::uint32_t>(span.lo);
    bool nan = false;
    auto bucket_of = [&](float v) {
      const std::int32_t key = signed_key(v);
      nan |= key > kPlusInfKey || key < kMinusInfKey;
      if (key < span.lo) return 0u;
      if (key > span.hi) return last;
      return (static_cast<std::uint32_t>(key) - base) >> shift;
    };
    // The buckets of a run of values are worked out four at a time, then
    // counted.
    std::array<std::uint32_t, 256> idx;
#if defined(__SSE2__)
    __m128i vnan = _mm_setzero_si128();
#endif
    for (std::size_t i0 = 0; i0 < size; i0 += idx.size()) {
      const std::size_t len = std::min(idx.size(), size - i0);
      const float* run = set + i0;
      std::size_t i = 0;
#if defined(__SSE2__)
      const __m128i low31 = _mm_set1_epi32(0x7FFFFFFF);
      const __m128i vbase = _mm_set1_epi32(static_cast<std::int32_t>(base));
      const __m128i vshift = _mm_cvtsi32_si128(shift);
      if (sampled) {
        const __m128i vlo = _mm_set1_epi32(span.lo);
        const __m128i vhi = _mm_set1_epi32(span.hi);
        const __m128i vlast = _mm_set1_epi32(static_cast<std::int32_t>(last));
        const __m128i pinf = _mm_set1_epi32(kPlusInfKey);
        const __m128i ninf = _mm_set1_epi32(kMinusInfKey);
        for (; i + 4 <= len; i += 4) {
          const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + i));
          const __m128i k = _mm_xor_si128(u, _mm_and_si128(_mm_srai_epi32(u, 31), low31));
          vnan = _mm_or_si128(vnan, _mm_or_si128(_mm_cmpgt_epi32(k, pinf), _mm_cmplt_epi32(k, ninf)));
          const __m128i above = _mm_cmpgt_epi32(k, vhi);
          const __m128i outside = _mm_or_si128(_mm_cmplt_epi32(k, vlo), above);
          const __m128i inside = _mm_srl_epi32(_mm_sub_epi32(k, vbase), vshift);
          const __m128i b = _mm_or_si128(_mm_andnot_si128(outside, inside), _mm_and_si128(above, vlast));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(idx.data() + i), b);
        }
      } else {
        for (; i + 4 <= len; i += 4) {
          const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + i));
          const __m128i k = _mm_xor_si128(u, _mm_and_si128(_mm_srai_epi32(u, 31), low31));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(idx.data() + i),
                           _mm_srl_epi32(_mm_sub_epi32(k, vbase), vshift));
        }
      }
#endif
      for (; i < len; ++i) idx[i] = bucket_of(run[i]);
      i = 0;
      for (; i + 4 <= len; i += 4) {
        ++t[0][idx[i]];
        ++t[1][idx[i + 1]];
        ++t[2][idx[i + 2]];
        ++t[3][idx[i + 3]];
      }
      for (; i < len; ++i) ++h[idx[i]];
    }
#if defined(__SSE2__)
    nan |= _mm_movemask_epi8(vnan) != 0;
#endif
    if (sampled && nan && stop_at_nan) return false;
    for (std::size_t j = 0; j < buckets; ++j) h[j] += t[1][j] + t[2][j] + t[3][j];
    std::size_t below = 0;
    std::size_t b = 0;
    while (below + h[b] <= r) below += h[b++];
    const std::size_t in_bucket = h[b];
    const std::size_t rank = r - below;
    auto key_at = [&](std::size_t bucket) {
      return static_cast<std::int32_t>(base + (static_cast<std::uint32_t>(bucket) << shift));
    };
    // The end buckets reach to the ends of the keys (a sampled span leaves
    // keys beyond it there).
    constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
    const std::int32_t lo = b == 0 ? kLeast : key_at(b);
    const std::int32_t hi = b + 1 < buckets ? key_at(b + 1) - 1 : kMost;
    if (!next_known && rank + 1 == in_bucket) {
      // Rank k + 1 is the smallest key of the next non-empty bucket.
      std::size_t nb = b + 1;
      while (h[nb] == 0) ++nb;
      const std::int32_t nlo = key_at(nb);
      const std::int32_t nhi = nb + 1 < buckets ? key_at(nb + 1) - 1 : kMost;
      next_key = min_key_in(set, size, nlo, nhi);
      next_known = true;
    }
    const std::size_t gathered = gather_range(set, size, lo, hi, scratch.data());
    set = scratch.data();
    size = gathered;
    r = rank;
  }
}

}  // namespace

RankPair select_rank_pair(std::span<const float> x, std::size_t k, std::vector<float>& scratch) {
  if (x.size() > 0xFFFFFFFFu) return select_large(x, k, scratch);
  RankPair p;
  select_fitted(x, k, scratch, false, p);
  return p;
}

bool select_rank_pair_if_no_nan(std::span<const float> x, std::size_t k, std::vector<float>& scratch,
                                RankPair& out) {
  if (x.size() > 0xFFFFFFFFu) {
    for (const float v : x)
      if (std::isnan(v)) return false;
    out = select_large(x, k, scratch);
    return true;
  }
  return select_fitted(x, k, scratch, true, out);
}

}  // namespace tonewell::dsp
