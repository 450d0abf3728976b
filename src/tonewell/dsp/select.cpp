#include "tonewell/dsp/select.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>

#include "tonewell/core/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#include "tonewell/dsp/wide.h"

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

// The band pass over values whose bit patterns, read as signed integers,
// order them as their keys do: those of non-negative values (magnitudes),
// NaN of positive sign last. It counts the values below [lo, hi], packs
// those inside it in order to the front of `packed` (which has room for
// n + 16 values: whole vectors are stored), and keeps the greatest bit
// pattern read unsigned: above that of +inf when a value is negative
// (-0 included) or NaN, and only then.
struct BandCounts {
  std::size_t below;
  std::size_t inside;
  std::uint32_t most;
};

#if defined(TONEWELL_WIDE)
inline std::uint32_t bits_of(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

BandCounts band_pass_plain(const float* x, std::size_t n, std::int32_t lo, std::int32_t hi, float* packed) {
  BandCounts c{0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = bits_of(x[i]);
    const auto s = static_cast<std::int32_t>(u);
    c.most = std::max(c.most, u);
    c.below += s < lo;
    packed[c.inside] = x[i];
    c.inside += s >= lo && s <= hi;
  }
  return c;
}

// Sixteen values at a time: those inside the band (their distance above
// lo, as an unsigned number, at most hi - lo) are compressed into a
// register and stored whole at the write position (compressing straight to
// memory is slow on some processors).
TONEWELL_AVX512 BandCounts band_pass_avx512(
    const float* x, std::size_t n, std::int32_t lo, std::int32_t hi, float* packed) {
  const __m512i vlo = _mm512_set1_epi32(lo);
  const __m512i vwidth =
      _mm512_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo)));
  __m512i vmost = _mm512_setzero_si512();
  std::size_t below = 0;
  std::size_t m = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i u = _mm512_loadu_si512(x + i);
    vmost = _mm512_mask_max_epu32(vmost, 0xFFFF, vmost, u);  // (the merging form spares a warning)
    const __mmask16 lt = _mm512_cmplt_epi32_mask(u, vlo);
    const __mmask16 in = _mm512_cmple_epu32_mask(_mm512_sub_epi32(u, vlo), vwidth);
    below += static_cast<std::size_t>(__builtin_popcount(lt));
    _mm512_storeu_si512(packed + m, _mm512_maskz_compress_epi32(in, u));
    m += static_cast<std::size_t>(__builtin_popcount(in));
  }
  if (i < n) {
    const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512i u = _mm512_maskz_loadu_epi32(tail, x + i);  // zeros past the end
    vmost = _mm512_mask_max_epu32(vmost, 0xFFFF, vmost, u);  // (the merging form spares a warning)
    const __mmask16 lt = _mm512_mask_cmplt_epi32_mask(tail, u, vlo);
    const __mmask16 in = _mm512_mask_cmple_epu32_mask(tail, _mm512_sub_epi32(u, vlo), vwidth);
    below += static_cast<std::size_t>(__builtin_popcount(lt));
    _mm512_storeu_si512(packed + m, _mm512_maskz_compress_epi32(in, u));
    m += static_cast<std::size_t>(__builtin_popcount(in));
  }
  alignas(64) std::uint32_t most[16];
  _mm512_store_si512(most, vmost);
  return {below, m, *std::max_element(most, most + 16)};
}

// For each 8-bit mask, the lanes whose bits are set, in order, one byte each.
constexpr std::array<std::uint64_t, 256> kPackLanes = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t e = 0;
    int slot = 0;
    for (unsigned lane = 0; lane < 8; ++lane)
      if (mask & (1u << lane)) e |= std::uint64_t{lane} << (8 * slot++);
    t[mask] = e;
  }
  return t;
}();

// Eight values at a time: the mask of those inside the band picks their
// lanes from the table, a permutation packs them, the whole vector is stored.
TONEWELL_AVX2 BandCounts band_pass_avx2(const float* x, std::size_t n, std::int32_t lo,
                                                          std::int32_t hi, float* packed) {
  const __m256i vlo = _mm256_set1_epi32(lo);
  const __m256i vhi = _mm256_set1_epi32(hi);
  __m256i vmost = _mm256_setzero_si256();
  __m256i below = _mm256_setzero_si256();
  std::size_t m = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    vmost = _mm256_max_epu32(vmost, u);
    const __m256i lt = _mm256_cmpgt_epi32(vlo, u);
    const __m256i outside = _mm256_or_si256(lt, _mm256_cmpgt_epi32(u, vhi));
    below = _mm256_sub_epi32(below, lt);
    const unsigned in = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackLanes[in])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + m), _mm256_permutevar8x32_epi32(u, lanes));
    m += static_cast<std::size_t>(__builtin_popcount(in));
  }
  alignas(32) std::uint32_t counts[8], most[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(counts), below);
  _mm256_store_si256(reinterpret_cast<__m256i*>(most), vmost);
  BandCounts c = band_pass_plain(x + i, n - i, lo, hi, packed + m);
  for (int j = 0; j < 8; ++j) {
    c.below += counts[j];
    c.most = std::max(c.most, most[j]);
  }
  c.inside += m;
  return c;
}
#endif

// From this many values on, a band from the last selection is tried.
constexpr std::size_t kBandFrom = 256;
// Packed values are narrowed down to about this many before their sort.
constexpr std::size_t kNarrowTo = 16;

using BandPass = BandCounts (*)(const float*, std::size_t, std::int32_t, std::int32_t, float*);

// The band pass of the processor's widest form; none below AVX2 (a plain
// band pass is no faster than the selection without it).
BandPass band_pass_for(core::SimdLevel simd) {
#if defined(TONEWELL_WIDE)
  if (simd == core::SimdLevel::avx512) return band_pass_avx512;
  if (simd == core::SimdLevel::avx2) return band_pass_avx2;
#endif
  (void)simd;
  return nullptr;
}

constexpr std::int64_t kLeastKey = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMostKey = std::numeric_limits<std::int32_t>::max();

// The band of `state`: centred on the last value found, as wide as a few
// times the running mean of its moves.
struct Band {
  std::int32_t lo;
  std::int32_t hi;
};
Band band_of(const SelectionState& state) {
  const std::int64_t half = 3 * state.spread + 16;
  return {static_cast<std::int32_t>(std::max(kLeastKey, state.centre - half)),
          static_cast<std::int32_t>(std::min(kMostKey, state.centre + half))};
}

// The next band when rank k fell outside the last: four times as wide,
// beyond the side the rank lies on.
Band band_beyond(Band b, bool below) {
  const std::int64_t width = 4 * (std::int64_t{b.hi} - b.lo + 1);
  if (below) return {static_cast<std::int32_t>(std::max(kLeastKey, b.lo - width)), b.lo - 1};
  return {b.hi + 1, static_cast<std::int32_t>(std::min(kMostKey, b.hi + width))};
}

// The rank pair of x, by the band of `state` when the processor has a
// vector band pass and the values are non-negative and free of NaN (the
// first pass finds out); as select_fitted otherwise. A pass that misses the
// rank is followed by one over the wider band beyond it, then by the
// selection without a band. Once the rank is among the packed values, these
// are narrowed in turn: the keys near the rank's place are guessed as if
// evenly spread over the band (which they nearly are, so near the middle),
// and passed again with a band around the guess (a few times the spread of
// the guess's rank wide), until a handful is left.
bool select_banded(std::span<const float> x, std::size_t k, SelectionState& state, bool stop_at_nan,
                   RankPair& out) {
  const std::size_t n = x.size();
  const BandPass pass = n >= kBandFrom && state.spread >= 0 ? band_pass_for(core::simd_level()) : nullptr;
  bool banded = false;
  bool inside = false;
  if (pass != nullptr) {
    if (state.packed.size() < 2 * (n + 16)) state.packed.resize(2 * (n + 16));
    float* set = state.packed.data();
    float* other = set + n + 16;
    Band band = band_of(state);
    BandCounts c = pass(x.data(), n, band.lo, band.hi, set);
    banded = c.most <= static_cast<std::uint32_t>(kPlusInfKey);
    if (banded) {
      inside = c.below <= k && k < c.below + c.inside;
      if (!inside) {
        band = band_beyond(band, k < c.below);
        c = pass(x.data(), n, band.lo, band.hi, set);
        inside = c.below <= k && k < c.below + c.inside;
      }
    }
    if (inside) {
      std::size_t r = k - c.below;
      std::size_t m = c.inside;
      while (m > kNarrowTo) {
        const double width = static_cast<double>(std::int64_t{band.hi} - band.lo) + 1.0;
        const double per_value = width / static_cast<double>(m);
        const double guess = static_cast<double>(band.lo) + per_value * (static_cast<double>(r) + 0.5);
        const double reach = per_value * (std::sqrt(static_cast<double>(m)) + 2.0);
        const Band sub{static_cast<std::int32_t>(std::max<double>(band.lo, std::floor(guess - reach))),
                       static_cast<std::int32_t>(std::min<double>(band.hi, std::ceil(guess + reach)))};
        if (sub.lo == band.lo && sub.hi == band.hi) break;
        const BandCounts d = pass(set, m, sub.lo, sub.hi, other);
        if (!(d.below <= r && r < d.below + d.inside)) break;
        r -= d.below;
        m = d.inside;
        std::swap(set, other);
        band = sub;
      }
      select_fitted({set, m}, r, state.scratch, false, out);
      if (k + 1 >= n) {
        out.after_k = out.at_k;
      } else if (r + 1 == m) {
        // Rank k + 1 is the least key above the band.
        out.after_k = signed_key_float(min_key_in(x.data(), n, band.hi + 1, static_cast<std::int32_t>(kMostKey)));
      }
    }
  }
  if (!inside && !select_fitted(x, k, state.scratch, stop_at_nan, out)) return false;
  const std::int32_t found = signed_key(out.at_k);
  const std::int64_t move = std::abs(std::int64_t{found} - state.centre);
  if (state.spread < 0) state.spread = 0;
  else if (!banded) state.spread = -1;  // sets the band does not serve: every other one is tried
  else if (inside) state.spread = (3 * state.spread + move) / 4;
  else state.spread = std::min(std::max(2 * state.spread, move), std::int64_t{1} << 32);  // wider spans no key
  state.centre = found;
  return true;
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

RankPair select_rank_pair(std::span<const float> x, std::size_t k, SelectionState& state) {
  if (x.size() > 0xFFFFFFFFu) return select_large(x, k, state.scratch);
  RankPair p;
  select_banded(x, k, state, false, p);
  return p;
}

bool select_rank_pair_if_no_nan(std::span<const float> x, std::size_t k, SelectionState& state, RankPair& out) {
  if (x.size() > 0xFFFFFFFFu) return select_rank_pair_if_no_nan(x, k, state.scratch, out);
  return select_banded(x, k, state, true, out);
}

}  // namespace tonewell::dsp
