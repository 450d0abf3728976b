#pragma once
// Exact medians of the rows of a large float32 matrix that is never held
// whole.
//
// Each value is kept as a 16-bit key (the top half of its order-preserving
// bit pattern; NaN of any sign or payload is the largest key), which is
// enough to find, by counting, the key of every rank. The exact values are
// needed only for the cells whose key is that of a wanted rank; the store
// keeps them for a band of keys around each row's middle, a band fixed from
// a pilot sample of the columns (every `pilot_stride`-th column, added
// before the others). A wanted key outside a row's band, or past the room
// kept for the row, is settled by computing its cells' columns again
// through the caller's `recompute`, which must give every value exactly as
// it was added. Results are therefore exact for every input; only the work
// depends on how well the pilot predicts the middle.
//
// Memory: 2 bytes a cell for the keys, 4 bytes a pilot cell while the pilot
// is taken, then 4 bytes for each banded cell (about 4.5 / sqrt(pilot
// columns) of the cells, with room to spare).
//
// Speed: the keys are held in groups of 8 columns (each group row after
// row), so that each 8 columns added are written as one run; as they come,
// each row's keys below and in its band are counted, so that a row's middle
// found in its band needs no pass over its keys. The processor's widest
// vector level (core::simd_level) is used; every level gives the same
// results.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "tonewell/dsp/select.h"

namespace tonewell::dsp {

// The 16-bit key of a value: float_key's top half, NaN above every other.
inline std::uint16_t rank_key16(float v) {
  return v != v ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(float_key(v) >> 16);
}

struct RankStoreOptions {
  // Every pilot_stride-th column (from column 0) is a pilot column.
  std::size_t pilot_stride = 8;
  // The band around a row's pilot median: this many standard deviations of
  // the pilot's rank of the true median (sqrt(pilot) / 2) on each side.
  double band_sigmas = 4.5;
  // Room kept for a row's banded cells: this multiple of the count its
  // pilot predicts, plus `spare_cells`.
  double room_factor = 1.25;
  std::size_t spare_cells = 32;
};

// The middle of a set of n values: its ranks k and k + 1 (0-based, k + 1
// the same as k when past the end), k = n / 2 for odd n and n / 2 - 1 for
// even n, as select_rank_pair gives them; `nan` when a value is NaN.
struct MiddlePair {
  bool nan = false;
  float at_k = 0.0f;
  float after_k = 0.0f;
  std::size_t n = 0;
};

class RankStore {
 public:
  static constexpr std::size_t kMaxRows = 65535;

  // Rows x cols cells (at most kMaxRows rows, else ValueError); raises
  // std::bad_alloc when the keys do not fit.
  RankStore(std::size_t rows, std::size_t cols, RankStoreOptions options = {});
  ~RankStore();
  RankStore(const RankStore&) = delete;
  RankStore& operator=(const RankStore&) = delete;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }

  // The columns are added in store order: the pilot columns (0, stride,
  // 2 stride, ...) first, then the others ascending. column_at(p) is the
  // column at position p of that order.
  std::size_t column_at(std::size_t position) const {
    if (position < pilot_cols_) return position * stride_;
    const std::size_t q = position - pilot_cols_;
    return q / (stride_ - 1) * stride_ + q % (stride_ - 1) + 1;
  }

  // The columns at positions [first, first + count): the value of row r of
  // the column at position first + b is block[b * ld + r]. Blocks come in
  // position order, each position once.
  void add_block(std::size_t first, std::size_t count, const float* block, std::size_t ld);

  // The middle pairs of row sets, each the rows [first, second) over every
  // column, once every column was added. `recompute(col, dst)` writes the
  // rows() values of column col.
  using Recompute = std::function<void(std::size_t, float*)>;
  std::vector<MiddlePair> middles(std::span<const std::pair<std::size_t, std::size_t>> row_sets,
                                  const Recompute& recompute);

  // Cells and columns computed again by the last middles().
  std::size_t recomputed_cells() const { return recomputed_cells_; }
  std::size_t recomputed_columns() const { return recomputed_columns_; }

 private:
  static constexpr std::size_t kNoOverflow = std::numeric_limits<std::size_t>::max();

  void finish_pilot();
  void keep_banded(std::size_t position, const float* values, const std::uint16_t* listed, std::size_t n);
  // Keys of position group g (positions 8 g .. 8 g + width - 1): row r's at
  // group_keys(g)[r * group_width(g) + position % 8].
  std::size_t group_width(std::size_t g) const { return std::min<std::size_t>(8, cols_ - g * 8); }
  std::uint16_t* group_keys(std::size_t g) const { return keys_ + g * 8 * rows_; }
  template <class F>
  void each_key(std::size_t row, std::size_t from, F&& f) const;
  struct Wanted;
  bool middle_in_band(Wanted& w);
  void locate(Wanted& w);
  void gather(Wanted& w, std::size_t row, std::size_t slot);

  std::size_t rows_, cols_, stride_, pilot_cols_;
  RankStoreOptions options_;
  // The keys in groups of 8 positions, each group row after row (rows x 8
  // keys, the last group as wide as the positions left), in the arena.
  std::uint16_t* keys_ = nullptr;
  // One arena holds the keys and a region for first the pilot, then the
  // banded cells (which get a block of their own if they outgrow it).
  float* arena_ = nullptr;
  std::size_t arena_floats_ = 0;
  float* region_ = nullptr;
  std::size_t region_floats_ = 0;
  float* own_cells_ = nullptr;
  std::size_t own_cells_floats_ = 0;
  float* pilot_ = nullptr;  // pilot_[r * pilot_cols_ + position], while the pilot is taken
  std::size_t added_ = 0;          // positions added
  bool banded_ = false;
  std::vector<std::uint16_t> band_lo_, band_span_;  // band: keys lo .. lo + span
  // Banded cells of row r: cells_[begin_[r] .. tail_[r]), room up to end_[r]
  // (one slot past it takes the writes that are not kept).
  std::vector<std::size_t> begin_, tail_, end_, overflow_;
  float* cells_ = nullptr;
  // The cells to compute again: (position, 2 * wanted + which key), and row.
  std::vector<std::pair<std::size_t, std::size_t>> missing_;
  std::vector<std::size_t> missing_rows_;
  std::vector<std::uint32_t> counts_;
  std::vector<float> select_scratch_;
  // Per row, over the columns added: keys below the band, in it, and NaN.
  std::vector<std::uint32_t> below_, in_, nan_;
  std::vector<std::uint16_t> listed_;  // rows in band of the current 8 columns
  std::vector<std::uint16_t> row_keys_;
  std::vector<std::uint16_t> matching_;
  std::size_t recomputed_cells_ = 0, recomputed_columns_ = 0;
};

}  // namespace tonewell::dsp
