/*
 * Checks the windowing, the fit of a spectral slope and the naming of a slope as a colour, on
 * signals built in the tests. Window weights are read back by feeding in ones or a ramp, so an
 * output sample divided by its input is the weight. The slope test rebuilds sums of sines from
 * parameters in a JSON reference and compares compute_psd with the stored frequencies, densities
 * and slope. The last tests cover the class limits and inputs that leave no segment or no usable
 * bin.
 */
#include "tonewell/ai_noise_analyzer/preprocessing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"

namespace tonewell::ai_noise_analyzer::preprocessing {
namespace {

using testing::as_doubles;
using testing::load_reference;

constexpr double kPi = 3.14159265358979323846;

TEST(Preprocess, LengthLimitAndWindowShape) {
  try {
    preprocess(std::vector<float>(1023, 1.0f), 8000.0);
    FAIL() << "1023 samples were accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "信号太短！至少1024 samples");
  }
  const auto w = preprocess(std::vector<float>(1024, 1.0f), 8000.0);
  ASSERT_EQ(w.size(), 1024u);
  EXPECT_EQ(w.front(), 0.0);
  EXPECT_EQ(w.back(), 0.0);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_NEAR(w[i], w[1023 - i], 1e-15) << i;

  std::vector<double> odd(1025);
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = 1.0 + static_cast<double>(i);
  const auto wo = preprocess(odd, 1.0);
  EXPECT_EQ(wo[512], odd[512]);  // the middle weight is 1
  // A weight of 0.5 - 0.5 cos(2 pi i / 1024) is 0.5 at i = 256, a quarter of the way through 1025
  // samples.
  EXPECT_NEAR(wo[256], odd[256] * 0.5, 1e-12);
  EXPECT_EQ(preprocess(odd, 1.0), preprocess(odd, 96000.0));  // fs is not used
}

TEST(ColourPsd, SlopesMatchReference) {
  const Value data = load_reference("analysis_colour.json")["data"];
  ASSERT_EQ(data.size(), 4u);
  for (const auto& c : data) {
    const double power = c["power"].get<double>(), fs = c["fs"].get<double>();
    SCOPED_TRACE(std::to_string(power) + " at " + std::to_string(fs));
    const std::size_t n = c["n"].get<std::size_t>();
    std::vector<double> x(n, 0.0);
    // Squared amplitude falls as fk to the minus power: with power 2, a tone at twice the
    // frequency has a quarter of the power. The tones run from 10 Hz to 3930.3 Hz, and their
    // phases come from a formula, not a generator, so the signal is the same in each run and can
    // be held against stored values.
    for (int k = 0; k < 200; ++k) {
      const double fk = 10.0 + 19.7 * k;
      const double a = std::pow(fk, -power / 2.0);
      const double ph = std::fmod(0.618 * k * k, 2.0 * kPi);
      for (std::size_t i = 0; i < n; ++i) x[i] += a * std::sin(2.0 * kPi * fk * (static_cast<double>(i) / fs) + ph);
    }
    const ColouredPsd r = compute_psd(x, fs, c["nperseg"].get<std::size_t>());
    EXPECT_NEAR(r.result["slope"].get<double>(), c["slope"].get<double>(), 1e-8);
    EXPECT_EQ(r.result["type"], colour_of_slope(c["slope"].get<double>()));
    const auto f = as_doubles(c["f"]), p = as_doubles(c["psd"]);
    for (std::size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(r.f[i], f[i]);
      EXPECT_NEAR(r.psd[i], p[i], 1e-9 * p[i] + 1e-300);
    }
    std::vector<std::string> keys;
    for (auto it = r.result.begin(); it != r.result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"slope", "type"}));
  }
}

TEST(ColourPsd, ClassBoundariesAreStrict) {
  // The limits themselves lie outside the class: 0.2 and -0.2 are mixed while 0.19 is white. NaN
  // compares false with every number, so it falls through to mixed.
  const std::pair<double, const char*> cases[] = {
      {0.0, "white"},   {0.19, "white"},  {0.2, "mixed"},  {-0.2, "mixed"}, {-0.5, "mixed"},
      {-0.81, "pink"},  {-1.19, "pink"},  {-1.21, "mixed"}, {-1.5, "mixed"}, {-1.81, "brown"},
      {-2.19, "brown"}, {-2.21, "mixed"},  {1.0, "mixed"},
      {std::numeric_limits<double>::quiet_NaN(), "mixed"},
  };
  for (const auto& [slope, type] : cases) EXPECT_STREQ(colour_of_slope(slope), type) << slope;
}

TEST(ColourPsd, ShortSignalsAndUnusableBins) {
  // At most nperseg // 2 samples: the overlap is not shorter than the segment.
  EXPECT_THROW(compute_psd(std::vector<double>(1024, 1.0), 8000.0), ValueError);
  EXPECT_THROW(compute_psd(std::vector<double>(100, 1.0), 8000.0, 0), ValueError);
  // Between nperseg // 2 and nperseg: one segment of the signal's own length.
  std::vector<double> x(1500);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.001 * (i % 7);
  const ColouredPsd r = compute_psd(x, 8000.0);
  // One segment of 1500 samples gives 1500 / 2 + 1 = 751 one-sided bins.
  EXPECT_EQ(r.f.size(), 751u);
  // A constant signal has no power once the segment means are removed.
  const ColouredPsd flat = compute_psd(std::vector<double>(4096, 2.0), 8000.0);
  EXPECT_TRUE(std::isnan(flat.result["slope"].get<double>()));
  EXPECT_EQ(flat.result["type"], "mixed");
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::preprocessing
