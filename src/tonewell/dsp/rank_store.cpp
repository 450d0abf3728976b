#include "tonewell/dsp/rank_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/dsp/spectral.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "tonewell/dsp/wide.h"

namespace tonewell::dsp {
namespace {

#if defined(__SSE2__)
// rank_key16 of 8 values.
inline __m128i keys8(const float* v) {
  const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i bias = _mm_set1_epi32(0x8000);
  auto half = [&](__m128 x) {
    const __m128i u = _mm_castps_si128(x);
    const __m128i key = _mm_srli_epi32(_mm_xor_si128(u, _mm_or_si128(_mm_srai_epi32(u, 31), sign)), 16);
    const __m128i nan = _mm_srli_epi32(_mm_castps_si128(_mm_cmpunord_ps(x, x)), 16);
    return _mm_sub_epi32(_mm_or_si128(key, nan), bias);  // in the signed 16-bit range
  };
  const __m128i packed = _mm_packs_epi32(half(_mm_loadu_ps(v)), half(_mm_loadu_ps(v + 4)));
  return _mm_add_epi16(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// Rows r0 .. r0 + 7 of 8 columns: k[b] holds the 8 rows' keys of column b;
// row r0 + i receives its 8 keys at dst + 8 i (16-byte aligned), written
// past the caches: the keys are read again only for the few row sets whose
// middle the band misses, and the caches are better kept for the rows'
// banded cells.
inline void transpose_keys8(const __m128i k[8], std::uint16_t* dst) {
  const __m128i t0 = _mm_unpacklo_epi16(k[0], k[1]), t1 = _mm_unpackhi_epi16(k[0], k[1]);
  const __m128i t2 = _mm_unpacklo_epi16(k[2], k[3]), t3 = _mm_unpackhi_epi16(k[2], k[3]);
  const __m128i t4 = _mm_unpacklo_epi16(k[4], k[5]), t5 = _mm_unpackhi_epi16(k[4], k[5]);
  const __m128i t6 = _mm_unpacklo_epi16(k[6], k[7]), t7 = _mm_unpackhi_epi16(k[6], k[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  auto put = [&](std::size_t i, __m128i v) { _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i * 8), v); };
  put(0, _mm_unpacklo_epi64(u0, u4));
  put(1, _mm_unpackhi_epi64(u0, u4));
  put(2, _mm_unpacklo_epi64(u1, u5));
  put(3, _mm_unpackhi_epi64(u1, u5));
  put(4, _mm_unpacklo_epi64(u2, u6));
  put(5, _mm_unpackhi_epi64(u2, u6));
  put(6, _mm_unpacklo_epi64(u3, u7));
  put(7, _mm_unpackhi_epi64(u3, u7));
}
#endif

std::size_t checked_product(std::size_t a, std::size_t b, std::size_t unit) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / unit / a) throw std::bad_alloc();
  return a * b;
}

template <class T>
T* allocate_cells(std::size_t count) {
  if (count == 0) return nullptr;
  return static_cast<T*>(core::allocate_large(checked_product(count, 1, sizeof(T)) * sizeof(T)));
}

template <class T>
void free_cells(T*& p, std::size_t count) {
  if (p != nullptr) core::free_large(p, count * sizeof(T));
  p = nullptr;
}

// The bucket of rank r in counts h[0..n): its index and the rank inside it.
std::pair<std::size_t, std::size_t> bucket_of_rank(const std::uint32_t* h, std::size_t n, std::size_t r) {
  std::size_t below = 0;
  for (std::size_t b = 0; b < n; ++b) {
    if (below + h[b] > r) return {b, r - below};
    below += h[b];
  }
  throw RuntimeError("rank beyond the counted values");
}

}  // namespace

// 12-bit first digits of the keys, then the last 4 bits.
constexpr std::size_t kFirst = 4096;
constexpr unsigned kLastBits = 4;
// The first digit holding NaN's key alone: no other key reaches it.
constexpr std::size_t kNanDigit = 0xFFFF >> kLastBits;
static_assert((0xFF80u >> kLastBits) < kNanDigit, "+inf shares the digit of NaN");

// Position groups read ahead when a row's keys are gone through.
constexpr std::size_t kAhead = 8;

// Bands of fewer keys are settled by counting their cells by key.
constexpr std::size_t kBandBuckets = 4096;

struct RankStore::Wanted {
  std::size_t first = 0, last = 0;  // rows [first, last)
  MiddlePair result;
  bool want_next = false;
  bool same_key = true;  // ranks k and k + 1 share a key
  std::array<std::uint16_t, 2> key{};
  std::array<std::size_t, 2> rank_in{};              // rank inside the key's cells
  std::array<std::size_t, 2> key_count{};            // cells holding the key
  std::array<std::vector<std::uint32_t>, 2> values;  // float_key of the key's cells
  bool done = false;  // the result settled from the banded cells
};

RankStore::RankStore(std::size_t rows, std::size_t cols, RankStoreOptions options)
    : rows_(rows),
      cols_(cols),
      stride_(std::max<std::size_t>(1, options.pilot_stride)),
      pilot_cols_((cols + stride_ - 1) / stride_),
      options_(options),
      band_lo_(rows),
      band_span_(rows),
      begin_(rows),
      tail_(rows),
      end_(rows),
      overflow_(rows, kNoOverflow),
      below_(rows),
      in_(rows),
      nan_(rows) {
  if (rows > kMaxRows) throw ValueError("a rank store holds at most 65535 rows");
  // One arena: the keys, then a region holding first the pilot, then the
  // banded cells, with room for them to exceed the pilot by a quarter (pages
  // are taken only as they are written). Key bytes are rounded to whole
  // floats so that the region is aligned for them.
  const std::size_t key_floats = (checked_product(rows, cols, sizeof(std::uint16_t)) + 1) / 2;
  const std::size_t pilot_cells = checked_product(rows, pilot_cols_, sizeof(float));
  region_floats_ = pilot_cells + pilot_cells / 4;
  arena_floats_ = key_floats + region_floats_;
  if (arena_floats_ < key_floats) throw std::bad_alloc();
  arena_ = allocate_cells<float>(arena_floats_);
  keys_ = reinterpret_cast<std::uint16_t*>(arena_);
  region_ = arena_ + key_floats;
  pilot_ = region_;
}

RankStore::~RankStore() {
  // The arena is kept for the next store of the same size or less.
  if (arena_ != nullptr) core::keep_large(arena_, arena_floats_ * sizeof(float));
  free_cells(own_cells_, own_cells_floats_);
}

namespace {

// One tile: `width` consecutive positions of a position group (all rows),
// their keys written to out[r * ld_out + i] (column i, row r); past the
// pilot (`band`), each column's rows in band listed and each row's keys
// below, in and above the band counted.
struct Tile {
  const float* col[8];
  std::size_t width = 8, ld_out = 8, rows = 0;
  std::uint16_t* out = nullptr;
  bool band = false;
  const std::uint16_t* lo = nullptr;
  const std::uint16_t* span = nullptr;
  std::uint32_t* below = nullptr;
  std::uint32_t* in = nullptr;
  std::uint32_t* nan = nullptr;
  std::uint16_t* listed[8];
  std::size_t n[8] = {};
};

// Rows [r0, rows) of a tile, one value at a time.
void tile_plain(Tile& t, std::size_t r0) {
  for (std::size_t r = r0; r < t.rows; ++r) {
    for (std::size_t i = 0; i < t.width; ++i) {
      const std::uint16_t k = rank_key16(t.col[i][r]);
      t.out[r * t.ld_out + i] = k;
      if (!t.band) continue;
      const bool in = static_cast<std::uint16_t>(k - t.lo[r]) <= t.span[r];
      t.listed[i][t.n[i]] = static_cast<std::uint16_t>(r);
      t.n[i] += in;
      t.below[r] += k < t.lo[r];
      t.in[r] += in;
      t.nan[r] += k == 0xFFFF;
    }
  }
}

// For each 8-bit mask, the positions of its set bits (then zeros), and
// their count.
struct LaneLists {
  alignas(16) std::uint16_t lanes[256][8];
  std::uint8_t count[256];
  LaneLists() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned n = 0;
      for (unsigned i = 0; i < 8; ++i)
        if (m & (1u << i)) lanes[m][n++] = static_cast<std::uint16_t>(i);
      count[m] = static_cast<std::uint8_t>(n);
      for (; n < 8; ++n) lanes[m][n] = 0;
    }
  }
};
const LaneLists kLaneLists;

#if defined(__SSE2__)
// 16-bit lane counts added to 8 rows' 32-bit counts.
inline void add_counts8(std::uint32_t* dst, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i* d = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(d, _mm_add_epi32(_mm_loadu_si128(d), _mm_unpacklo_epi16(c, zero)));
  _mm_storeu_si128(d + 1, _mm_add_epi32(_mm_loadu_si128(d + 1), _mm_unpackhi_epi16(c, zero)));
}

// A whole tile of 8 columns, 8 rows at a time: the keys turned 8 x 8.
void tile_sse2(Tile& t) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(-1);
  std::size_t r = 0;
  for (; r + 8 <= t.rows; r += 8) {
    __m128i k[8];
    for (std::size_t i = 0; i < 8; ++i) k[i] = keys8(t.col[i] + r);
    if (t.band) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo + r));
      const __m128i sp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.span + r));
      const __m128i base = _mm_set1_epi16(static_cast<short>(r));
      __m128i below = zero, in = zero, nan = zero;
      for (std::size_t i = 0; i < 8; ++i) {
        const __m128i is_in = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(k[i], l), sp), zero);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(is_in, zero)));
        const __m128i at = _mm_add_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneLists.lanes[mask])), base);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t.listed[i] + t.n[i]), at);
        t.n[i] += kLaneLists.count[mask];
        below = _mm_sub_epi16(below, _mm_xor_si128(_mm_cmpeq_epi16(_mm_subs_epu16(l, k[i]), zero), ones));
        in = _mm_sub_epi16(in, is_in);
        nan = _mm_sub_epi16(nan, _mm_cmpeq_epi16(k[i], ones));
      }
      add_counts8(t.below + r, below);
      add_counts8(t.in + r, in);
      add_counts8(t.nan + r, nan);
    }
    transpose_keys8(k, t.out + r * 8);
  }
  tile_plain(t, r);
}
#endif

#if defined(TONEWELL_WIDE)

// rank_key16 of 16 values.
TONEWELL_AVX512 inline __m256i keys16(const float* v) {
  const __m512 x = _mm512_loadu_ps(v);
  const __m512i u = _mm512_castps_si512(x);
  const __m512i flip = _mm512_or_si512(_mm512_srai_epi32(u, 31), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
  const __m512i key = _mm512_srli_epi32(_mm512_xor_si512(u, flip), 16);
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  return _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(key, nan, _mm512_set1_epi32(0xFFFF)));
}

TONEWELL_AVX512 inline void add_counts16(std::uint32_t* dst, __m256i c) {
  _mm512_storeu_si512(dst, _mm512_add_epi32(_mm512_loadu_si512(dst), _mm512_cvtepu16_epi32(c)));
}

// A whole tile of 8 columns, 16 rows at a time: the rows in band listed by
// compressing their numbers in a register, the keys turned as two 8 x 8
// tiles side by side.
TONEWELL_AVX512 void tile_avx512(Tile& t) {
  const __m256i ones = _mm256_set1_epi16(-1);
  const __m256i one = _mm256_set1_epi16(1);
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t r = 0;
  for (; r + 16 <= t.rows; r += 16) {
    __m256i k[8];
    for (std::size_t i = 0; i < 8; ++i) k[i] = keys16(t.col[i] + r);
    if (t.band) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.lo + r));
      const __m256i sp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.span + r));
      const __m512i rows = _mm512_add_epi32(iota, _mm512_set1_epi32(static_cast<int>(r)));
      __m256i below = _mm256_setzero_si256(), in = below, nan = below;
      for (std::size_t i = 0; i < 8; ++i) {
        const __mmask16 is_in = _mm256_cmple_epu16_mask(_mm256_sub_epi16(k[i], l), sp);
        const __m512i listed = _mm512_maskz_compress_epi32(is_in, rows);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.listed[i] + t.n[i]), _mm512_cvtepi32_epi16(listed));
        t.n[i] += kLaneLists.count[is_in & 0xFF] + kLaneLists.count[is_in >> 8];
        below = _mm256_mask_add_epi16(below, _mm256_cmplt_epu16_mask(k[i], l), below, one);
        in = _mm256_mask_add_epi16(in, is_in, in, one);
        nan = _mm256_mask_add_epi16(nan, _mm256_cmpeq_epi16_mask(k[i], ones), nan, one);
      }
      add_counts16(t.below + r, below);
      add_counts16(t.in + r, in);
      add_counts16(t.nan + r, nan);
    }
    const __m256i t0 = _mm256_unpacklo_epi16(k[0], k[1]), t1 = _mm256_unpackhi_epi16(k[0], k[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(k[2], k[3]), t3 = _mm256_unpackhi_epi16(k[2], k[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(k[4], k[5]), t5 = _mm256_unpackhi_epi16(k[4], k[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(k[6], k[7]), t7 = _mm256_unpackhi_epi16(k[6], k[7]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    // Row j of the tile's first 8 rows in the low half of w[j], row j + 8 in its high half.
    const __m256i w[8] = {_mm256_unpacklo_epi64(u0, u4), _mm256_unpackhi_epi64(u0, u4), _mm256_unpacklo_epi64(u1, u5),
                          _mm256_unpackhi_epi64(u1, u5), _mm256_unpacklo_epi64(u2, u6), _mm256_unpackhi_epi64(u2, u6),
                          _mm256_unpacklo_epi64(u3, u7), _mm256_unpackhi_epi64(u3, u7)};
    // (Written past the caches, as transpose_keys8 does; rows are 16-byte aligned.)
    auto* dst = reinterpret_cast<__m128i*>(t.out + r * 8);
    for (std::size_t j = 0; j < 8; ++j) {
      _mm_stream_si128(dst + j, _mm256_castsi256_si128(w[j]));
      _mm_stream_si128(dst + 8 + j, _mm256_extracti128_si256(w[j], 1));
    }
  }
  tile_plain(t, r);
}

// rank_key16 of n values.
TONEWELL_AVX512 void row_keys_avx512(const float* v, std::size_t n, std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), keys16(v + i));
  for (; i < n; ++i) out[i] = rank_key16(v[i]);
}

// The keys whose top byte is d0 or d1, listed in order from listed[0]
// (room for n + 16); their count.
TONEWELL_AVX512 std::size_t list_top_bytes_avx512(const std::uint16_t* keys, std::size_t n, unsigned d0, unsigned d1,
                                                  std::uint16_t* listed) {
  const __m256i t0 = _mm256_set1_epi16(static_cast<short>(d0)), t1 = _mm256_set1_epi16(static_cast<short>(d1));
  std::size_t i = 0, m = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
    const __m256i top = _mm256_srli_epi16(k, 8);
    const __mmask16 hit = _mm256_cmpeq_epi16_mask(top, t0) | _mm256_cmpeq_epi16_mask(top, t1);
    const __m512i kept = _mm512_maskz_compress_epi32(hit, _mm512_cvtepu16_epi32(k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(listed + m), _mm512_cvtepi32_epi16(kept));
    m += kLaneLists.count[hit & 0xFF] + kLaneLists.count[hit >> 8];
  }
  for (; i < n; ++i) {
    const unsigned top = keys[i] >> 8;
    listed[m] = keys[i];
    m += static_cast<std::size_t>((top == d0) | (top == d1));
  }
  return m;
}

// The values whose keys lie in lo .. lo + span, in order from out[0] (room
// for their count + 16, or out no later than v: each write stays behind
// the values read); their count.
TONEWELL_AVX512 std::size_t keep_in_band_avx512(const float* v, const std::uint16_t* keys, std::size_t n,
                                                std::uint16_t lo, std::uint16_t span, float* out) {
  const __m256i l = _mm256_set1_epi16(static_cast<short>(lo)), sp = _mm256_set1_epi16(static_cast<short>(span));
  std::size_t i = 0, m = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
    const __mmask16 in = _mm256_cmple_epu16_mask(_mm256_sub_epi16(k, l), sp);
    _mm512_storeu_ps(out + m, _mm512_maskz_compress_ps(in, _mm512_loadu_ps(v + i)));
    m += kLaneLists.count[in & 0xFF] + kLaneLists.count[in >> 8];
  }
  for (; i < n; ++i) {
    out[m] = v[i];
    m += static_cast<std::uint16_t>(keys[i] - lo) <= span;
  }
  return m;
}
#endif

void run_tile(Tile& t, core::SimdLevel level) {
  if (t.width == 8) {
#if defined(TONEWELL_WIDE)
    if (level == core::SimdLevel::avx512) return tile_avx512(t);
#endif
#if defined(__SSE2__)
    return tile_sse2(t);
#endif
  }
  (void)level;
  tile_plain(t, 0);
}

// The values whose keys lie in lo .. lo + span, in order from out[0]
// (room for n + 16, or out no later than v); their count.
std::size_t keep_in_band(const float* v, const std::uint16_t* keys, std::size_t n, std::uint16_t lo, std::uint16_t span,
                         float* out, core::SimdLevel level) {
#if defined(TONEWELL_WIDE)
  if (level == core::SimdLevel::avx512) return keep_in_band_avx512(v, keys, n, lo, span, out);
#endif
  (void)level;
  // (Written without branches: each value goes to the next slot, which
  // moves on only for a value in band.)
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[m] = v[i];
    m += static_cast<std::uint16_t>(keys[i] - lo) <= span;
  }
  return m;
}

// rank_key16 of n values.
void row_keys(const float* v, std::size_t n, std::uint16_t* out, core::SimdLevel level) {
#if defined(TONEWELL_WIDE)
  if (level == core::SimdLevel::avx512) return row_keys_avx512(v, n, out);
#endif
  (void)level;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), keys8(v + i));
#endif
  for (; i < n; ++i) out[i] = rank_key16(v[i]);
}

}  // namespace

void RankStore::add_block(std::size_t first, std::size_t count, const float* block, std::size_t ld) {
  if (first != added_ || count > cols_ - added_) throw RuntimeError("columns added out of store order");
  if (count == 0) return;
  if (ld < rows_) throw RuntimeError("block rows shorter than the store's");
  // A block straddling the end of the pilot: its two parts one after the other.
  if (first < pilot_cols_ && first + count > pilot_cols_) {
    const std::size_t head = pilot_cols_ - first;
    add_block(first, head, block, ld);
    add_block(first + head, count - head, block + head * ld, ld);
    return;
  }
  const bool pilot = first < pilot_cols_;
  if (!pilot && !banded_) finish_pilot();

  // The positions group by group (whole groups 8 columns at once): their
  // keys into the group's rows, and past the pilot each column's values in
  // band kept, column after column.
  const core::SimdLevel level = core::simd_level();
  const std::size_t list_ld = rows_ + 16;
  listed_.resize(8 * list_ld);
  const std::size_t end = first + count;
  for (std::size_t p = first; p < end;) {
    const std::size_t g = p / 8, at = p % 8, width = group_width(g);
    Tile t;
    t.width = std::min(width - at, end - p);
    t.ld_out = width;
    t.rows = rows_;
    t.out = group_keys(g) + at;
    t.band = !pilot;
    t.lo = band_lo_.data();
    t.span = band_span_.data();
    t.below = below_.data();
    t.in = in_.data();
    t.nan = nan_.data();
    for (std::size_t i = 0; i < t.width; ++i) {
      t.col[i] = block + (p - first + i) * ld;
      t.listed[i] = listed_.data() + i * list_ld;
    }
    run_tile(t, level);
    if (!pilot)
      for (std::size_t i = 0; i < t.width; ++i) keep_banded(p + i, t.col[i], t.listed[i], t.n[i]);
    p += t.width;
  }
#if defined(__SSE2__)
  _mm_sfence();  // the keys written past the caches in order with what follows
#endif
  if (pilot) detail::transpose_f32(block, ld, count, rows_, pilot_ + first, pilot_cols_);
  added_ += count;
}

// The values of one column's rows in band written to the rows' tails while
// room lasts.
void RankStore::keep_banded(std::size_t position, const float* values, const std::uint16_t* listed, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = listed[i];
    const std::size_t t = tail_[row];
    if (t < end_[row]) [[likely]] {
      cells_[t] = values[row];
      tail_[row] = t + 1;
    } else if (overflow_[row] == kNoOverflow) {
      overflow_[row] = position;
    }
  }
}

// Row `row`'s keys from position `from` on, in position order: f(position, key).
template <class F>
void RankStore::each_key(std::size_t row, std::size_t from, F&& f) const {
  const std::size_t groups = (cols_ + 7) / 8;
  for (std::size_t g = from / 8; g < groups; ++g) {
    if (g + kAhead < groups) __builtin_prefetch(group_keys(g + kAhead) + row * 8);
    const std::size_t w = group_width(g);
    const std::uint16_t* k = group_keys(g) + row * w;
    for (std::size_t i = g * 8 < from ? from % 8 : 0; i < w; ++i) f(g * 8 + i, k[i]);
  }
}

namespace {
// The keys of ranks r0 and r1 (0-based, ascending) of n keys: the top byte
// counted (in four interleaved tables, so that runs of one byte do not wait
// on each other), then the low byte of the keys whose top byte is one of
// the two found.
std::pair<std::uint16_t, std::uint16_t> keys_of_ranks(const std::uint16_t* keys, std::size_t n, std::size_t r0,
                                                      std::size_t r1, std::vector<std::uint32_t>& counts,
                                                      std::vector<std::uint16_t>& listed, core::SimdLevel level) {
  counts.assign(4 * 256, 0u);
  std::uint32_t* h = counts.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++h[keys[i] >> 8];
    ++h[256 + (keys[i + 1] >> 8)];
    ++h[512 + (keys[i + 2] >> 8)];
    ++h[768 + (keys[i + 3] >> 8)];
  }
  for (; i < n; ++i) ++h[keys[i] >> 8];
  for (std::size_t b = 0; b < 256; ++b) h[b] += h[256 + b] + h[512 + b] + h[768 + b];
  const auto [d0, w0] = bucket_of_rank(h, 256, r0);
  const auto [d1, w1] = bucket_of_rank(h, 256, r1);
  listed.resize(n + 16);
  std::size_t m = 0;
#if defined(TONEWELL_WIDE)
  if (level == core::SimdLevel::avx512) {
    m = list_top_bytes_avx512(keys, n, static_cast<unsigned>(d0), static_cast<unsigned>(d1), listed.data());
  } else
#endif
  {
    (void)level;
    for (i = 0; i < n; ++i) {
      const std::size_t top = keys[i] >> 8;
      listed[m] = keys[i];
      m += static_cast<std::size_t>((top == d0) | (top == d1));
    }
  }
  std::uint32_t* last0 = h + 256;  // the interleaved tables, summed already
  std::uint32_t* last1 = h + 512;
  std::fill(last0, last0 + 768, 0u);
  if (d0 == d1) {
    std::uint32_t* other = h + 768;  // alternate keys counted apart, then summed
    for (i = 0; i + 2 <= m; i += 2) {
      ++last0[listed[i] & 0xFF];
      ++other[listed[i + 1] & 0xFF];
    }
    if (i < m) ++last0[listed[i] & 0xFF];
    for (std::size_t b = 0; b < 256; ++b) last0[b] += other[b];
    last1 = last0;
  } else {
    for (i = 0; i < m; ++i) {
      const std::uint16_t key = listed[i];
      ++((key >> 8) == d0 ? last0 : last1)[key & 0xFF];
    }
  }
  return {static_cast<std::uint16_t>(d0 << 8 | bucket_of_rank(last0, 256, w0).first),
          static_cast<std::uint16_t>(d1 << 8 | bucket_of_rank(last1, 256, w1).first)};
}

// Keys in the band lo .. lo + span, and below it, and NaN keys.
struct BandCounts {
  std::uint32_t below = 0, in = 0, nan = 0;
};
BandCounts band_counts(const std::uint16_t* keys, std::size_t n, std::uint16_t lo, std::uint16_t span) {
  BandCounts c;
  for (std::size_t i = 0; i < n; ++i) {
    c.below += keys[i] < lo;
    c.in += static_cast<std::uint16_t>(keys[i] - lo) <= span;
    c.nan += keys[i] == 0xFFFF;
  }
  return c;
}
}  // namespace

void RankStore::finish_pilot() {
  if (added_ != pilot_cols_) throw RuntimeError("columns added before the whole pilot");
  const std::size_t p = pilot_cols_;
  banded_ = true;
  if (p == 0) return;
  const std::size_t mid = p / 2;
  const auto half = static_cast<std::size_t>(std::ceil(options_.band_sigmas * std::sqrt(static_cast<double>(p)) / 2.0));
  const std::size_t lo_rank = mid > half ? mid - half : 0;
  const std::size_t hi_rank = std::min(p - 1, mid + half);
  const std::size_t others = cols_ - p;
  const core::SimdLevel level = core::simd_level();
  std::size_t total = 0, n_kept = 0;
  // Each row's pilot keys, from its pilot values (held row after row); the
  // values in band moved down to the front of the pilot, behind the values
  // still to be read.
  row_keys_.resize(p);
  std::uint16_t* krow = row_keys_.data();
  for (std::size_t r = 0; r < rows_; ++r) {
    const float* prow = pilot_ + r * p;
    row_keys(prow, p, krow, level);
    const auto [lo, hi] = keys_of_ranks(krow, p, lo_rank, hi_rank, counts_, listed_, level);
    band_lo_[r] = lo;
    band_span_[r] = static_cast<std::uint16_t>(hi - lo);
    const BandCounts c = band_counts(krow, p, lo, band_span_[r]);
    below_[r] = c.below;
    in_[r] = c.in;
    nan_[r] = c.nan;
    n_kept += keep_in_band(prow, krow, p, lo, band_span_[r], pilot_ + n_kept, level);
    const std::size_t n = c.in;
    const double expected = static_cast<double>(n) * static_cast<double>(others) / static_cast<double>(p);
    const std::size_t room = n + static_cast<std::size_t>(std::ceil(expected * options_.room_factor)) + options_.spare_cells;
    begin_[r] = total;
    end_[r] = total + room;
    total += room + 1;  // and the slot for writes not kept
  }
  if (n_kept != std::accumulate(in_.begin(), in_.end(), std::size_t{0}))
    throw RuntimeError("the pilot's banded values do not add up to their count");
  // The banded cells take the pilot's place, in the same pages when they
  // fit: each row's values then move up to its cells, the last row first
  // (a row's cells never begin before its values).
  float* const kept = pilot_;
  pilot_ = nullptr;
  if (total > region_floats_) {
    own_cells_ = allocate_cells<float>(total);
    own_cells_floats_ = total;
    cells_ = own_cells_;
  } else {
    cells_ = region_;
  }
  std::size_t from = n_kept;
  for (std::size_t r = rows_; r-- > 0;) {
    from -= in_[r];
    std::memmove(cells_ + begin_[r], kept + from, in_[r] * sizeof(float));
    tail_[r] = begin_[r] + in_[r];
  }
}

// The keys of ranks k and k + 1 of a row set, counted over its keys: the
// 12-bit first digit, then the last 4 bits within the digits found.
void RankStore::locate(Wanted& w) {
  const std::size_t n = w.result.n;
  const std::size_t k = n % 2 == 1 ? n / 2 : n / 2 - 1;
  w.want_next = k + 1 < n;
  // The set's keys of a position group lie together.
  const std::size_t groups = (cols_ + 7) / 8, set_rows = w.last - w.first;
  // (Groups lie rows x 16 bytes apart, beyond the reach of the hardware's
  // prefetching: the set's keys of a later group are asked for ahead.)
  auto group_span = [&](std::size_t g) {
    const std::size_t width = group_width(g);
    if (g + kAhead < groups) {
      const std::uint16_t* ahead = group_keys(g + kAhead) + w.first * 8;
      for (std::size_t b = 0; b < set_rows * 16; b += 64) __builtin_prefetch(ahead + b / 2);
    }
    return std::span<const std::uint16_t>(group_keys(g) + w.first * width, set_rows * width);
  };
  counts_.assign(kFirst, 0u);
  std::uint32_t* h = counts_.data();
  for (std::size_t g = 0; g < groups; ++g)
    for (const std::uint16_t key : group_span(g)) ++h[key >> kLastBits];
  if (h[kNanDigit] != 0) {
    w.result.nan = true;
    return;
  }
  const auto [d0, q0] = bucket_of_rank(h, kFirst, k);
  std::size_t d1 = d0, q1 = q0 + 1;
  if (w.want_next && q1 == h[d0]) {
    d1 = d0 + 1;
    while (h[d1] == 0) ++d1;
    q1 = 0;
  }
  // The keys of the two digits listed (no branch), then counted.
  std::array<std::uint32_t, 16> last0{}, last1{};
  matching_.resize(set_rows * 8 + 1);
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint16_t* listed = matching_.data();
    std::size_t n = 0;
    for (const std::uint16_t key : group_span(g)) {
      const std::size_t digit = key >> kLastBits;
      listed[n] = key;
      n += static_cast<std::size_t>((digit == d0) | (digit == d1));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t key = listed[i];
      const std::size_t digit = key >> kLastBits;
      last0[key & 0xF] += digit == d0;
      last1[key & 0xF] += digit == d1;
    }
  }
  const auto [l0, s0] = bucket_of_rank(last0.data(), 16, q0);
  w.key[0] = static_cast<std::uint16_t>(d0 << kLastBits | l0);
  w.rank_in[0] = s0;
  w.key_count[0] = last0[l0];
  w.same_key = true;
  if (w.want_next) {
    const auto [l1, s1] = bucket_of_rank(last1.data(), 16, q1);
    w.key[1] = static_cast<std::uint16_t>(d1 << kLastBits | l1);
    w.same_key = w.key[1] == w.key[0];
    w.rank_in[1] = w.same_key ? s0 + 1 : s1;
    w.key_count[1] = last1[l1];
  }
}

// A single row's middle straight from its banded cells, when both middle
// ranks lie in the band and the row's room lasted: the counts of its keys
// below and in the band (kept as the columns came), then a selection among
// the banded cells.
bool RankStore::middle_in_band(Wanted& w) {
  const std::size_t row = w.first;
  if (overflow_[row] != kNoOverflow) return false;
  if (nan_[row] != 0) {
    w.result.nan = true;
    return true;
  }
  const std::size_t below = below_[row], in = in_[row];
  const std::size_t n = w.result.n;
  const std::size_t k = n % 2 == 1 ? n / 2 : n / 2 - 1;
  const std::size_t top = k + 1 < n ? k + 1 : k;
  if (k < below || top >= below + in) return false;
  const std::span<const float> cells(cells_ + begin_[row], tail_[row] - begin_[row]);
  if (cells.size() != in) throw RuntimeError("the banded cells of a row do not add up to its count");
  const std::size_t j = k - below;  // the rank among the cells
  if (band_span_[row] >= kBandBuckets) {
    const RankPair pair = select_rank_pair(cells, j, select_scratch_);
    w.result.at_k = pair.at_k;
    w.result.after_k = k + 1 < n ? pair.after_k : pair.at_k;
    w.done = true;
    return true;
  }
  // A narrow band: the cells counted by key, then the few cells of the one
  // or two keys holding ranks j and j + 1 ordered in full.
  const std::uint16_t lo = band_lo_[row];
  const std::size_t buckets = std::size_t{band_span_[row]} + 1;
  counts_.assign(buckets, 0u);
  std::uint32_t* h = counts_.data();
  row_keys_.resize(in);
  const std::uint16_t* keys = row_keys_.data();
  row_keys(cells.data(), in, row_keys_.data(), core::simd_level());
  for (std::size_t i = 0; i < in; ++i) ++h[static_cast<std::uint16_t>(keys[i] - lo)];
  const auto [b0, q0] = bucket_of_rank(h, buckets, j);
  std::size_t b1 = b0, q1 = q0 + 1;
  const bool want_next = k + 1 < n;
  if (want_next && q1 == h[b0]) {
    b1 = b0 + 1;
    while (h[b1] == 0) ++b1;
    q1 = 0;
  }
  const auto key0 = static_cast<std::uint16_t>(lo + b0), key1 = static_cast<std::uint16_t>(lo + b1);
  // (Listed without branches: each cell goes to the next slot of both
  // lists, which moves on only for a cell of its key.)
  std::vector<std::uint32_t>& of0 = w.values[0];
  std::vector<std::uint32_t>& of1 = w.values[1];
  of0.resize(h[b0] + 1);
  of1.resize(h[b1] + 1);
  std::size_t m0 = 0, m1 = 0;
  for (std::size_t i = 0; i < in; ++i) {
    const std::uint32_t fk = float_key(cells[i]);
    of0[m0] = fk;
    of1[m1] = fk;
    m0 += keys[i] == key0;
    m1 += keys[i] == key1;
  }
  of0.resize(m0);
  of1.resize(m1);
  std::nth_element(of0.begin(), of0.begin() + static_cast<std::ptrdiff_t>(q0), of0.end());
  w.result.at_k = key_float(of0[q0]);
  if (!want_next) {
    w.result.after_k = w.result.at_k;
  } else if (b1 == b0) {
    w.result.after_k = key_float(*std::min_element(of0.begin() + static_cast<std::ptrdiff_t>(q1), of0.end()));
  } else {
    w.result.after_k = key_float(*std::min_element(of1.begin(), of1.end()));
  }
  w.done = true;
  return true;
}

// The cells of row `row` holding a wanted key: from the banded cells where
// the band covers the key (and the row's room lasted), otherwise listed as
// missing.
void RankStore::gather(Wanted& w, std::size_t row, std::size_t slot) {
  const std::size_t keys_wanted = w.same_key ? 1 : 2;
  for (std::size_t i = 0; i < keys_wanted; ++i) {
    const std::uint16_t key = w.key[i];
    std::size_t from = 0;  // positions from here on are missing
    if (static_cast<std::uint16_t>(key - band_lo_[row]) <= band_span_[row]) {
      const float* cells = cells_ + begin_[row];
      const std::size_t size = tail_[row] - begin_[row];
      for (std::size_t j = 0; j < size; ++j)
        if (rank_key16(cells[j]) == key) w.values[i].push_back(float_key(cells[j]));
      if (overflow_[row] == kNoOverflow) continue;
      from = overflow_[row];
    }
    each_key(row, from, [&](std::size_t c, std::uint16_t k) {
      if (k == key) missing_.emplace_back(c, slot * 2 + i);
    });
  }
  missing_rows_.resize(missing_.size(), row);
}

std::vector<MiddlePair> RankStore::middles(std::span<const std::pair<std::size_t, std::size_t>> row_sets,
                                           const Recompute& recompute) {
  if (added_ != cols_) throw RuntimeError("middles asked before every column was added");
  if (!banded_) finish_pilot();
  recomputed_cells_ = 0;
  recomputed_columns_ = 0;
  missing_.clear();
  missing_rows_.clear();
  std::vector<Wanted> wanted(row_sets.size());
  for (std::size_t q = 0; q < row_sets.size(); ++q) {
    Wanted& w = wanted[q];
    w.first = row_sets[q].first;
    w.last = std::min(row_sets[q].second, rows_);
    if (w.first >= w.last) throw RuntimeError("empty row set");
    w.result.n = (w.last - w.first) * cols_;
    if (w.result.n == 0) {
      w.result.nan = true;  // the median of nothing
      continue;
    }
    if (w.last - w.first == 1 && middle_in_band(w)) continue;
    locate(w);
    if (w.result.nan) continue;
    for (std::size_t r = w.first; r < w.last; ++r) gather(w, r, q);
  }

  if (!missing_.empty()) {
    // Each column once.
    std::vector<std::size_t> order(missing_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return missing_[a].first < missing_[b].first; });
    std::vector<float> column(rows_);
    std::size_t current = kNoOverflow;
    for (std::size_t i : order) {
      const auto [position, slot] = missing_[i];
      if (position != current) {
        recompute(column_at(position), column.data());
        current = position;
        ++recomputed_columns_;
      }
      Wanted& w = wanted[slot / 2];
      const std::size_t which = slot % 2;
      const float v = column[missing_rows_[i]];
      if (rank_key16(v) != w.key[which]) throw RuntimeError("a column computed again differs from the one added");
      w.values[which].push_back(float_key(v));
      ++recomputed_cells_;
    }
  }

  std::vector<MiddlePair> out(wanted.size());
  for (std::size_t q = 0; q < wanted.size(); ++q) {
    Wanted& w = wanted[q];
    out[q] = w.result;
    if (w.result.nan || w.done) continue;
    std::array<float, 2> v{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (i == 1 && !w.want_next) {
        v[1] = v[0];
        break;
      }
      const std::size_t set_index = w.same_key ? 0 : i;
      std::vector<std::uint32_t>& set = w.values[set_index];
      if (set.size() != w.key_count[set_index]) throw RuntimeError("the cells of a key do not add up to its count");
      const auto at = set.begin() + static_cast<std::ptrdiff_t>(w.rank_in[i]);
      std::nth_element(set.begin(), at, set.end());
      v[i] = key_float(*at);
    }
    out[q].at_k = v[0];
    out[q].after_k = v[1];
  }
  return out;
}

}  // namespace tonewell::dsp
