/*
 * Checks design_fir_lpf against stored reference taps, against properties of the default design
 * and against stored errors. The design helper turns an argument row of the reference file into a
 * call, so the tap test and the error test reach the designer by the same path.
 */
#include "tonewell/filter_designer/fir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/filters.h"

namespace tonewell::filter_designer::fir {
namespace {

using testing::as_doubles;
using testing::load_reference;

// A row of two values leaves the rest to the default arguments, so those are tested too; a longer
// row must also hold an integer and a string.
std::vector<double> design(const Value& args) {
  const double cutoff = args[0].get<double>(), fs = args[1].get<double>();
  if (args.size() == 2) return design_fir_lpf(cutoff, fs);
  return design_fir_lpf(cutoff, fs, args[2].get<int>(), args[3].get<std::string>());
}

TEST(DesignFirLpf, TapsMatchReference) {
  const Value data = load_reference("dsp_designers.json")["data"];
  for (const auto& c : data["fir"]) {
    const std::vector<double> want = as_doubles(c["taps"]);
    const std::vector<double> got = design(c["args"]);
    ASSERT_EQ(got.size(), want.size()) << c["args"].dump();
    // The tolerance follows the largest tap: a peak of 0.25 allows 2.5e-10 at each index. Taps
    // near zero could fail a tolerance relative to their own size through rounding alone.
    double scale = 0.0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-9 * scale) << c["args"].dump() << " [" << i << "]";
  }
}

TEST(DesignFirLpf, DefaultsGiveSixtyFourSymmetricHannTapsWithUnitSum) {
  const std::vector<double> taps = design_fir_lpf(1000.0, 8000.0);
  ASSERT_EQ(taps.size(), 64u);
  double sum = 0.0;
  for (double v : taps) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // Tap 0 pairs with tap 63, and tap 31 with tap 32.
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], taps[63 - i], 1e-16) << i;
  // A symmetric Hann window ends in zeros.
  EXPECT_EQ(taps.front(), 0.0);
  // 1000 Hz at 8 kHz is a quarter of the Nyquist frequency.
  EXPECT_EQ(taps, dsp::firwin(64, 0.25, "hann"));
  // Unity gain at 0 Hz.
  const dsp::FrequencyResponse r =
      dsp::freqz_at(taps, std::vector<double>{1.0}, std::vector<double>{0.0}, 8000.0);
  // The gain at 0 Hz is the sum of the taps, so this agrees with the sum checked above.
  EXPECT_NEAR(std::abs(r.h[0]), 1.0, 1e-14);
}

TEST(DesignFirLpf, ErrorsReachTheCaller) {
  const Value data = load_reference("dsp_designers.json")["data"];
  for (const auto& c : data["fir_errors"]) {
    const std::string kind = c["error"]["kind"].get<std::string>();
    const std::string message = c["error"]["message"].get<std::string>();
    try {
      design(c["args"]);
      // Reached when the design returned without throwing, which is a failure for these rows.
      ADD_FAILURE() << c["args"].dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind) << c["args"].dump();
      EXPECT_EQ(e.message(), message) << c["args"].dump();
    }
  }
  // No taps at all is rejected rather than returning an empty filter.
  EXPECT_THROW(design_fir_lpf(1000.0, 8000.0, 0), ValueError);
  EXPECT_THROW(design_fir_lpf(1000.0, 8000.0, -3), ValueError);
}

}  // namespace
}  // namespace tonewell::filter_designer::fir
