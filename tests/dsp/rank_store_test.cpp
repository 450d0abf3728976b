// The rank store's middles against a full sort of the values it was given,
// over value families, sizes and settings that send it down every path:
// middles found in the band, keys outside it, rows whose room ran out, and
// pilots that say nothing of the other columns; at every vector level the
// processor has (whole tiles of 8 columns go through the level's form).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/rank_store.h"
#include "tonewell/dsp/select.h"

namespace tonewell::dsp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A value family: value(rng, row, col, cols).
struct Family {
  const char* name;
  std::function<float(std::mt19937&, std::size_t, std::size_t, std::size_t)> value;
};

float rayleigh(std::mt19937& r, float scale) {
  std::normal_distribution<float> g(0.0f, scale);
  const float a = g(r), b = g(r);
  return std::sqrt(a * a + b * b);
}

const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"stationary magnitudes",
       [](std::mt19937& r, std::size_t row, std::size_t, std::size_t) {
         return rayleigh(r, 1e-3f * static_cast<float>(1 + row % 5));
       }},
      {"level step halfway",
       [](std::mt19937& r, std::size_t, std::size_t c, std::size_t cols) {
         return rayleigh(r, c < cols / 2 ? 1e-3f : 1e-1f);
       }},
      {"pilot columns unlike the rest",
       [](std::mt19937& r, std::size_t, std::size_t c, std::size_t) {
         return c % 8 == 0 ? 100.0f + rayleigh(r, 1.0f) : rayleigh(r, 1e-3f);
       }},
      {"tone in some rows",
       [](std::mt19937& r, std::size_t row, std::size_t c, std::size_t) {
         return row % 4 == 1 && c % 3 != 0 ? 5.0f + rayleigh(r, 1e-2f) : rayleigh(r, 1e-2f);
       }},
      {"ties", [](std::mt19937& r, std::size_t, std::size_t, std::size_t) { return static_cast<float>(r() % 4); }},
      {"all equal", [](std::mt19937&, std::size_t, std::size_t, std::size_t) { return 0.25f; }},
      {"zeros, denormals and infinities",
       [](std::mt19937& r, std::size_t, std::size_t, std::size_t) {
         const unsigned k = r() % 6;
         return k == 0 ? 0.0f
                : k == 1 ? -0.0f
                : k == 2 ? std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + r() % 9)
                : k == 3 ? kInf
                         : rayleigh(r, 1.0f);
       }},
      {"signed values", [](std::mt19937& r, std::size_t, std::size_t, std::size_t) {
         return std::normal_distribution<float>(0.0f, 3.0f)(r);
       }},
      {"NaN in every fifth row",
       [](std::mt19937& r, std::size_t row, std::size_t c, std::size_t) {
         return row % 5 == 2 && c % 7 == 3 ? (r() % 2 ? kNaN : -kNaN) : rayleigh(r, 1.0f);
       }},
  };
  return f;
}

struct Setting {
  const char* name;
  RankStoreOptions options;
};

const std::vector<Setting>& settings() {
  static const std::vector<Setting> s = {
      {"defaults", {}},
      {"no band and no room", {8, 0.0, 0.0, 0}},
      {"pilot of every column", {1, 4.5, 1.25, 32}},
      {"pilot of one column", {100000, 4.5, 1.25, 32}},
      {"stride 3, narrow band", {3, 0.5, 1.0, 1}},
  };
  return s;
}

// The middle pair a full sort gives, in the store's terms.
MiddlePair sorted_middle(std::vector<float> v) {
  MiddlePair m;
  m.n = v.size();
  if (std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); })) {
    m.nan = true;
    return m;
  }
  std::sort(v.begin(), v.end(), [](float a, float b) { return float_key(a) < float_key(b); });
  const std::size_t n = v.size();
  const std::size_t k = n % 2 == 1 ? n / 2 : n / 2 - 1;
  m.at_k = v[k];
  m.after_k = k + 1 < n ? v[k + 1] : v[k];
  return m;
}

struct Filled {
  std::vector<float> matrix;  // matrix[r * cols + c]
  std::size_t calls = 0;      // recompute calls
};

Filled fill(const Family& fam, std::size_t rows, std::size_t cols, std::mt19937& rng) {
  Filled f;
  f.matrix.resize(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) f.matrix[r * cols + c] = fam.value(rng, r, c, cols);
  return f;
}

// Every row alone.
std::vector<std::pair<std::size_t, std::size_t>> single_rows(std::size_t rows) {
  std::vector<std::pair<std::size_t, std::size_t>> sets;
  for (std::size_t r = 0; r < rows; ++r) sets.emplace_back(r, r + 1);
  return sets;
}

// The vector levels this processor has, each with its name.
std::vector<std::pair<core::SimdLevel, const char*>> levels() {
  std::vector<std::pair<core::SimdLevel, const char*>> out;
  for (const auto& [level, name] : {std::pair{core::SimdLevel::sse2, "sse2"}, std::pair{core::SimdLevel::avx2, "avx2"},
                                    std::pair{core::SimdLevel::avx512, "avx512"}}) {
    const core::ScopedSimdCap cap(level);
    if (core::simd_level() == level) out.emplace_back(level, name);
  }
  return out;
}

// Runs the store over a matrix, adding blocks in store order (of varying
// sizes, or `block` columns each when given), and returns the middles of
// `sets`.
std::vector<MiddlePair> store_middles(RankStore& store, Filled& f, std::size_t rows, std::size_t cols,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& sets,
                                      std::mt19937& rng, std::size_t block_cols = 0) {
  const std::size_t ld = rows + 3;
  std::vector<float> block;
  for (std::size_t p0 = 0; p0 < cols;) {
    const std::size_t count = std::min<std::size_t>(cols - p0, block_cols != 0 ? block_cols : 1 + rng() % 9);
    block.assign(count * ld, -1.0f);
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t c = store.column_at(p0 + b);
      for (std::size_t r = 0; r < rows; ++r) block[b * ld + r] = f.matrix[r * cols + c];
    }
    store.add_block(p0, count, block.data(), ld);
    p0 += count;
  }
  return store.middles(sets, [&](std::size_t c, float* dst) {
    ++f.calls;
    for (std::size_t r = 0; r < rows; ++r) dst[r] = f.matrix[r * cols + c];
  });
}

std::string describe(const MiddlePair& m) {
  if (m.nan) return "NaN";
  return std::to_string(m.at_k) + " / " + std::to_string(m.after_k) + " (keys " + std::to_string(float_key(m.at_k)) +
         ", " + std::to_string(float_key(m.after_k)) + ")";
}

TEST(RankStore, MiddlesEqualAFullSort) {
  // Shapes: rows around the 8- and 16-row steps of the vector forms, and
  // blocks of varying sizes or of 24 columns (as the analysis adds them).
  struct Shape {
    std::size_t rows, cols, block;
  };
  const std::vector<Shape> shapes = {{1, 1, 0},      {3, 2, 0},      {5, 7, 0}, {17, 100, 0},
                                     {33, 1001, 0}, {40, 203, 24}, {9, 64, 8}};
  for (const auto& [level, level_name] : levels()) {
    const core::ScopedSimdCap cap(level);
    std::mt19937 rng(77);
    std::size_t recomputed_somewhere = 0;
    for (const Family& fam : families()) {
      for (const Setting& set : settings()) {
        for (const auto& [rows, cols, block] : shapes) {
          Filled f = fill(fam, rows, cols, rng);
          // Every row alone, runs of up to five rows, and every row at once.
          std::vector<std::pair<std::size_t, std::size_t>> sets = single_rows(rows);
          for (std::size_t r = 0; r < rows; r += 2) sets.emplace_back(r, std::min(rows, r + 1 + rng() % 5));
          sets.emplace_back(0, rows);
          RankStore store(rows, cols, set.options);
          const std::vector<MiddlePair> got = store_middles(store, f, rows, cols, sets, rng, block);
          recomputed_somewhere += store.recomputed_cells();
          ASSERT_EQ(got.size(), sets.size());
          for (std::size_t i = 0; i < sets.size(); ++i) {
            std::vector<float> values;
            for (std::size_t r = sets[i].first; r < sets[i].second; ++r)
              values.insert(values.end(), f.matrix.begin() + static_cast<std::ptrdiff_t>(r * cols),
                            f.matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
            const MiddlePair want = sorted_middle(values);
            const std::string where = std::string(level_name) + ", " + fam.name + ", " + set.name + ", " +
                                      std::to_string(rows) + " x " +
                                      std::to_string(cols) + ", rows " + std::to_string(sets[i].first) + ".." +
                                      std::to_string(sets[i].second);
            ASSERT_EQ(got[i].n, want.n) << where;
            ASSERT_EQ(got[i].nan, want.nan) << where;
            if (want.nan) continue;
            ASSERT_EQ(float_key(got[i].at_k), float_key(want.at_k)) << where << ": " << describe(got[i]) << " vs "
                                                                    << describe(want);
            ASSERT_EQ(float_key(got[i].after_k), float_key(want.after_k))
                << where << ": " << describe(got[i]) << " vs " << describe(want);
          }
        }
      }
    }
    // The settings above must have sent some keys to the recomputation.
    EXPECT_GT(recomputed_somewhere, 0u) << level_name;
  }
}

// A pilot that misleads the band, and rows whose room runs out, cost
// recomputation but never a wrong middle; a faithful pilot costs none.
TEST(RankStore, RecomputesOnlyWhatTheBandMisses) {
  std::mt19937 rng(5);
  const std::size_t rows = 9, cols = 4000;
  auto run = [&](const Family& fam, RankStoreOptions options) {
    Filled f = fill(fam, rows, cols, rng);
    RankStore store(rows, cols, options);
    store_middles(store, f, rows, cols, single_rows(rows), rng);
    // Each column is computed again once, however many of its cells are wanted.
    EXPECT_EQ(store.recomputed_columns(), f.calls);
    EXPECT_LE(store.recomputed_columns(), store.recomputed_cells());
    return store.recomputed_cells();
  };
  for (const auto& [level, level_name] : levels()) {
    SCOPED_TRACE(level_name);
    const core::ScopedSimdCap cap(level);
    EXPECT_EQ(run(families()[0], {}), 0u);
    EXPECT_GT(run(families()[2], {}), 0u);
    EXPECT_GT(run(families()[0], {8, 4.5, 0.0, 0}), 0u);
  }
}

TEST(RankStore, RefusesMisuse) {
  const float column[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_THROW(RankStore(RankStore::kMaxRows + 1, 2), ValueError);
  {
    RankStore s(4, 3);
    EXPECT_THROW(s.add_block(1, 1, column, 4), RuntimeError);  // out of order
    EXPECT_THROW(s.add_block(0, 1, column, 3), RuntimeError);  // rows shorter than the store's
    s.add_block(0, 1, column, 4);
    const std::pair<std::size_t, std::size_t> all{0, 4};
    EXPECT_THROW(s.middles({&all, 1}, [](std::size_t, float*) {}), RuntimeError);  // columns missing
  }
  {
    // A recomputed column unlike the one added.
    RankStore s(1, 64, {8, 0.0, 0.0, 0});
    std::vector<float> v(64);
    for (std::size_t c = 0; c < 64; ++c) v[c] = static_cast<float>(c % 8 == 0 ? 1000 + c : c);
    for (std::size_t p = 0; p < 64; ++p) {
      const float x = v[s.column_at(p)];
      s.add_block(p, 1, &x, 1);
    }
    const std::pair<std::size_t, std::size_t> row{0, 1};
    EXPECT_THROW(s.middles({&row, 1}, [](std::size_t, float* dst) { dst[0] = -5.0f; }), RuntimeError);
  }
}

}  // namespace
}  // namespace tonewell::dsp
