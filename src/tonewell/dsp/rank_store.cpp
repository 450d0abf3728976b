#include "tonewell/dsp/rank_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <cstdio>
#include <cstdlib>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/dsp/spectral.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// row r0 + i receives its 8 keys at dst + i * ld.
inline void transpose_keys8(const __m128i k[8], std::uint16_t* dst, std::size_t ld) {
  const __m128i t0 = _mm_unpacklo_epi16(k[0], k[1]), t1 = _mm_unpackhi_epi16(k[0], k[1]);
  const __m128i t2 = _mm_unpacklo_epi16(k[2], k[3]), t3 = _mm_unpackhi_epi16(k[2], k[3]);
  const __m128i t4 = _mm_unpacklo_epi16(k[4], k[5]), t5 = _mm_unpackhi_epi16(k[4], k[5]);
  const __m128i t6 = _mm_unpacklo_epi16(k[6], k[7]), t7 = _mm_unpackhi_epi16(k[6], k[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  auto put = [&](std::size_t i, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * ld), v); };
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
      overflow_(rows, kNoOverflow) {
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

  // The keys of each column, column-major in the block, then into the rows.
  key_block_.resize(count * ld);
  for (std::size_t b = 0; b < count; ++b) {
    const float* v = block + b * ld;
    std::uint16_t* k = key_block_.data() + b * ld;
    std::size_t r = 0;
#if defined(__SSE2__)
    for (; r + 8 <= rows_; r += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(k + r), keys8(v + r));
#endif
    for (; r < rows_; ++r) k[r] = rank_key16(v[r]);
    if (!pilot) band_frame(first + b, v, k);
  }
  std::size_t b0 = 0;
#if defined(__SSE2__)
  for (; b0 + 8 <= count; b0 += 8) {
    std::size_t r = 0;
    for (; r + 8 <= rows_; r += 8) {
      __m128i k[8];
      for (std::size_t b = 0; b < 8; ++b)
        k[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key_block_.data() + (b0 + b) * ld + r));
      transpose_keys8(k, keys_ + r * cols_ + first + b0, cols_);
    }
    for (; r < rows_; ++r)
      for (std::size_t b = b0; b < b0 + 8; ++b) keys_[r * cols_ + first + b] = key_block_[b * ld + r];
  }
#endif
  for (std::size_t r0 = 0; r0 < rows_ && b0 < count; r0 += 8) {
    const std::size_t r1 = std::min(rows_, r0 + 8);
    for (std::size_t b = b0; b < count; ++b) {
      const std::uint16_t* k = key_block_.data() + b * ld;
      for (std::size_t r = r0; r < r1; ++r) keys_[r * cols_ + first + b] = k[r];
    }
  }
  if (pilot) detail::transpose_f32(block, ld, count, rows_, pilot_ + first, pilot_cols_);
  added_ += count;
}

#if defined(__SSE2__)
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
#endif

// The values of one column in the band of their row kept, while room lasts:
// the rows in band are listed first (8 at a time, without branches), then
// their values written to the rows' tails.
void RankStore::band_frame(std::size_t position, const float* values, const std::uint16_t* keys) {
  const std::uint16_t* lo = band_lo_.data();
  const std::uint16_t* span = band_span_.data();
  listed_.resize(rows_ + 8);
  std::uint16_t* listed = listed_.data();
  std::size_t n = 0, r = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; r + 8 <= rows_; r += 8) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + r));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + r));
    const __m128i sp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + r));
    const __m128i in = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(k, l), sp), zero);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(in, zero)));
    const __m128i at = _mm_add_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneLists.lanes[mask])),
                                     _mm_set1_epi16(static_cast<short>(r)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(listed + n), at);
    n += kLaneLists.count[mask];
  }
#endif
  for (; r < rows_; ++r) {
    listed[n] = static_cast<std::uint16_t>(r);
    n += static_cast<std::uint16_t>(keys[r] - lo[r]) <= span[r];
  }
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

namespace {
// The keys of ranks r0 and r1 (0-based, ascending) of n keys.
std::pair<std::uint16_t, std::uint16_t> keys_of_ranks(const std::uint16_t* keys, std::size_t n, std::size_t r0,
                                                      std::size_t r1, std::vector<std::uint32_t>& counts) {
  counts.assign(kFirst, 0u);
  for (std::size_t i = 0; i < n; ++i) ++counts[keys[i] >> kLastBits];
  const auto [d0, w0] = bucket_of_rank(counts.data(), kFirst, r0);
  const auto [d1, w1] = bucket_of_rank(counts.data(), kFirst, r1);
  std::array<std::uint32_t, 16> last0{}, last1{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t digit = keys[i] >> kLastBits;
    last0[keys[i] & 0xF] += digit == d0;
    last1[keys[i] & 0xF] += digit == d1;
  }
  return {static_cast<std::uint16_t>(d0 << kLastBits | bucket_of_rank(last0.data(), 16, w0).first),
          static_cast<std::uint16_t>(d1 << kLastBits | bucket_of_rank(last1.data(), 16, w1).first)};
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
  std::size_t total = 0;
  std::vector<std::size_t> in_band(rows_);
  for (std::size_t r = 0; r < rows_; ++r) {
    const std::uint16_t* krow = keys_ + r * cols_;  // the pilot's keys lead the row
    const auto [lo, hi] = keys_of_ranks(krow, p, lo_rank, hi_rank, counts_);
    band_lo_[r] = lo;
    band_span_[r] = static_cast<std::uint16_t>(hi - lo);
    const auto span = static_cast<std::uint16_t>(hi - lo);
    std::size_t n = 0;
    for (std::size_t i = 0; i < p; ++i) n += static_cast<std::uint16_t>(krow[i] - lo) <= span;
    in_band[r] = n;
    const double expected = static_cast<double>(n) * static_cast<double>(others) / static_cast<double>(p);
    const std::size_t room = n + static_cast<std::size_t>(std::ceil(expected * options_.room_factor)) + options_.spare_cells;
    begin_[r] = total;
    end_[r] = total + room;
    total += room + 1;  // and the slot for writes not kept
  }
  // The pilot's banded values set aside, so that the pilot is given back
  // before the banded cells are first touched.
  // (Written without branches: each value goes to the next slot, which
  // moves on only for a value in band.)
  std::vector<float> kept(std::accumulate(in_band.begin(), in_band.end(), std::size_t{0}) + 1);
  std::size_t n_kept = 0;
  for (std::size_t r = 0; r < rows_; ++r) {
    const std::uint16_t* krow = keys_ + r * cols_;
    const float* prow = pilot_ + r * p;
    const std::uint16_t lo = band_lo_[r], span = band_span_[r];
    for (std::size_t i = 0; i < p; ++i) {
      kept[n_kept] = prow[i];
      n_kept += static_cast<std::uint16_t>(krow[i] - lo) <= span;
    }
  }
  // The banded cells take the pilot's place, in the same pages when they fit.
  pilot_ = nullptr;
  if (total > region_floats_) {
    own_cells_ = allocate_cells<float>(total);
    own_cells_floats_ = total;
    cells_ = own_cells_;
  } else {
    cells_ = region_;
  }
  const float* from = kept.data();
  for (std::size_t r = 0; r < rows_; ++r) {
    std::copy(from, from + in_band[r], cells_ + begin_[r]);
    from += in_band[r];
    tail_[r] = begin_[r] + in_band[r];
  }
}

// The keys of ranks k and k + 1 of a row set, counted over its keys: the
// 12-bit first digit, then the last 4 bits within the digits found.
void RankStore::locate(Wanted& w) {
  const std::size_t n = w.result.n;
  const std::size_t k = n % 2 == 1 ? n / 2 : n / 2 - 1;
  w.want_next = k + 1 < n;
  counts_.assign(kFirst, 0u);
  std::uint32_t* h = counts_.data();
  for (std::size_t r = w.first; r < w.last; ++r) {
    const std::uint16_t* krow = keys_ + r * cols_;
    for (std::size_t c = 0; c < cols_; ++c) ++h[krow[c] >> kLastBits];
  }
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
  matching_.resize(cols_ + 1);
  for (std::size_t r = w.first; r < w.last; ++r) {
    const std::uint16_t* krow = keys_ + r * cols_;
    std::uint16_t* listed = matching_.data();
    std::size_t n = 0;
    for (std::size_t c = 0; c < cols_; ++c) {
      const std::uint16_t key = krow[c];
      const std::size_t digit = key >> kLastBits;
      listed[n] = key;
      n += digit == d0 || digit == d1;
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
// ranks lie in the band and the row's room lasted: one count of the keys
// below, in and above the band, then a selection among the banded cells.
bool RankStore::middle_in_band(Wanted& w) {
  const std::size_t row = w.first;
  if (overflow_[row] != kNoOverflow) return false;
  const std::uint16_t* krow = keys_ + row * cols_;
  const std::uint16_t lo = band_lo_[row];
  const std::uint16_t span = band_span_[row];
  std::size_t below = 0, in = 0, nan = 0, c = 0;
#if defined(__SSE2__)
  const __m128i lo_v = _mm_set1_epi16(static_cast<short>(lo));
  const __m128i span_v = _mm_set1_epi16(static_cast<short>(span));
  const __m128i nan_v = _mm_set1_epi16(-1);
  const __m128i zero = _mm_setzero_si128();
  while (c + 8 <= cols_) {
    // 16-bit lane counts, emptied before they can wrap.
    __m128i below_n = zero, in_n = zero, nan_n = zero;
    const std::size_t stop = std::min(cols_, c + 8 * 4096) / 8 * 8;
    for (; c < stop; c += 8) {
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(krow + c));
      const __m128i is_below = _mm_xor_si128(_mm_cmpeq_epi16(_mm_subs_epu16(lo_v, k), zero), nan_v);
      const __m128i is_in = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(k, lo_v), span_v), zero);
      below_n = _mm_sub_epi16(below_n, is_below);
      in_n = _mm_sub_epi16(in_n, is_in);
      nan_n = _mm_sub_epi16(nan_n, _mm_cmpeq_epi16(k, nan_v));
    }
    alignas(16) std::uint16_t lanes[3][8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), below_n);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), in_n);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), nan_n);
    for (std::size_t i = 0; i < 8; ++i) {
      below += lanes[0][i];
      in += lanes[1][i];
      nan += lanes[2][i];
    }
  }
#endif
  for (; c < cols_; ++c) {
    below += krow[c] < lo;
    in += static_cast<std::uint16_t>(krow[c] - lo) <= span;
    nan += krow[c] == 0xFFFF;
  }
  if (nan != 0) {
    w.result.nan = true;
    return true;
  }
  const std::size_t n = w.result.n;
  const std::size_t k = n % 2 == 1 ? n / 2 : n / 2 - 1;
  const std::size_t top = k + 1 < n ? k + 1 : k;
  if (k < below || top >= below + in) return false;
  const std::span<const float> cells(cells_ + begin_[row], tail_[row] - begin_[row]);
  if (cells.size() != in) throw RuntimeError("the banded cells of a row do not add up to its count");
  const RankPair pair = select_rank_pair(cells, k - below, select_scratch_);
  w.result.at_k = pair.at_k;
  w.result.after_k = k + 1 < n ? pair.after_k : pair.at_k;
  w.done = true;
  return true;
}

// The cells of row `row` holding a wanted key: from the banded cells where
// the band covers the key (and the row's room lasted), otherwise listed as
// missing.
void RankStore::gather(Wanted& w, std::size_t row, std::size_t slot) {
  const std::size_t keys_wanted = w.same_key ? 1 : 2;
  const std::uint16_t* krow = keys_ + row * cols_;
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
    for (std::size_t c = from; c < cols_; ++c)
      if (krow[c] == key) missing_.emplace_back(c, slot * 2 + i);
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
