#include "tonewell/filter_designer/iir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"

namespace tonewell::filter_designer::iir {
namespace {

using testing::as_doubles;
using testing::load_reference;

dsp::Sos design(const Value& args) {
  const double center = args[0].get<double>(), fs = args[1].get<double>();
  if (args.size() == 2) return design_iir_notch(center, fs);
  return design_iir_notch(center, fs, args[2].get<double>());
}

TEST(DesignIirNotch, SectionMatchesReferenceWithZeroAtCentreAndUnityAtDc) {
  const Value data = load_reference("dsp_designers.json")["data"];
  for (const auto& c : data["iir"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const dsp::Sos sos = design(c["args"]);
    ASSERT_EQ(sos.size(), 1u) << c["args"].dump();
    const std::vector<double> want = as_doubles(c["sos"][0]);
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(sos[0][i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i])))
          << c["args"].dump() << " [" << i << "]";
    EXPECT_EQ(sos[0][3], 1.0);
    const double center = c["args"][0].get<double>(), fs = c["args"][1].get<double>();
    const std::vector<double> b(sos[0].begin(), sos[0].begin() + 3), a(sos[0].begin() + 3, sos[0].end());
    const dsp::FrequencyResponse r = dsp::freqz_at(b, a, std::vector<double>{0.0, center}, fs);
    // At a low centre the DC gain is a ratio of two small sums, so the last
    // bits of the reference's coefficients move it by up to ~1e-11.
    EXPECT_NEAR(std::abs(r.h[0]), c["gain_dc"].get<double>(), 1e-10);
    EXPECT_NEAR(std::abs(r.h[0]), 1.0, 1e-10);
    // The reference's own centre gain is not exactly 0 (about 1e-12).
    EXPECT_NEAR(std::abs(r.h[1]), 0.0, 1e-9) << c["args"].dump();
  }
}

TEST(DesignIirNotch, DefaultQIsThirty) {
  EXPECT_EQ(design_iir_notch(50.0, 48000.0), design_iir_notch(50.0, 48000.0, 30.0));
  EXPECT_NE(design_iir_notch(50.0, 48000.0), design_iir_notch(50.0, 48000.0, 10.0));
}

TEST(DesignIirNotch, ErrorsReachTheCaller) {
  const Value data = load_reference("dsp_designers.json")["data"];
  for (const auto& c : data["iir_errors"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::string kind = c["error"]["kind"].get<std::string>();
    try {
      design(c["args"]);
      ADD_FAILURE() << c["args"].dump();
    } catch (const Error& e) {
      // A Q of 0 divides by zero in the reference; here it is rejected as
      // a bad value before any division, like any Q that is not above 0.
      if (c["args"].size() == 3 && c["args"][2].get<double>() == 0.0) {
        EXPECT_STREQ(e.kind(), "ValueError");
      } else {
        EXPECT_EQ(e.kind(), kind) << c["args"].dump();
        EXPECT_EQ(e.message(), c["error"]["message"].get<std::string>()) << c["args"].dump();
      }
    }
  }
  for (double q : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(design_iir_notch(50.0, 48000.0, q), ValueError) << q;
  EXPECT_THROW(design_iir_notch(50.0, 0.0), ZeroDivisionError);
  // The band edges themselves are accepted.
  EXPECT_EQ(design_iir_notch(0.0, 48000.0).size(), 1u);
  EXPECT_EQ(design_iir_notch(24000.0, 48000.0).size(), 1u);
}

}  // namespace
}  // namespace tonewell::filter_designer::iir
