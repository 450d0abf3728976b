#include "tonewell/dsp/peaks.h"

#include <gtest/gtest.h>

#include <string>

#include "support/reference.h"
#include "tonewell/core/error.h"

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
    const auto x = as_doubles(c["x"]);
    const auto peaks = as_sizes(c["peaks"]);
    EXPECT_EQ(peak_prominences(x, peaks), as_doubles(c["prominences"]));
  }
  const std::vector<double> x{0.0, 1.0, 0.0};
  const std::vector<std::size_t> bad{3};
  EXPECT_THROW(peak_prominences(x, bad), ValueError);
}

}  // namespace
}  // namespace tonewell::dsp
