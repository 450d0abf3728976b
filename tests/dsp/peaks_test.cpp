#include "tonewell/dsp/peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::dsp {
namespace {

using ::tonewell::testing::as_doubles;
using ::tonewell::testing::load_reference;

std::optional<double> opt(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<double>();
}

std::vector<std::size_t> as_sizes(const Value& v) {
  std::vector<std::size_t> out;
  for (const auto& e : v) out.push_back(e.get<std::size_t>());
  return out;
}

// Plateaus of even and odd width, plateaus at the edges, equal bases, NaN
// samples, inclusive thresholds (height = frame median + 8, prominence 3).
TEST(FindPeaks, MatchesScipyExactly) {
  const Value data = load_reference("dsp_peaks.json")["data"];
  for (const auto& c : data["find_peaks"]) {
    const auto x = as_doubles(c["x"]);
    const auto height = opt(c["height"]);
    const auto prominence = opt(c["prominence"]);
    const std::string what = c["name"].get<std::string>() + " height=" + c["height"].dump() +
                             " prominence=" + c["prominence"].dump();
    const Peaks p = find_peaks(x, height, prominence);
    EXPECT_EQ(p.indices, as_sizes(c["peaks"])) << what;
    if (c.contains("peak_heights")) {
      EXPECT_EQ(p.peak_heights, as_doubles(c["peak_heights"])) << what;
    } else {
      EXPECT_TRUE(p.peak_heights.empty()) << what;
    }
    if (c.contains("prominences")) {
      EXPECT_EQ(p.prominences, as_doubles(c["prominences"])) << what;
      EXPECT_EQ(p.left_bases, as_sizes(c["left_bases"])) << what;
      EXPECT_EQ(p.right_bases, as_sizes(c["right_bases"])) << what;
    } else {
      EXPECT_TRUE(p.prominences.empty()) << what;
    }
  }
}

TEST(FindPeaks, ThresholdsAreInclusive) {
  const std::vector<double> x{0.0, 2.0, 1.0, 3.0, 0.0};
  EXPECT_EQ(find_peaks(x, 3.0).indices, std::vector<std::size_t>{3});
  // Prominences are 1 and 3: a minimum of exactly 3 keeps the second.
  EXPECT_EQ(find_peaks(x, std::nullopt, 3.0).indices, std::vector<std::size_t>{3});
  EXPECT_TRUE(find_peaks(x, std::nullopt, 3.0000001).indices.empty());
  EXPECT_TRUE(find_peaks(x, std::nan("")).indices.empty());
}

TEST(PeakProminences, MatchesScipyAndChecksIndices) {
  const Value data = load_reference("dsp_peaks.json")["data"];
  for (const auto& c : data["peak_prominences"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const auto x = as_doubles(c["x"]);
    const auto peaks = as_sizes(c["peaks"]);
    EXPECT_EQ(peak_prominences(x, peaks), as_doubles(c["prominences"]));
  }
  const std::vector<double> x{0.0, 1.0, 0.0};
  const std::vector<std::size_t> bad{3};
  EXPECT_THROW(peak_prominences(x, bad), ValueError);
}

// The peaks and the median of magnitude levels, with levels computed only
// where needed, equal find_peaks and median of the levels.
TEST(FindPeaksOfMagnitudeDb, EqualsFindPeaksOfLevels) {
  std::mt19937 rng(7);
  std::vector<float> scratch;
  std::vector<std::uint32_t> got;
  LevelCache cache;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = trial < 20 ? static_cast<std::size_t>(trial) : 1 + rng() % (trial % 3 ? 5000 : 20000);
    std::vector<float> mag(n);
    const int kind = trial % 4;
    for (auto& v : mag) {
      if (kind == 0) v = static_cast<float>(rng() % 5) * 0.25f;  // ties, zeros
      else if (kind == 1) v = std::ldexp(static_cast<float>(rng() % 1000), -static_cast<int>(rng() % 80));
      else if (kind == 2) v = 1.0f + std::ldexp(static_cast<float>(rng() % 4), -22);  // distinct, equal levels
      else v = std::exponential_distribution<float>(1.0f)(rng) * 1e-3f;
    }
    if (trial % 41 == 7 && n > 2) mag[n / 2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> db(n);
    for (std::size_t i = 0; i < n; ++i) db[i] = magnitude_db(mag[i]);
    const float want_med = median(std::span<const float>(db));
    const float got_med = median_magnitude_db(mag, scratch);
    if (std::isnan(want_med)) EXPECT_TRUE(std::isnan(got_med)) << trial;
    else EXPECT_EQ(got_med, want_med) << trial;
    const std::vector<double> dbd(db.begin(), db.end());
    std::vector<std::pair<double, double>> conditions{{static_cast<double>(want_med) + 8.0, 3.0},
                                                      {-1e300, 3.0},
                                                      {-400.0, 0.0},
                                                      {-60.0, 0.5},
                                                      {std::numeric_limits<double>::quiet_NaN(), 3.0},
                                                      {std::numeric_limits<double>::infinity(), 0.0},
                                                      {1e300, 3.0}};
    if (trial % 10 == 0 && n > 0) {
      // Heights on and just beside a level of the frame put the magnitude
      // threshold exactly at one of the magnitudes.
      const double on = static_cast<double>(db[n / 3]);
      conditions.insert(conditions.end(),
                        {{on, 3.0}, {std::nextafter(on, 1e300), 3.0}, {std::nextafter(on, -1e300), 3.0}});
    }
    for (const auto& [height, prom] : conditions) {
      const Peaks want = find_peaks(dbd, height, prom);
      find_peaks_of_magnitude_db(mag, height, prom, got, cache);
      ASSERT_EQ(std::vector<std::size_t>(got.begin(), got.end()), want.indices) << trial << " " << height << " " << prom;
    }
  }
}

// The search settles most comparisons of levels by the magnitudes, trusting
// a level to lie within 1e-3 dB of 20 log10 m for magnitudes from 1e-10 to
// 1e30 (it needs less than 4e-3 dB; the logarithm and the roundings stay
// within about 2e-4). Magnitudes spread over that span, and the neighbours
// of powers of ten, where the logarithm crosses whole numbers.
TEST(FindPeaksOfMagnitudeDb, LevelsLieNearTheLogarithm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> exponent(-10.0, 30.0);
  std::vector<float> m;
  for (int i = 0; i < 200000; ++i) m.push_back(static_cast<float>(std::pow(10.0, exponent(rng))));
  for (int e = -10; e <= 29; ++e) {
    float v = static_cast<float>(std::pow(10.0, e));
    for (int j = 0; j < 8; ++j) v = std::nextafter(v, 0.0f);
    for (int j = 0; j < 16; ++j, v = std::nextafter(v, 1e38f)) m.push_back(v);
  }
  double worst = 0.0;
  float previous = -1e9f;
  std::sort(m.begin(), m.end());
  for (const float v : m) {
    const float level = magnitude_db(v);
    worst = std::max(worst, std::fabs(static_cast<double>(level) - 20.0 * std::log10(static_cast<double>(v))));
    EXPECT_GE(level, previous) << v;  // levels never fall as magnitudes grow
    previous = level;
  }
  EXPECT_LT(worst, 1e-3);
}

// Frames built of near ties and of steps right at the prominence: levels
// that differ in the last bits or not at all for distinct magnitudes,
// neighbours within a hair of 3 dB below the peak, magnitudes below and at
// the edges of the span where the levels are compared directly (denormals
// and zeros among them), NaN and infinities, lengths on and off the blocks
// of the scan; every vector form of the scan.
TEST(FindPeaksOfMagnitudeDb, NearTiesAndEdgesEqualFindPeaksOfLevels) {
  for (const core::SimdLevel simd : {core::SimdLevel::sse2, core::SimdLevel::avx2, core::SimdLevel::avx512}) {
    const core::ScopedSimdCap cap(simd);
    if (core::simd_level() != simd) continue;  // the processor lacks this form
    std::mt19937 rng(23);
    const double p3 = std::pow(10.0, -3.0 / 20.0);
    const double ratios[] = {1.0, 1.0 + 1e-7, 1.0 + 2.4e-7, 1.0 - 1e-7, 1.0019, 1.0021, 0.998, 0.9979, 1.5, 0.25,
                             p3, p3 * (1.0 + 1e-7), p3 * (1.0 - 1e-7), p3 * (1.0 + 1e-4), p3 * (1.0 - 1e-4),
                             p3 * 1.0011, p3 * 0.9989, p3 * 1.0013, p3 * 0.9987, 0.0};
    const double scales[] = {1.0, 3e-3, 1e-10, 1.2e-10, 1e-12, 1e30, 9e29, 1e-45};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint32_t> got;
    LevelCache cache;
    for (int trial = 0; trial < 600; ++trial) {
      const std::size_t n = trial < 64 ? static_cast<std::size_t>(trial) : 3 + rng() % 300;
      const double scale = scales[trial % 8];
      std::vector<float> mag(n);
      for (auto& v : mag) {
        // Mostly steps from a few reference magnitudes, so that ratios to the
        // peaks hit the awkward values.
        const double base = scale * (rng() % 3 == 0 ? 1.0 : p3);
        v = static_cast<float>(base * ratios[rng() % std::size(ratios)]);
      }
      if (trial % 13 == 5 && n > 0) mag[rng() % n] = nan;
      if (trial % 17 == 3 && n > 0) mag[rng() % n] = std::numeric_limits<float>::infinity();
      std::vector<double> db(n);
      for (std::size_t i = 0; i < n; ++i) db[i] = static_cast<double>(magnitude_db(mag[i]));
      for (const double prom : {3.0, 3.0 - 1e-9, 3.0 + 1e-9, 2.99, 3.01, 0.5, 0.015, 0.0}) {
        for (const double height : {-1e300, static_cast<double>(magnitude_db(static_cast<float>(scale * p3)))}) {
          find_peaks_of_magnitude_db(mag, height, prom, got, cache);
          ASSERT_EQ(std::vector<std::size_t>(got.begin(), got.end()), find_peaks(db, height, prom).indices)
              << "level " << static_cast<int>(simd) << ", trial " << trial << ", scale " << scale << ", prominence "
              << prom << ", height " << height;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
