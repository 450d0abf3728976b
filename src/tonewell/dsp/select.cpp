#include "tonewell/dsp/select.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tonewell::dsp {
namespace {

// The three digits of a key, most significant first.
constexpr int kShift[3] = {21, 10, 0};
constexpr std::uint32_t kMask[3] = {0x7FFu, 0x7FFu, 0x3FFu};
constexpr std::size_t kBuckets = 2048;
// Buckets this small are finished by a sort of their keys.
constexpr std::size_t kSortBelow = 48;

inline std::uint32_t digit(std::uint32_t key, int level) { return (key >> kShift[level]) & kMask[level]; }

// The rank `r` within the counts `h`: its bucket and its rank inside it.
struct Found {
  std::uint32_t bucket;
  std::size_t rank;
};
Found find_bucket(const std::uint32_t* h, std::size_t r) {
  std::size_t below = 0;
  std::uint32_t b = 0;
  while (below + h[b] <= r) below += h[b++];
  return {b, r - below};
}

// The first non-empty bucket after `b`, or kBuckets.
std::uint32_t next_bucket(const std::uint32_t* h, std::uint32_t b) {
  for (++b; b < kBuckets; ++b)
    if (h[b] != 0) return b;
  return kBuckets;
}

// The counts of the first digit of the keys of x, two interleaved tables
// summed at the end so that runs of equal digits do not wait on each other.
void count_first_digits(const float* x, std::size_t n, std::uint32_t* h) {
  std::array<std::uint32_t, kBuckets> h2;
  std::fill(h, h + kBuckets, 0u);
  h2.fill(0u);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    ++h[float_key(x[i]) >> kShift[0]];
    ++h2[float_key(x[i + 1]) >> kShift[0]];
  }
  if (i < n) ++h[float_key(x[i]) >> kShift[0]];
  for (std::size_t b = 0; b < kBuckets; ++b) h[b] += h2[b];
}

// NaN keys lie beyond the infinities: below the key of -inf (negative NaN)
// or above that of +inf. Only the outermost first-digit buckets can hold
// them, so a scan is made only when those buckets are not empty.
bool has_nan(const float* x, std::size_t n, const std::uint32_t* h) {
  const std::uint32_t lo = float_key(-std::numeric_limits<float>::infinity()) >> kShift[0];
  const std::uint32_t hi = float_key(std::numeric_limits<float>::infinity()) >> kShift[0];
  bool edge = false;
  for (std::uint32_t b = 0; b <= lo; ++b) edge |= h[b] != 0;
  for (std::uint32_t b = hi; b < kBuckets; ++b) edge |= h[b] != 0;
  if (!edge) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}

RankPair select_large(std::span<const float> x, std::size_t k, std::vector<float>& scratch) {
  // Beyond what 32-bit counts hold: a plain partition.
  scratch.assign(x.begin(), x.end());
  const auto kth = scratch.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(scratch.begin(), kth, scratch.end());
  const float at = *kth;
  const float after = k + 1 < x.size() ? *std::min_element(kth + 1, scratch.end()) : at;
  return {at, after};
}

// The selection proper; `first_counts`, when given, are the counts of the
// first digit already made.
RankPair select_with_counts(std::span<const float> x, std::size_t k, std::vector<float>& scratch,
                            const std::uint32_t* first_counts) {
  const std::size_t n = x.size();
  const bool want_next = k + 1 < n;
  std::array<std::uint32_t, kBuckets> h;

  // The set under consideration: x at first, then the bucket gathered from it.
  const float* set = x.data();
  std::size_t size = n;
  std::size_t r = k;
  bool next_known = !want_next;  // the key of rank k + 1 is settled
  std::uint32_t next_key = 0;
  if (scratch.size() < n) scratch.resize(n);

  for (int level = 0; level < 3; ++level) {
    if (size <= kSortBelow) {
      // A handful of values: sort their keys.
      std::array<std::uint32_t, kSortBelow> keys;
      for (std::size_t i = 0; i < size; ++i) keys[i] = float_key(set[i]);
      std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
      const std::uint32_t at = keys[r];
      if (!next_known && r + 1 < size) next_key = keys[r + 1];
      return {key_float(at), want_next ? key_float(next_key) : key_float(at)};
    }
    if (level == 0 && first_counts) {
      std::copy(first_counts, first_counts + kBuckets, h.begin());
    } else if (level == 0) {
      count_first_digits(set, size, h.data());
    } else {
      std::fill(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(kMask[level] + 1), 0u);
      for (std::size_t i = 0; i < size; ++i) ++h[digit(float_key(set[i]), level)];
    }
    const Found f = find_bucket(h.data(), r);
    // Rank k + 1 leaves the bucket when rank k is its last value: it is then
    // the smallest key of the next non-empty bucket.
    std::uint32_t nb = kBuckets;
    if (!next_known && f.rank + 1 == h[f.bucket]) nb = next_bucket(h.data(), f.bucket);
    if (level == 2) {
      // The last digit: the bucket is the key itself.
      const std::uint32_t at = (float_key(set[0]) & ~kMask[2]) | f.bucket;
      if (!next_known) next_key = nb < kBuckets ? ((at & ~kMask[2]) | nb) : at;
      return {key_float(at), want_next ? key_float(next_key) : key_float(at)};
    }
    // Gather the bucket (into the front of scratch, which may be `set`
    // itself: the write position never passes the read position) and, when
    // needed, the smallest key of the next bucket.
    float* out = scratch.data();
    std::size_t w = 0;
    const std::uint32_t want = f.bucket;
    if (nb < kBuckets) {
      std::uint32_t min_next = 0xFFFFFFFFu;
      for (std::size_t i = 0; i < size; ++i) {
        const float v = set[i];
        const std::uint32_t key = float_key(v);
        const std::uint32_t d = digit(key, level);
        if (d == nb) min_next = std::min(min_next, key);
        out[w] = v;
        w += d == want;
      }
      next_key = min_next;
      next_known = true;
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        const float v = set[i];
        out[w] = v;
        w += digit(float_key(v), level) == want;
      }
    }
    set = out;
    size = w;
    r = f.rank;
  }
  return {0.0f, 0.0f};  // not reached
}

}  // namespace

RankPair select_rank_pair(std::span<const float> x, std::size_t k, std::vector<float>& scratch) {
  if (x.size() > 0xFFFFFFFFu) return select_large(x, k, scratch);
  return select_with_counts(x, k, scratch, nullptr);
}

bool select_rank_pair_if_no_nan(std::span<const float> x, std::size_t k, std::vector<float>& scratch,
                                RankPair& out) {
  if (x.size() > 0xFFFFFFFFu) {
    for (const float v : x)
      if (std::isnan(v)) return false;
    out = select_large(x, k, scratch);
    return true;
  }
  std::array<std::uint32_t, kBuckets> h;
  count_first_digits(x.data(), x.size(), h.data());
  if (has_nan(x.data(), x.size(), h.data())) return false;
  out = select_with_counts(x, k, scratch, h.data());
  return true;
}

}  // namespace tonewell::dsp
