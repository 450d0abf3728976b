#pragma once
// Exact rank selection on float32 bit patterns: the values are mapped to
// unsigned keys whose order is the values' order, a counting pass over
// buckets fitted to the span of the keys finds the bucket holding the rank,
// and only that bucket is carried into the next, finer round, until a
// handful of keys is left to sort. The cost is a small multiple of one read
// of the values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tonewell::dsp {

// The key of a float32 bit pattern: unsigned comparison of keys orders the
// values as `<` does, with -0 before +0 (equal values as far as `<` is
// concerned, so either is the value of its rank).
inline std::uint32_t float_key(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  // Negative values: all bits flipped; others: the sign bit set.
  const std::uint32_t flip = static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u;
  return u ^ flip;
}

inline float key_float(std::uint32_t key) {
  const std::uint32_t u = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// The values of ranks k and k + 1 (0-based, ascending) of `x`; the second is
// the first again when k + 1 is past the end. `x` must be free of NaN and
// k below x.size(). `scratch` is working space kept between calls.
struct RankPair {
  float at_k;
  float after_k;
};
RankPair select_rank_pair(std::span<const float> x, std::size_t k, std::vector<float>& scratch);

// The same for `x` that may hold NaN: false, and `out` untouched, when it
// does (the counting pass notices NaN, so no separate scan is made).
bool select_rank_pair_if_no_nan(std::span<const float> x, std::size_t k, std::vector<float>& scratch,
                                RankPair& out);

// Working space for selections repeated on similar sets (the frames of a
// recording): the band of keys where the last selection found its rank.
// For sets of non-negative values (magnitudes) and a processor with AVX2 or
// AVX-512, one vector pass counts the values below the band and packs those
// inside it; when the rank falls inside, only the packed values are
// selected among, otherwise the selection runs as without the band (as it
// does for other sets and processors). The results are those of the forms
// above, whatever the band.
struct SelectionState {
  std::vector<float> scratch;
  std::vector<float> packed;
  std::int32_t centre = 0;        // signed key (see select.cpp) of the last rank's value
  std::int64_t spread = -1;       // running mean of the centre's moves; negative: no band yet
};
RankPair select_rank_pair(std::span<const float> x, std::size_t k, SelectionState& state);
bool select_rank_pair_if_no_nan(std::span<const float> x, std::size_t k, SelectionState& state, RankPair& out);

}  // namespace tonewell::dsp
