#include "tonewell/dsp/peaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/reference.h"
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

}  // namespace
}  // namespace tonewell::dsp
