/*
 * Checks two steps: measuring a design on a signal, and judging the measured numbers against the
 * targets that the user's specification sets. Measuring is compared with a direct run of the
 * metrics engine on reference data, to which it adds a notch depth. Judging needs no signal: two
 * small builders supply a design, with the specification under its design_notes, and a map of
 * metrics. Each target in force becomes an item whose pass is true, false or null, and the summary
 * follows from the items: a failure outweighs an inconclusive item, and without items it is
 * "no_spec".
 */
#include "tonewell/filter_designer/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/filter_designer/metrics_engine.h"

namespace tonewell::filter_designer::verify {
namespace {

using testing::as_doubles;
using testing::J;
using testing::keys_of;
using testing::load_reference;

// Stands for a metric that could not be measured. NaN is not equal to itself, so results are
// tested with isnan or is_null and not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Puts the given number of iir_notch stages before one fir_lpf stage. The notch_selected_count in
// the notes stays 0 whatever the number, so a measured count of 3 can only come from the stages
// themselves.
Value design_with_spec(const char* spec, int notches = 0) {
  Value d = J(R"({"pipeline": [], "design_notes": {"notch_selected_count": 0}})");
  for (int i = 0; i < notches; ++i) d["pipeline"].push_back(J(R"({"type": "iir_notch", "center": 50.0})"));
  d["pipeline"].push_back(J(R"({"type": "fir_lpf", "cutoff": 100.0})"));
  d["design_notes"]["user_spec"] = J(spec);
  return d;
}

// Without a tone the frequency is null but the suppression keeps its number, which lets a case
// show that the frequency decides whether there is a tonal item. The other defaults meet the
// targets of the "all four" case: 12 against 10, 0.05 against 1 and 60 against 50.
Value metrics_with(double supp, bool tone = true, double snr_after = 12.0, double ripple = 0.05,
                   double stop = 60.0) {
  Value m = Value::object();
  m["tonal_suppression_db"] = supp;
  m["tonal_freq_hz"] = tone ? Value(1000.0) : Value();
  m["snr_after_db"] = snr_after;
  m["fir_passband_ripple_db"] = ripple;
  m["fir_stopband_att_db"] = stop;
  return m;
}

TEST(VerifyFilterPerformance, NotchDepthAndNoSignal) {
  const Value ref = load_reference("design_metrics.json")["data"];
  const std::vector<double> x = as_doubles(ref["x"]);
  const double fs = ref["fs"].get<double>();
  const auto& sc = ref["scenarios"][0];
  Value design = J(R"({"pipeline": [], "design_notes": {"user_spec": {}}})");
  design["pipeline"].push_back(J(R"({"type": "iir_notch", "center": 1000.0, "Q": 45.0})"));
  // The sections are those of the first notch in the reference scenario, and the peaks below come
  // from the same scenario.
  design["pipeline"][0]["sos"] = sc["notches"][0]["sos"];
  Value analysis = J("{}");
  analysis["tonal_peaks"] = sc["peaks"];

  const Value m = verify_filter_performance(design, analysis, fs, std::span<const double>(x));
  const Value base = metrics_engine::compute_all_metrics(design, analysis, x, fs);
  // The expected keys are the engine's own plus one, so verification may add notch_depth_db but
  // must not lose or rename any other.
  std::vector<std::string> keys = keys_of(base);
  keys.push_back("notch_depth_db");
  EXPECT_EQ(keys_of(m), keys);
  // The depth is the suppression with its sign turned, so 30 dB of suppression reads as -30.
  // Negation is exact, which is why plain equality will do.
  EXPECT_EQ(m["notch_depth_db"].get<double>(), -base["tonal_suppression_db"].get<double>());

  // 32-bit samples are measured as their doubles.
  std::vector<float> xf(x.begin(), x.end());
  // Widened from the floats and not taken from x, because narrowing to 32 bits has already rounded
  // the samples and x would no longer match them.
  const std::vector<double> xd(xf.begin(), xf.end());
  // Comparing text lets two NaN readings match, which comparing the numbers would not.
  EXPECT_EQ(core::to_json_text(verify_filter_performance(design, analysis, fs, std::span<const float>(xf))),
            core::to_json_text(verify_filter_performance(design, analysis, fs, std::span<const double>(xd))));

  // No signal: an empty map, nothing measured.
  EXPECT_EQ(verify_filter_performance(design, analysis, fs, std::nullopt), Value::object());
  // No tonal frequency: suppression NaN and no notch depth.
  const Value none = verify_filter_performance(design, J(R"({"tonal_peaks": []})"), fs, std::span<const double>(x));
  EXPECT_FALSE(none.contains("notch_depth_db"));
  EXPECT_TRUE(std::isnan(none["tonal_suppression_db"].get<double>()));
}

TEST(VerifyFilterPerformance, ChannelsAreFlattenedRowByRow) {
  const Value rows = J("[[1, 2], [3, 4], [5.5, 6]]");
  EXPECT_EQ(detail::flatten_samples(rows), (std::vector<double>{1, 2, 3, 4, 5.5, 6}));
  EXPECT_EQ(detail::flatten_samples(J("[1, 2, 3]")), (std::vector<double>{1, 2, 3}));
  EXPECT_THROW(detail::flatten_samples(J(R"([1, "x"])")), ValueError);
  // A null sample becomes NaN and keeps its place, so 3 is still at index 2; dropping it would
  // shift the samples after it. Text in a sample raises, as the line above shows.
  const std::vector<double> with_none = detail::flatten_samples(J("[[1, null], [3, 4]]"));
  // Must stop the test on a wrong size, since the next lines index into the vector.
  ASSERT_EQ(with_none.size(), 4u);
  EXPECT_TRUE(std::isnan(with_none[1]));
  EXPECT_EQ(with_none[2], 3.0);

  // A (n, 2) array is measured as one signal of 2n interleaved samples.
  const Value ref = load_reference("design_metrics.json")["data"];
  const std::vector<double> x = as_doubles(ref["x"]);
  Value two = Value::array();
  // Folds x into rows of two. A last unpaired sample would be left out, so the comparison with x
  // below needs a reference signal of even length.
  for (std::size_t i = 0; i + 1 < x.size(); i += 2) two.push_back(Value::array({x[i], x[i + 1]}));
  const Value design = J(R"({"pipeline": [], "design_notes": {}})");
  const Value analysis = J(R"({"tonal_peaks": [{"freq": 1000.0, "prominence": 12.0}]})");
  const std::vector<double> flat = detail::flatten_samples(two);
  EXPECT_EQ(flat, x);
  const Value a = verify_filter_performance(design, analysis, 8000.0, std::span<const double>(flat));
  const Value b = metrics_engine::compute_all_metrics(design, analysis, x, 8000.0);
  // Only this part is compared, because verification can add a key of its own at the top level.
  EXPECT_EQ(core::to_json_text(a["internal"]), core::to_json_text(b["internal"]));
}

// A target can be there and still ask for nothing: null, empty text, a ripple limit of 0 and a
// stopband target of -3 give no item. The notch count differs, since 0 and -1 are limits in force
// there, as the Items test shows.
TEST(BuildSpecEvaluation, NoSpecification) {
  const char* specs[] = {
      "{}",
      R"({"min_tonal_suppression_db": null, "snr_requirement_db": "", "max_passband_ripple_db": 0,
          "min_stopband_att_db": -3})",
      R"({"max_notch_count": null, "other": 5})",
      R"({"max_notch_count": ""})",
  };
  for (const char* spec : specs) {
    const Value e = build_spec_evaluation(design_with_spec(spec), metrics_with(15.0));
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"summary", "items"}));
    EXPECT_EQ(e["summary"], "no_spec") << spec;
    EXPECT_EQ(e["items"], Value::array()) << spec;
  }
  // The specification may be missing at any level: no notes, null notes, or a null user_spec.
  for (const char* design : {R"({})", R"({"design_notes": null})", R"({"design_notes": {"user_spec": null}})"}) {
    const Value e = build_spec_evaluation(J(design), metrics_with(15.0));
    EXPECT_EQ(e["summary"], "no_spec") << design;
  }
}

// The margin is signed so that a negative one means the target was missed. For ">=" it is the
// measured value less the target (15 - 20 = -5), and for "<=" the target less the measured value
// (2 - 3 = -1 for notches).
TEST(BuildSpecEvaluation, Items) {
  // One failed tonal item.
  {
    const Value e = build_spec_evaluation(design_with_spec(R"({"min_tonal_suppression_db": 20})"), metrics_with(15.0));
    ASSERT_EQ(e["items"].size(), 1u);
    const Value& it = e["items"][0];
    EXPECT_EQ(keys_of(it), (std::vector<std::string>{"name", "metric", "spec", "spec_value", "measured", "margin",
                                                     "relation", "unit", "pass"}));
    EXPECT_EQ(it["name"], "Tonal Suppression");
    EXPECT_EQ(it["metric"], "tonal_suppression_db");
    EXPECT_EQ(it["spec"], "min_tonal_suppression_db");
    // The specification gives 20 as an integer, but a dB target is reported as a real; the notch
    // count further down keeps integers.
    EXPECT_TRUE(it["spec_value"].is_number_float());
    EXPECT_EQ(it["spec_value"].get<double>(), 20.0);
    EXPECT_EQ(it["measured"].get<double>(), 15.0);
    EXPECT_EQ(it["margin"].get<double>(), -5.0);
    EXPECT_EQ(it["relation"], ">=");
    EXPECT_EQ(it["unit"], "dB");
    EXPECT_EQ(it["pass"], false);
    EXPECT_EQ(e["summary"], "fail");
  }
  struct Case {
    const char* name;
    const char* spec;
    Value metrics;
    int notches;
    const char* summary;
    std::vector<Value> passes;  // per item: true, false or null
  };
  // Ripple has a slack of 0.001: against 0.1, 0.1009 passes and 0.102 fails. A measured value that
  // is NaN or infinite gives null, but a NaN target with a finite measurement gives false. The
  // limit 2.9 is cut to 2, which two notches still meet, and the text " 3 " is read despite its
  // spaces.
  const Case cases[] = {
      {"ripple within 0.001", R"({"max_passband_ripple_db": 0.1})", metrics_with(15.0, true, 12.0, 0.1009), 0, "pass",
       {true}},
      {"ripple beyond", R"({"max_passband_ripple_db": 0.1})", metrics_with(15.0, true, 12.0, 0.102), 0, "fail",
       {false}},
      {"no tone, no tonal item", R"({"min_tonal_suppression_db": 20, "min_stopband_att_db": 50})",
       metrics_with(15.0, false), 0, "pass", {true}},
      {"snr not finite", R"({"snr_requirement_db": 10})", metrics_with(15.0, true, kNaN), 0, "inconclusive",
       {Value()}},
      {"fail beats inconclusive", R"({"snr_requirement_db": 10, "min_stopband_att_db": 70})",
       metrics_with(15.0, true, kNaN), 0, "fail", {Value(), false}},
      {"all four", R"({"min_tonal_suppression_db": "12.5", "snr_requirement_db": 10, "max_passband_ripple_db": 1,
                      "min_stopband_att_db": 50})",
       metrics_with(15.0), 0, "pass", {true, true, true, true}},
      {"nan target fails", R"({"snr_requirement_db": "nan"})", metrics_with(15.0), 0, "fail", {false}},
      {"true target is 1.0", R"({"snr_requirement_db": true})", metrics_with(15.0), 0, "pass", {true}},
      {"infinite measure", R"({"min_stopband_att_db": 50})",
       metrics_with(15.0, true, 12.0, 0.05, std::numeric_limits<double>::infinity()), 0, "inconclusive", {Value()}},
      {"notch count over", R"({"max_notch_count": 2})", metrics_with(15.0), 3, "fail", {false}},
      {"notch count zero", R"({"max_notch_count": 0})", metrics_with(15.0), 0, "pass", {true}},
      {"notch count negative", R"({"max_notch_count": -1})", metrics_with(15.0), 0, "fail", {false}},
      {"notch count real", R"({"max_notch_count": 2.9})", metrics_with(15.0), 2, "pass", {true}},
      {"notch count text", R"({"max_notch_count": " 3 "})", metrics_with(15.0), 3, "pass", {true}},
  };
  for (const auto& c : cases) {
    const Value e = build_spec_evaluation(design_with_spec(c.spec, c.notches), c.metrics);
    EXPECT_EQ(e["summary"], c.summary) << c.name;
    // Ends the test on a wrong count, because the loop below would read items that are not there.
    ASSERT_EQ(e["items"].size(), c.passes.size()) << c.name;
    for (std::size_t i = 0; i < c.passes.size(); ++i) EXPECT_EQ(e["items"][i]["pass"], c.passes[i]) << c.name;
  }

  // Values of particular items.
  const Value ripple = build_spec_evaluation(design_with_spec(R"({"max_passband_ripple_db": 0.1})"),
                                             metrics_with(15.0, true, 12.0, 0.1009));
  // The margin leaves out the slack: 0.1 - 0.1009 = -0.0009, so an item that passes can show a
  // small negative margin. The subtraction is not exact in binary, hence the tolerance.
  EXPECT_NEAR(ripple["items"][0]["margin"].get<double>(), -0.0009, 1e-12);
  EXPECT_EQ(ripple["items"][0]["relation"], "<=");
  EXPECT_EQ(ripple["items"][0]["name"], "FIR Passband Ripple");

  const Value text = build_spec_evaluation(design_with_spec(R"({"min_tonal_suppression_db": "12.5"})"), metrics_with(15.0));
  EXPECT_EQ(text["items"][0]["spec_value"].get<double>(), 12.5);

  const Value inconclusive = build_spec_evaluation(design_with_spec(R"({"snr_requirement_db": 10})"),
                                                   metrics_with(15.0, true, kNaN));
  const Value& it = inconclusive["items"][0];
  EXPECT_EQ(it["name"], "SNR After Filtering");
  // An unmeasured value is reported as null in all three fields, so no NaN reaches the reader of
  // the item.
  EXPECT_TRUE(it["measured"].is_null());
  EXPECT_TRUE(it["margin"].is_null());
  EXPECT_TRUE(it["pass"].is_null());
  EXPECT_EQ(it["unit"], "dB");

  const Value nan_target = build_spec_evaluation(design_with_spec(R"({"snr_requirement_db": "nan"})"), metrics_with(15.0));
  // A NaN target, unlike a NaN measurement, is kept as given and carries over into the margin.
  EXPECT_TRUE(std::isnan(nan_target["items"][0]["spec_value"].get<double>()));
  EXPECT_TRUE(std::isnan(nan_target["items"][0]["margin"].get<double>()));

  const Value count = build_spec_evaluation(design_with_spec(R"({"max_notch_count": 2})", 3), metrics_with(15.0));
  const Value& ci = count["items"][0];
  EXPECT_EQ(ci, J(R"({"name": "IIR Notch Count", "metric": "notch_count", "spec": "max_notch_count",
                      "spec_value": 2, "measured": 3, "margin": -1, "relation": "<=", "unit": "count",
                      "pass": false})"));
  // The kind of number is checked apart from the equality above, so that 2.0 in place of 2 would
  // be noticed.
  EXPECT_TRUE(ci["spec_value"].is_number_integer());
  EXPECT_TRUE(ci["measured"].is_number_integer());
  EXPECT_TRUE(ci["margin"].is_number_integer());
  const Value real = build_spec_evaluation(design_with_spec(R"({"max_notch_count": 2.9})"), metrics_with(15.0));
  // The fraction is dropped before the limit is reported, so the item shows 2 and not 2.9.
  EXPECT_EQ(real["items"][0]["spec_value"], 2);
  EXPECT_TRUE(real["items"][0]["spec_value"].is_number_integer());

  // After an unmeasured run (empty metrics), the tonal item is left out and
  // the other targets are inconclusive.
  const Value empty = build_spec_evaluation(
      design_with_spec(R"({"min_tonal_suppression_db": 20, "snr_requirement_db": 5, "max_passband_ripple_db": 1})"),
      Value::object());
  // Three targets give two items: the tonal one needs a tonal frequency, and the empty metrics
  // have none.
  ASSERT_EQ(empty["items"].size(), 2u);
  EXPECT_EQ(empty["items"][0]["name"], "SNR After Filtering");
  EXPECT_EQ(empty["summary"], "inconclusive");
}

// The count is stricter than the dB targets. The number 2.9 is accepted elsewhere but the text
// "2.9" is not, and NaN and Infinity have no whole number to become, while "nan" is a valid target
// for the SNR.
TEST(BuildSpecEvaluation, TargetsThatDoNotConvertRaise) {
  const char* specs[] = {R"({"snr_requirement_db": "loud"})", R"({"min_stopband_att_db": [1]})",
                         R"({"max_notch_count": "2.9"})", R"({"max_notch_count": NaN})",
                         R"({"max_notch_count": Infinity})", R"({"max_notch_count": "two"})"};
  for (const char* spec : specs) {
    try {
      build_spec_evaluation(design_with_spec(spec), metrics_with(15.0));
      // Without this line a call that returned normally would let the test pass.
      ADD_FAILURE() << "no error for " << spec;
    } catch (const ValueError& e) {
      // Each specification here holds one key, so the first key is the target at fault, and the
      // message has to name it. The key is copied because the parsed value lasts only to the end
      // of this statement.
      const std::string key = Value(J(spec)).begin().key();
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // Measured values never raise.
  Value m = metrics_with(15.0);
  // The same kind of text that raises as a target gives an undecided item as a measurement.
  m["snr_after_db"] = "not a number";
  const Value e = build_spec_evaluation(design_with_spec(R"({"snr_requirement_db": 5})"), m);
  EXPECT_TRUE(e["items"][0]["pass"].is_null());
}

}  // namespace
}  // namespace tonewell::filter_designer::verify
