/*
 * Checks the diagnosis that turns an analysis, a design, its metrics and an optional suppression
 * target into a status with a reason and, in some branches, a suggestion. A table takes it through
 * its branches with inputs placed on or next to the thresholds, and compares the whole output as
 * text. Two shorter tests fix where the target may come from and which errors malformed input
 * raises. The target steers the flow: without one the result is NO_TONAL or UNKNOWN, and with one
 * the suppression is judged first and the causes of a shortfall after it.
 */
#include "tonewell/logic/design_diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"

namespace tonewell::logic::design_diagnosis {
namespace {

using testing::J;
using testing::keys_of;

// The numbers are passed as JSON text so that a case can also insert NaN, -Infinity or a quoted
// string. The joined string lives until J has returned, so handing over its c_str() is sound.
Value metrics(const char* supp, const char* improvement = "2.0") {
  return J((std::string(R"({"tonal_suppression_db": )") + supp + R"(, "snr_improvement_db": )" + improvement + "}")
               .c_str());
}

const char* kPeaks = R"({"tonal_peaks": [{"freq": 50.0, "prominence": 12.0}, {"freq": 1000.123, "prominence": 30.0}]})";
// Just under the prominence of 10 at which a peak no longer counts as weak; the "insufficient
// depth" case uses exactly 10.
const char* kWeakPeaks = R"({"tonal_peaks": [{"freq": 50.0, "prominence": 9.99}]})";
const char* kNotch = R"({"pipeline": [{"type": "iir_notch"}, {"type": "fir_lpf"}]})";
// Differs from kNotch only in lacking the iir_notch stage, which is what leads to
// "no_notch_applied".
const char* kNoNotch = R"({"pipeline": [{"type": "fir_lpf"}]})";

// A reached target wins even with no peaks, and 20.0 against 20 is reached. A gap of 2.0 is
// marginal and one of 3.0 is a full failure. Among the failures a missing notch is reported before
// the noise floor, since an SNR improvement of -4.0 would fit both. An improvement of 0.4 points
// to the noise floor and 0.5 does not. Confidence is high only above an improvement of 1.0.
TEST(DesignDiagnosis, Branches) {
  struct Case {
    const char* name;
    const char* analysis;
    const char* design;
    Value metrics;
    const char* spec;  // nullptr: none
    const char* expected;
  };
  // Figures are rounded to two places: 30 - 25.678 = 4.322 gives a gap of 4.32, and 2.675 gives
  // 2.67 because its nearest double lies just below it. A dominant frequency of 0 is left out of
  // the output, and a null freq falls back to freq_hz. Peaks of equal prominence go to the first,
  // so 80.0 beats 90.0, and a null prominence ranks as 0. A target of -5 counts as no target,
  // which is why a suppression of 10 gives UNKNOWN and not PASS.
  const Case cases[] = {
      {"no target, no peaks", R"({"tonal_peaks": []})", kNotch, metrics("30.0"), nullptr,
       R"({"status": "NO_TONAL", "reason": "no_significant_tonal_detected",
           "suggestion": "check sensitivity or verify signal"})"},
      {"no target, peaks", kPeaks, kNotch, metrics("30.0"), "{}",
       R"({"status": "UNKNOWN", "reason": "unclassified_case"})"},
      {"target reached, medium", kPeaks, kNotch, metrics("20.0", "1.0"), R"({"min_tonal_suppression_db": 20})",
       R"({"status": "PASS", "reason": "target_suppression_achieved", "confidence": "medium"})"},
      {"target reached, high", kPeaks, kNotch, metrics("20.0", "1.01"), R"({"min_tonal_suppression_db": 20})",
       R"({"status": "PASS", "reason": "target_suppression_achieved", "confidence": "high"})"},
      {"pass beats no peaks", R"({})", kNotch, metrics("25.0"), R"({"min_tonal_suppression_db": "20"})",
       R"({"status": "PASS", "reason": "target_suppression_achieved", "confidence": "high"})"},
      {"suppression NaN", kPeaks, kNotch, metrics("NaN"), R"({"min_tonal_suppression_db": 20})",
       R"({"status": "UNKNOWN", "reason": "unclassified_case"})"},
      {"marginal", kPeaks, kNotch, metrics("18.0"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 18.0, "target_db": 20.0, "gap_db": 2.0, "snr_improvement_db": 2.0,
           "dominant_freq_hz": 1000.12, "status": "MARGINAL_FAIL", "reason": "near_target_but_limited",
           "limiting_factor": "tradeoff_with_snr", "suggestion": "slightly increase Q or relax spec"})"},
      {"gap 3.0, no notch", kPeaks, kNoNotch, metrics("17.0", "-4.0"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 17.0, "target_db": 20.0, "gap_db": 3.0, "snr_improvement_db": -4.0,
           "dominant_freq_hz": 1000.12, "status": "FAIL", "reason": "no_notch_applied",
           "suggestion": "check detection threshold"})"},
      {"noise floor", kPeaks, kNotch, metrics("10.0", "0.4"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 10.0, "target_db": 20.0, "gap_db": 10.0, "snr_improvement_db": 0.4,
           "dominant_freq_hz": 1000.12, "status": "FAIL", "reason": "noise_floor_limitation",
           "limiting_factor": "broadband_noise", "suggestion": "add FIR filtering or adjust bandwidth"})"},
      {"weak tonal", kWeakPeaks, kNotch, metrics("10.0", "0.5"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 10.0, "target_db": 20.0, "gap_db": 10.0, "snr_improvement_db": 0.5,
           "dominant_freq_hz": 50.0, "status": "FAIL", "reason": "weak_tonal",
           "suggestion": "increase sensitivity"})"},
      {"insufficient depth", R"({"tonal_peaks": [{"freq": 50.0, "prominence": 10}]})", kNotch, metrics("10.0", "0.5"),
       R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 10.0, "target_db": 20.0, "gap_db": 10.0, "snr_improvement_db": 0.5,
           "dominant_freq_hz": 50.0, "status": "FAIL", "reason": "insufficient_notch_depth",
           "suggestion": "increase Q or allow higher Q"})"},
      {"rounding", R"({"tonal_peaks": [{"freq": 0, "prominence": 12.0}]})", kNotch, metrics("25.678", "2.675"),
       R"({"min_tonal_suppression_db": 30})",
       R"({"current_suppression_db": 25.68, "target_db": 30.0, "gap_db": 4.32, "snr_improvement_db": 2.67,
           "status": "FAIL", "reason": "insufficient_notch_depth", "suggestion": "increase Q or allow higher Q"})"},
      {"freq_hz fallback", R"({"tonal_peaks": [{"freq": null, "freq_hz": 60.004, "prominence": 12.0}]})", kNotch,
       metrics("19.0"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 19.0, "target_db": 20.0, "gap_db": 1.0, "snr_improvement_db": 2.0,
           "dominant_freq_hz": 60.0, "status": "MARGINAL_FAIL", "reason": "near_target_but_limited",
           "limiting_factor": "tradeoff_with_snr", "suggestion": "slightly increase Q or relax spec"})"},
      {"equal prominence: first; none prominence is 0",
       R"({"tonal_peaks": [{"freq": 70.0, "prominence": null}, {"freq": 80.0, "prominence": 5},
                           {"freq": 90.0, "prominence": 5}]})",
       kNotch, metrics("19.0"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": 19.0, "target_db": 20.0, "gap_db": 1.0, "snr_improvement_db": 2.0,
           "dominant_freq_hz": 80.0, "status": "MARGINAL_FAIL", "reason": "near_target_but_limited",
           "limiting_factor": "tradeoff_with_snr", "suggestion": "slightly increase Q or relax spec"})"},
      {"minus infinity", kPeaks, kNotch, metrics("-Infinity"), R"({"min_tonal_suppression_db": 20})",
       R"({"current_suppression_db": -Infinity, "target_db": 20.0, "gap_db": Infinity, "snr_improvement_db": 2.0,
           "dominant_freq_hz": 1000.12, "status": "FAIL", "reason": "insufficient_notch_depth",
           "suggestion": "increase Q or allow higher Q"})"},
      {"negative target", kPeaks, kNotch, metrics("10.0"), R"({"min_tonal_suppression_db": -5})",
       R"({"status": "UNKNOWN", "reason": "unclassified_case"})"},
  };
  for (const auto& c : cases) {
    // A null specification and an empty map both mean that no target was given.
    const Value spec = c.spec ? J(c.spec) : Value();
    const Value d = build_design_diagnosis(J(c.analysis), J(c.design), c.metrics, spec);
    // Compare as text so that key order, reals and infinities all count.
    EXPECT_EQ(core::to_json_text(d), core::to_json_text(J(c.expected))) << c.name;
  }
}

// The design carries a target of 20 that the suppression of 25 would meet. UNKNOWN instead of PASS
// proves that the specification stored in the design is not consulted; a caller has to pass it in.
TEST(DesignDiagnosis, TargetComesFromTheArgumentOnly) {
  Value design = J(kNotch);
  design["design_notes"] = J(R"({"user_spec": {"min_tonal_suppression_db": 20}})");
  const Value d = build_design_diagnosis(J(kPeaks), design, metrics("25.0"));
  EXPECT_EQ(d["status"], "UNKNOWN");
}

// A value of the wrong structure (a list for a map, a number for a peak) raises a TypeError, while
// a number that cannot be read raises a ValueError.
TEST(DesignDiagnosis, MalformedInput) {
  EXPECT_THROW(build_design_diagnosis(J("[]"), J(kNotch), metrics("1.0")), TypeError);
  EXPECT_THROW(build_design_diagnosis(J(kPeaks), J(kNotch), J("[1]")), TypeError);
  // The target of 20 is needed here: a suppression of 1.0 misses it, so the diagnosis cannot end
  // at PASS before it looks at the bad peak.
  EXPECT_THROW(build_design_diagnosis(J(R"({"tonal_peaks": [5]})"), J(kNotch), metrics("1.0"),
                                      J(R"({"min_tonal_suppression_db": 20})")),
               TypeError);
  EXPECT_THROW(build_design_diagnosis(J(kPeaks), J(kNotch), metrics(R"("big")"), J(R"({"min_tonal_suppression_db": 20})")),
               ValueError);
  EXPECT_THROW(build_design_diagnosis(J(kPeaks), J(kNotch), metrics("1.0"), J(R"({"min_tonal_suppression_db": "x"})")),
               ValueError);
}

}  // namespace
}  // namespace tonewell::logic::design_diagnosis
