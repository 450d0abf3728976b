// Radix selection on float32 bit patterns against a full sort, and the
// medians built on it against the plain median.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tonewell/core/cpu.h"
#include "tonewell/dsp/select.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::dsp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();

struct Kind {
  const char* name;
  std::function<float(std::mt19937&)> draw;
};

// Value families that stress the bit-pattern order: ties, both zeros,
// denormals next to normals, infinities, values that share every digit but
// the last, and spreads wide enough to empty most buckets.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"small integers (ties)", [](std::mt19937& r) { return static_cast<float>(static_cast<int>(r() % 7)) - 3.0f; }},
      {"all equal", [](std::mt19937&) { return 0.3f; }},
      {"signed zeros", [](std::mt19937& r) { return r() % 2 ? -0.0f : 0.0f; }},
      {"zeros and small integers",
       [](std::mt19937& r) { return (r() % 2 ? -0.0f : 0.0f) + static_cast<float>(static_cast<int>(r() % 3)); }},
      {"denormals", [](std::mt19937& r) { return kDenormMin * static_cast<float>(r() % 64) * (r() % 2 ? 1.0f : -1.0f); }},
      {"denormals and normals",
       [](std::mt19937& r) {
         const float v = r() % 2 ? kDenormMin * static_cast<float>(r() % 1000)
                                 : std::numeric_limits<float>::min() * static_cast<float>(1 + r() % 4);
         return r() % 3 ? v : -v;
       }},
      {"infinities among values",
       [](std::mt19937& r) {
         const unsigned c = r() % 5;
         return c == 0 ? kInf : c == 1 ? -kInf : static_cast<float>(static_cast<int>(r() % 11)) - 5.0f;
       }},
      {"mostly infinite", [](std::mt19937& r) { return r() % 8 ? (r() % 2 ? kInf : -kInf) : 1.0f; }},
      {"neighbouring bit patterns",
       [](std::mt19937& r) { return std::nextafter(1.0f, 2.0f) + static_cast<float>(r() % 8) * std::ldexp(1.0f, -23); }},
      {"wide exponents",
       [](std::mt19937& r) {
         const float v = std::ldexp(static_cast<float>(1 + r() % 1000), static_cast<int>(r() % 200) - 140);
         return r() % 2 ? v : -v;
       }},
      {"magnitudes (Rayleigh-like)",
       [](std::mt19937& r) {
         std::normal_distribution<float> g(0.0f, 1e-3f);
         const float a = g(r), b = g(r);
         return std::sqrt(a * a + b * b);
       }},
      {"levels in dB", [](std::mt19937& r) { return std::normal_distribution<float>(-50.0f, 10.0f)(r); }},
      {"clustered with far outliers",
       [](std::mt19937& r) {
         const unsigned c = r() % 64;
         if (c == 0) return 0.0f;
         if (c == 1) return std::numeric_limits<float>::max();
         if (c == 2) return -kDenormMin;
         return 1.0f + std::ldexp(static_cast<float>(r() % 16), -23);
       }},
      {"two values far apart", [](std::mt19937& r) { return r() % 2 ? 1e-30f : 1e30f; }},
  };
  return k;
}

// Around each switch: the sort of a handful (48), the fitted digits (64 on),
// and the frame lengths of the analysis (2049, 4097).
std::vector<std::size_t> sizes() {
  return {1, 2, 3, 5, 47, 48, 49, 63, 64, 65, 100, 1000, 2049, 4097, 14064, 70001};
}

// The values of ranks k and k + 1 as a full sort orders them.
TEST(SelectRankPair, EqualsSortedRanks) {
  std::mt19937 rng(2024);
  std::vector<float> scratch;
  for (const Kind& kind : kinds()) {
    for (std::size_t n : sizes()) {
      std::vector<float> x(n);
      for (auto& v : x) v = kind.draw(rng);
      std::vector<float> sorted = x;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::size_t> ranks;
      if (n <= 100) {
        for (std::size_t k = 0; k < n; ++k) ranks.push_back(k);
      } else {
        ranks = {0, 1, n / 4, n / 2 - 1, n / 2, n - 2, n - 1};
        for (int i = 0; i < 8; ++i) ranks.push_back(rng() % n);
      }
      for (std::size_t k : ranks) {
        const RankPair got = select_rank_pair(x, k, scratch);
        const float want_after = k + 1 < n ? sorted[k + 1] : sorted[k];
        ASSERT_EQ(got.at_k, sorted[k]) << kind.name << ", n " << n << ", rank " << k;
        ASSERT_EQ(got.after_k, want_after) << kind.name << ", n " << n << ", rank " << k;
      }
    }
  }
}

// Zeros of both signs sort as one value; the key order puts -0 first, so the
// value of a rank is always a zero of the sign its position gives.
TEST(SelectRankPair, KeysFollowTheValueOrder) {
  const std::vector<float> ordered = {-kInf, -3.0f, -std::numeric_limits<float>::min(), -kDenormMin, -0.0f,
                                      0.0f,  kDenormMin, std::numeric_limits<float>::min(), 1.0f,
                                      std::nextafter(1.0f, 2.0f), std::numeric_limits<float>::max(), kInf};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(float_key(ordered[i]), float_key(ordered[i + 1])) << ordered[i] << " vs " << ordered[i + 1];
    const float back = key_float(float_key(ordered[i]));
    EXPECT_EQ(std::signbit(back), std::signbit(ordered[i]));
    EXPECT_EQ(back, ordered[i]);
  }
  std::vector<float> scratch;
  const std::vector<float> zeros = {0.0f, -0.0f, 0.0f, -0.0f};
  const RankPair p = select_rank_pair(zeros, 1, scratch);
  EXPECT_TRUE(std::signbit(p.at_k));
  EXPECT_FALSE(std::signbit(p.after_k));
}

// The selection medians give exactly what the plain median gives, NaN
// included (NaN anywhere, quiet or signalling, of either sign, gives NaN).
TEST(SelectionMedians, EqualPlainMedian) {
  std::mt19937 rng(77);
  std::vector<float> scratch;
  const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::signaling_NaN()};
  for (const Kind& kind : kinds()) {
    for (std::size_t n : sizes()) {
      for (int with_nan = 0; with_nan < 2; ++with_nan) {
        std::vector<float> x(n);
        for (auto& v : x) v = kind.draw(rng);
        if (with_nan) x[rng() % n] = nans[rng() % 3];
        const std::string row = std::string(kind.name) + ", n " + std::to_string(n) + (with_nan ? ", NaN" : "");
        const float want = median(std::span<const float>(x));
        const float got = median_select(x, scratch);
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << row;
        else EXPECT_EQ(got, want) << row;

        // The level median of magnitudes (non-negative values, NaN allowed).
        std::vector<float> mag(n);
        for (std::size_t i = 0; i < n; ++i) mag[i] = std::isnan(x[i]) ? x[i] : std::fabs(x[i]);
        std::vector<float> db(n);
        for (std::size_t i = 0; i < n; ++i) db[i] = magnitude_db(mag[i]);
        const float want_db = median(std::span<const float>(db));
        const float got_db = median_magnitude_db(mag, scratch);
        if (std::isnan(want_db)) EXPECT_TRUE(std::isnan(got_db)) << row;
        else EXPECT_EQ(got_db, want_db) << row;
      }
    }
  }
  EXPECT_TRUE(std::isnan(median_select(std::vector<float>{}, scratch)));
}

// The fitted digits at their upper switch and against std::nth_element on
// random data, NaN at the first, a middle and the last positions (the last
// ones lie past the blocks of four).
TEST(SelectRankPair, FittedDigitsAgreeWithNthElement) {
  std::mt19937 rng(99);
  std::vector<float> scratch;
  for (std::size_t n : {std::size_t{64}, std::size_t{67}, std::size_t{4097}, (std::size_t{1} << 20),
                        (std::size_t{1} << 20) + 1}) {
    std::vector<float> x(n);
    std::exponential_distribution<float> e(1.0f);
    for (auto& v : x) v = e(rng) * (rng() % 2 ? 1.0f : -1.0f);
    for (std::size_t k : {std::size_t{0}, n / 2 - 1, n / 2, n - 1, static_cast<std::size_t>(rng() % n)}) {
      std::vector<float> ref = x;
      std::nth_element(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(k), ref.end());
      const float want_after =
          k + 1 < n ? *std::min_element(ref.begin() + static_cast<std::ptrdiff_t>(k) + 1, ref.end()) : ref[k];
      RankPair got{};
      ASSERT_TRUE(select_rank_pair_if_no_nan(x, k, scratch, got)) << n;
      EXPECT_EQ(got.at_k, ref[k]) << "n " << n << ", rank " << k;
      EXPECT_EQ(got.after_k, want_after) << "n " << n << ", rank " << k;
    }
    for (std::size_t pos : {std::size_t{0}, n / 2, n - 3, n - 1}) {
      std::vector<float> y = x;
      y[pos] = std::numeric_limits<float>::quiet_NaN();
      RankPair got{};
      EXPECT_FALSE(select_rank_pair_if_no_nan(y, n / 2, scratch, got)) << "n " << n << ", NaN at " << pos;
    }
  }
}


std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The key SelectionState::centre holds: the bit pattern as a signed integer
// with the low 31 bits flipped for negative values.
std::int32_t signed_key_of(float v) {
  std::int32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u ^ ((u >> 31) & 0x7FFFFFFF);
}

// The bands a selection may start from: none, the one a selection of the same
// set leaves, a stale one from another set, one ending at the rank's key or
// starting there (the rank at the edge of the packed keys), one narrower
// than a tie, and one covering every key, NaN keys included.
struct Band {
  const char* name;
  std::function<void(SelectionState&, std::int32_t key_at_k)> set;
};
const std::vector<Band>& bands() {
  static const std::vector<Band> b = {
      {"no band", [](SelectionState& s, std::int32_t) { s.spread = -1; }},
      {"centred", [](SelectionState& s, std::int32_t key) { s.centre = key, s.spread = 5; }},
      {"stale", [](SelectionState& s, std::int32_t key) { s.centre = key / 2 + 12345, s.spread = 100; }},
      {"ending at the rank", [](SelectionState& s, std::int32_t key) { s.centre = key - 16, s.spread = 0; }},
      {"starting at the rank", [](SelectionState& s, std::int32_t key) { s.centre = key + 16, s.spread = 0; }},
      {"everything", [](SelectionState& s, std::int32_t) { s.centre = 0, s.spread = std::int64_t{1} << 40; }},
  };
  return b;
}

// Every vector form of the banded selection, from every band, gives the bits
// the selection without a band gives, NaN included: select_rank_pair orders
// NaN keys beyond the infinities, select_rank_pair_if_no_nan refuses them and
// leaves `out` as it was.
TEST(SelectionState, EveryFormAndBandGivesThePlainBits) {
  using core::SimdLevel;
  const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::signaling_NaN()};
  const std::size_t lengths[] = {0, 1, 2, 47, 255, 256, 257, 263, 300, 1000, 2049, 4097, 4111, 14064};
  for (const SimdLevel level : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512}) {
    const core::ScopedSimdCap cap(level);
    if (core::simd_level() != level) continue;  // the processor lacks this form
    std::mt19937 rng(314);
    std::vector<float> scratch;
    SelectionState state;
    for (const Kind& kind : kinds()) {
      for (const std::size_t n : lengths) {
        for (int with_nan = 0; with_nan < 2; ++with_nan) {
          if (n == 0 && with_nan) continue;
          std::vector<float> x(n);
          for (auto& v : x) v = kind.draw(rng);
          if (with_nan) x[rng() % n] = nans[rng() % 3];
          const std::string row = "level " + std::to_string(static_cast<int>(level)) + ", " + kind.name + ", n " +
                                  std::to_string(n) + (with_nan ? ", NaN" : "");
          std::vector<std::size_t> ranks = {0, n / 2, n - 1};
          if (n > 2) ranks.insert(ranks.end(), {1, n / 2 - 1, static_cast<std::size_t>(rng() % n)});
          for (const std::size_t k : ranks) {
            if (k >= n) continue;
            const RankPair want = select_rank_pair(x, k, scratch);
            RankPair want_checked{};
            const bool want_ok = select_rank_pair_if_no_nan(x, k, scratch, want_checked);
            for (const Band& band : bands()) {
              const std::string where = row + ", rank " + std::to_string(k) + ", " + band.name;
              band.set(state, signed_key_of(want.at_k));
              const RankPair got = select_rank_pair(x, k, state);
              ASSERT_EQ(bits(got.at_k), bits(want.at_k)) << where;
              ASSERT_EQ(bits(got.after_k), bits(want.after_k)) << where;
              band.set(state, signed_key_of(want.at_k));
              RankPair got_checked{-7.0f, -7.0f};
              const bool ok = select_rank_pair_if_no_nan(x, k, state, got_checked);
              ASSERT_EQ(ok, want_ok) << where;
              if (ok) {
                ASSERT_EQ(bits(got_checked.at_k), bits(want_checked.at_k)) << where;
                ASSERT_EQ(bits(got_checked.after_k), bits(want_checked.after_k)) << where;
              } else {
                ASSERT_EQ(got_checked.at_k, -7.0f) << where;
                ASSERT_EQ(got_checked.after_k, -7.0f) << where;
              }
            }
          }
          // The medians through a state that follows the sets along.
          std::vector<float> mag(n);
          for (std::size_t i = 0; i < n; ++i) mag[i] = std::isnan(x[i]) ? x[i] : std::fabs(x[i]);
          ASSERT_EQ(bits(median_magnitude_db(mag, state)), bits(median_magnitude_db(mag, scratch))) << row;
          ASSERT_EQ(bits(median_select(x, state)), bits(median_select(x, scratch))) << row;
        }
      }
    }
  }
}

// A run of similar frames, as the analysis feeds them: the band follows the
// median along and every frame's median is the one found without it.
TEST(SelectionState, FollowsARunOfFrames) {
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> scratch;
  for (const core::SimdLevel level : {core::SimdLevel::sse2, core::SimdLevel::avx2, core::SimdLevel::avx512}) {
    const core::ScopedSimdCap cap(level);
    if (core::simd_level() != level) continue;
    SelectionState state;
    std::vector<float> mag(4097);
    for (int frame = 0; frame < 200; ++frame) {
      // The level drifts, now and then it jumps.
      const float scale = (frame % 50 == 49 ? 30.0f : 1.0f) * (1.0f + 0.002f * static_cast<float>(frame));
      for (auto& v : mag) {
        const float a = g(rng), b = g(rng);
        v = scale * std::sqrt(a * a + b * b);
      }
      ASSERT_EQ(bits(median_magnitude_db(mag, state)), bits(median_magnitude_db(mag, scratch)))
          << "level " << static_cast<int>(level) << ", frame " << frame;
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
