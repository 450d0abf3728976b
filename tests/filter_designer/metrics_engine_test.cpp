/*
 * Tests the measuring of filter designs at two levels: the detail functions for spectra,
 * suppression, noise floor, FIR response, pipeline filtering and tone picking, and the record that
 * compute_all_metrics assembles from such figures. Expected numbers come from stored reference
 * data loaded once and shared, or from calling a detail function directly and asking for the same
 * result. Small builders make the pipeline stages, designs and analyses as JSON values. Many tests
 * share one estimator signal, whose filtered samples are made by apply_pipeline, so a fault in
 * that function shows up in the estimator tests as well.
 */
#include "tonewell/filter_designer/metrics_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/dsp/filters.h"

namespace tonewell::filter_designer::metrics_engine {
namespace {

using detail::Spectrum;
using testing::as_doubles;
using testing::expect_doubles_near;
using testing::expect_record_near;
using testing::J;
using testing::keys_of;
using testing::load_reference;
using testing::near_rel;

// Used as a filter tap to make the filtered samples NaN while the input stays finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Loaded on the first call and kept until the program ends, so references into it stay valid in
// the tests and in other static data.
const Value& estimators() {
  static const Value v = load_reference("design_estimators.json")["data"];
  return v;
}
const Value& metrics_ref() {
  static const Value v = load_reference("design_metrics.json")["data"];
  return v;
}

// Q is always written as 30, whatever sections are passed in. The centre is a label beside them: a
// test may give a stage a centre of 300 Hz with the sections of the 1000 Hz notch, and the
// filtering follows the sections.
Value notch_stage(double center, const Value& sos) {
  Value s = Value::object();
  s["type"] = "iir_notch";
  s["center"] = center;
  s["Q"] = 30.0;
  s["sos"] = sos;
  return s;
}

// Without a cutoff the key is left out altogether, which the code under test treats differently
// from a key holding null. The order is the tap count less one, so 3 taps give 2 and an empty list
// gives -1.
Value fir_stage(const std::vector<double>& taps, std::optional<double> cutoff) {
  Value s = Value::object();
  s["type"] = "fir_lpf";
  if (cutoff) s["cutoff"] = *cutoff;
  s["order"] = static_cast<int>(taps.size()) - 1;
  Value t = Value::array();
  for (double v : taps) t.push_back(v);
  s["taps"] = std::move(t);
  return s;
}

// The picker reads its main-tone settings from design_notes.user_spec; the default empty object
// means no main tone is given.
Value design_of(Value pipeline, Value spec = Value::object()) {
  Value d = Value::object();
  d["pipeline"] = std::move(pipeline);
  d["design_notes"] = Value::object();
  d["design_notes"]["user_spec"] = std::move(spec);
  return d;
}

Value analysis_of(Value peaks) {
  Value a = Value::object();
  a["tonal_peaks"] = std::move(peaks);
  return a;
}

// The estimator signal with its notch (1000 Hz, Q 30) and FIR (0.45) design.
struct EstimatorSignal {
  double fs;
  std::vector<double> x;
  Value design;
  // Output of apply_pipeline for design and x, not stored data; the spectra test compares its
  // first and last 64 samples with the reference.
  std::vector<double> y;
};

// Built once on first use. Tests hold references and pointers into the result, so it must stay
// constant and outlive them, which the static object ensures.
const EstimatorSignal& estimator_signal() {
  static const EstimatorSignal s = [] {
    EstimatorSignal e;
    const Value& d = estimators();
    e.fs = d["fs"].get<double>();
    e.x = as_doubles(d["x"]);
    Value pipeline = Value::array();
    pipeline.push_back(notch_stage(1000.0, d["notch_sos"]));
    pipeline.push_back(fir_stage(as_doubles(d["taps"]), 1800.0));
    e.design = design_of(pipeline);
    e.y = detail::apply_pipeline(e.design, e.x);
    return e;
  }();
  return s;
}

// Frequencies must agree to 1e-12 because they are simple multiples of the bin spacing. Powers get
// 1e-7, since sums over many samples gather rounding, plus an absolute allowance of 1e-30 for bins
// that are practically empty.
void expect_spectrum(const Spectrum& s, const Value& ref, const char* fkey, const char* pkey,
                     const std::string& what) {
  expect_doubles_near(s.f, as_doubles(ref[fkey]), 1e-12, 1e-12, what + " f");
  expect_doubles_near(s.p, as_doubles(ref[pkey]), 1e-7, 1e-30, what + " p");
}

TEST(MetricsEngineEstimators, SpectraMatchTheReference) {
  const auto& e = estimator_signal();
  const Value& d = estimators();
  const Spectrum w = detail::compute_psd(e.x, e.fs);
  // 2049 is 4096 / 2 + 1, the one-sided bin count of a 4096-point transform.
  EXPECT_EQ(w.f.size(), 2049u);
  expect_spectrum(w, d["welch_x"], "f", "p", "welch x");
  expect_spectrum(detail::compute_transient_spectrum(e.x, e.fs), d["max_hold_x"], "f", "p", "max-hold x");
  expect_spectrum(detail::compute_transient_spectrum(e.y, e.fs), d["max_hold_y"], "f", "p", "max-hold y");

  // The filtered samples: SciPy's sosfilt followed by lfilter.
  const std::vector<double> head(e.y.begin(), e.y.begin() + 64);
  // Comparing the tail as well as the head shows that filter state is carried correctly through
  // the whole signal, not just that the start is right.
  const std::vector<double> tail(e.y.end() - 64, e.y.end());
  expect_doubles_near(head, as_doubles(d["y_head"]), 1e-9, 1e-15, "y head");
  expect_doubles_near(tail, as_doubles(d["y_tail"]), 1e-9, 1e-15, "y tail");
}

// Walks the signal lengths at which the estimators change method, then the inputs that leave
// nothing to measure. The one-sided bin count of n samples is n / 2 + 1 in integer division: 1023
// gives 512, 1024 gives 513 and 700 gives 351.
TEST(MetricsEngineEstimators, ShortSignals) {
  const Value& d = estimators();
  const double fs = d["fs"].get<double>();
  // 1023 samples: the one-segment Welch density (512 bins spaced fs/1023).
  const auto x1023 = as_doubles(d["short_1023"]["x"]);
  const Spectrum s1 = detail::compute_transient_spectrum(x1023, fs);
  EXPECT_EQ(s1.f.size(), 512u);
  expect_spectrum(s1, d["short_1023"], "f", "p", "1023");
  // 1024 samples: the short-time max-hold on 513 bins.
  const auto x1024 = as_doubles(d["short_1024"]["x"]);
  const Spectrum s2 = detail::compute_transient_spectrum(x1024, fs);
  EXPECT_EQ(s2.f.size(), 513u);
  expect_spectrum(s2, d["short_1024"], "f", "p", "1024");
  // A segment as long as the signal takes the short-time path.
  const auto x700 = as_doubles(d["short_700"]["x"]);
  // The third argument sets the segment length. With 700 samples and a segment of 700 exactly one
  // segment fits, so this is the boundary case for the short-time path; the reference keeps
  // separate figures for it and for the Welch estimate of the same samples.
  expect_spectrum(detail::compute_transient_spectrum(x700, fs, 700), d["short_700"], "stft_f", "stft_p", "700 stft");
  expect_spectrum(detail::compute_psd(x700, fs), d["short_700"], "welch_f", "welch_p", "700 welch");
  EXPECT_EQ(detail::compute_psd(x700, fs).f.size(), 351u);
  // An odd segment length has no bin at half the sampling rate, and this row brings its own rate.
  const auto x777 = as_doubles(d["odd_777"]["x"]);
  expect_spectrum(detail::compute_transient_spectrum(x777, d["odd_777"]["fs"].get<double>(), 777), d["odd_777"],
                  "f", "p", "odd 777");

  // Nothing to estimate.
  const std::vector<double> none;
  EXPECT_TRUE(detail::compute_psd(none, fs).f.empty());
  // A missing, zero or negative rate gives an empty Welch spectrum rather than an error. The
  // max-hold estimate differs: at a rate of 0 it throws ZeroDivisionError for a long signal, as
  // the picker test checks.
  EXPECT_TRUE(detail::compute_psd(x700, std::nullopt).f.empty());
  EXPECT_TRUE(detail::compute_psd(x700, 0.0).p.empty());
  EXPECT_TRUE(detail::compute_psd(x700, -8000.0).p.empty());
  EXPECT_TRUE(detail::compute_transient_spectrum(none, fs).f.empty());
  const std::vector<double> one{0.5};
  EXPECT_EQ(detail::compute_psd(one, fs).f.size(), 1u);
  // One sample still has a one-bin spectrum, but that is not enough for a suppression figure, so
  // the three results are NaN together.
  const auto s = detail::estimate_tonal_suppression(one, one, fs, 1000.0);
  EXPECT_TRUE(std::isnan(s.db) && std::isnan(s.power_before) && std::isnan(s.power_after));
}

TEST(MetricsEngineEstimators, SilentSignalHitsThePowerFloor) {
  // 5000 samples exceed both the 4096-point Welch segment and the 1024 samples at which max-hold
  // starts, so the regular paths run.
  const std::vector<double> zeros(5000, 0.0);
  const Spectrum w = detail::compute_psd(zeros, 8000.0);
  const Spectrum m = detail::compute_transient_spectrum(zeros, 8000.0);
  for (double p : w.p) EXPECT_EQ(p, 1e-30);
  for (double p : m.p) EXPECT_EQ(p, 1e-30);
  const auto nf = detail::estimate_noise_floor_snr(zeros, 8000.0);
  // Signal band and noise floor both rest on the 1e-30 floor, and equal powers give 0 dB instead
  // of the undefined ratio of two zeros.
  EXPECT_EQ(nf.snr_db, 0.0);
  EXPECT_EQ(nf.noise_floor, 1e-30);
  EXPECT_EQ(nf.signal_band, 1e-30);
}

TEST(MetricsEngineEstimators, TonalSuppression) {
  const auto& e = estimator_signal();
  const Value& d = estimators();
  struct Case {
    const char* key;
    std::optional<double> f0;
  };
  // The reference rows hold three numbers in the order dB, power before, power after. The 5000 Hz
  // case asks for a tone beyond the spectrum and must still match its stored row.
  const Case cases[] = {{"suppression_1000", 1000.0}, {"suppression_50", 50.0},
                        {"suppression_above_last_bin", 5000.0}};
  for (const auto& c : cases) {
    const auto s = detail::estimate_tonal_suppression(e.x, e.y, e.fs, c.f0);
    const auto ref = as_doubles(d[c.key]);
    EXPECT_TRUE(near_rel(s.db, ref[0], 1e-7)) << c.key;
    EXPECT_TRUE(near_rel(s.power_before, ref[1], 1e-7)) << c.key;
    EXPECT_TRUE(near_rel(s.power_after, ref[2], 1e-7)) << c.key;
  }
  // An absent, zero or negative frequency names no tone, so the dB value and both powers are NaN
  // and nothing is thrown.
  for (std::optional<double> f0 : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0)}) {
    const auto s = detail::estimate_tonal_suppression(e.x, e.y, e.fs, f0);
    EXPECT_TRUE(std::isnan(s.db) && std::isnan(s.power_before) && std::isnan(s.power_after));
  }
  // Identical signals: 0 dB from the Welch spectra with equal powers.
  const auto same = detail::estimate_tonal_suppression(e.x, e.x, e.fs, 1000.0);
  EXPECT_EQ(same.db, 0.0);
  // The figure is 0 dB exactly, and the powers must be equal to the last bit because both spectra
  // come from the same samples.
  EXPECT_EQ(same.power_before, same.power_after);

  // A tone burst before, averaged away by Welch: both branches of the choice.
  const auto burst = as_doubles(d["burst_x"]);
  const auto steady = as_doubles(d["steady_after_x"]);
  const auto ref = as_doubles(d["burst_vs_steady_suppression"]);
  const auto s = detail::estimate_tonal_suppression(burst, steady, e.fs, 1000.0);
  // Guards the data itself: the expected figure lies more than 2 dB above the Welch one, so the
  // near-equality below cannot be met by an estimator that uses Welch alone.
  ASSERT_GT(ref[0], d["burst_vs_steady_welch"].get<double>() + 2.0);  // the max-hold figure wins
  EXPECT_TRUE(near_rel(s.db, ref[0], 1e-7));
  EXPECT_TRUE(near_rel(s.power_before, ref[1], 1e-7));
  EXPECT_TRUE(near_rel(s.power_after, ref[2], 1e-7));
}

// Compares the two ways of judging noise, one over a band with an optional upper edge and one over
// the whole spectrum with notches left out. Without a notch list the second must equal the plain
// whole-spectrum estimate exactly, even when an upper edge of 1800 Hz is passed, so the edge has
// no effect there.
TEST(MetricsEngineEstimators, NoiseFloorAndTotalMinusMedianSnr) {
  const auto& e = estimator_signal();
  const Value& d = estimators();
  struct Case {
    const char* key;
    // Points into the shared estimator signal, which outlives the table, so no samples are copied.
    const std::vector<double>* x;
    std::optional<double> hi;
  };
  // Apart from the ordinary edge of 1800 Hz, the rows cover no edge at all and an edge of 0.5 Hz,
  // which leaves next to nothing of the spectrum below it.
  const Case cases[] = {{"noise_floor_x_1800", &e.x, 1800.0},
                        {"noise_floor_y_1800", &e.y, 1800.0},
                        {"noise_floor_x_none", &e.x, std::nullopt},
                        {"noise_floor_x_tiny_edge", &e.x, 0.5}};
  for (const auto& c : cases) {
    const auto nf = detail::estimate_noise_floor_snr(*c.x, e.fs, c.hi);
    const auto ref = as_doubles(d[c.key]);
    EXPECT_TRUE(near_rel(nf.snr_db, ref[0], 1e-7)) << c.key;
    EXPECT_TRUE(near_rel(nf.noise_floor, ref[1], 1e-7)) << c.key;
    EXPECT_TRUE(near_rel(nf.signal_band, ref[2], 1e-7)) << c.key;
  }
  EXPECT_TRUE(near_rel(detail::estimate_snr_psd(e.x, e.fs), d["snr_psd_x"].get<double>(), 1e-7));
  EXPECT_TRUE(near_rel(detail::estimate_snr_psd(e.y, e.fs), d["snr_psd_y"].get<double>(), 1e-7));
  const std::vector<double> notches{1000.0, 50.0};
  EXPECT_TRUE(near_rel(detail::estimate_snr_psd_excluding_notches(e.x, e.fs, notches, 1800.0),
                       d["snr_excl_x"].get<double>(), 1e-7));
  // Centres at or below 0 Hz are passed in a list that is present but names no usable notch, and
  // the result has its own reference value.
  const std::vector<double> nonpositive{0.0, -5.0};
  EXPECT_TRUE(near_rel(detail::estimate_snr_psd_excluding_notches(e.x, e.fs, nonpositive, 1800.0),
                       d["snr_excl_x_nonpositive"].get<double>(), 1e-7));
  const std::vector<double> one{1000.0};
  EXPECT_TRUE(near_rel(detail::estimate_snr_psd_excluding_notches(e.x, e.fs, one, std::nullopt),
                       d["snr_excl_x_nopass"].get<double>(), 1e-7));
  // No notches: the whole-spectrum estimate.
  EXPECT_EQ(detail::estimate_snr_psd_excluding_notches(e.x, e.fs, std::nullopt, 1800.0),
            detail::estimate_snr_psd(e.x, e.fs));
  // Empty input.
  const std::vector<double> none;
  // An empty signal gives NaN in both kinds of estimate; callers must test for NaN, as no
  // exception is raised.
  EXPECT_TRUE(std::isnan(detail::estimate_snr_psd(none, e.fs)));
  const auto nf = detail::estimate_noise_floor_snr(none, e.fs, 100.0);
  EXPECT_TRUE(std::isnan(nf.snr_db) && std::isnan(nf.noise_floor) && std::isnan(nf.signal_band));
}

TEST(MetricsEngineFir, ResponseFiguresMatchTheReference) {
  const Value cases = load_reference("design_fir_metrics.json")["data"];
  // The next test takes row 2 of this file by position, so a changed row count or order affects
  // both tests.
  ASSERT_EQ(cases.size(), 7u);
  for (const auto& c : cases) {
    const std::string name = c["name"].get<std::string>();
    std::optional<double> cutoff;
    // A null in the reference stands for a stage without the cutoff key. Copying the null into the
    // stage would instead make estimate_fir_metrics throw.
    if (!c["cutoff"].is_null()) cutoff = c["cutoff"].get<double>();
    Value pipeline = Value::array();
    pipeline.push_back(fir_stage(as_doubles(c["taps"]), cutoff));
    const auto m = detail::estimate_fir_metrics(design_of(pipeline), c["fs"].get<double>());
    // The absolute allowance of 1e-9 dB matters for ripple close to 0, where 1e-6 of the expected
    // value would be far below rounding noise.
    EXPECT_TRUE(near_rel(m.ripple, c["ripple"].get<double>(), 1e-6, 1e-9)) << name;
    EXPECT_TRUE(near_rel(m.stop_att, c["stop_att"].get<double>(), 1e-6, 1e-9)) << name;
    EXPECT_TRUE(near_rel(m.pkpk, c["pkpk"].get<double>(), 1e-6, 1e-9)) << name;
    EXPECT_TRUE(near_rel(m.stop_min, c["stop_min"].get<double>(), 1e-6, 1e-9)) << name;
  }
  // A single tap of 1.0: a flat 0 dB response; the attenuations are -0.0.
  Value one = Value::array();
  one.push_back(fir_stage({1.0}, 1000.0));
  const auto flat = detail::estimate_fir_metrics(design_of(one), 8192.0);
  EXPECT_EQ(flat.ripple, 0.0);
  EXPECT_EQ(flat.pkpk, 0.0);
  EXPECT_EQ(flat.stop_att, 0.0);
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the attenuation is the
  // negated level of the response.
  EXPECT_TRUE(std::signbit(flat.stop_att));
  EXPECT_TRUE(std::signbit(flat.stop_min));
}

TEST(MetricsEngineFir, OnlyTheFirstFirStageAndNothingToJudge) {
  const auto refs = load_reference("design_fir_metrics.json")["data"];
  const auto taps101 = as_doubles(refs[2]["taps"]);  // the 101 Hz design at 8192 Hz
  // The notch with coefficients 1, 0, 0, 1, 0, 0 passes samples unchanged and only shows that
  // non-FIR stages are skipped. The last stage has a flat response with ripple 0, so matching the
  // ripple of row 2 proves that the first FIR stage was judged.
  Value two = Value::array();
  two.push_back(notch_stage(50.0, J("[[1, 0, 0, 1, 0, 0]]")));
  two.push_back(fir_stage(taps101, 101.0));
  two.push_back(fir_stage({1.0}, 1000.0));
  const auto m = detail::estimate_fir_metrics(design_of(two), 8192.0);
  EXPECT_TRUE(near_rel(m.ripple, refs[2]["ripple"].get<double>(), 1e-6));

  auto all_nan = [](const detail::FirMetrics& f) {
    return std::isnan(f.ripple) && std::isnan(f.stop_att) && std::isnan(f.pkpk) && std::isnan(f.stop_min);
  };
  Value no_fir = Value::array();
  no_fir.push_back(notch_stage(50.0, J("[[1, 0, 0, 1, 0, 0]]")));
  EXPECT_TRUE(all_nan(detail::estimate_fir_metrics(design_of(no_fir), 8192.0)));
  // A design without a pipeline key counts as one with no FIR stage.
  EXPECT_TRUE(all_nan(detail::estimate_fir_metrics(J("{}"), 8192.0)));
  Value empty_taps = Value::array();
  empty_taps.push_back(fir_stage({}, 100.0));
  EXPECT_TRUE(all_nan(detail::estimate_fir_metrics(design_of(empty_taps), 8192.0)));
  Value ok = Value::array();
  ok.push_back(fir_stage(taps101, 101.0));
  // The stage itself is valid here, so the NaN results come from the rate of 0 alone.
  EXPECT_TRUE(all_nan(detail::estimate_fir_metrics(design_of(ok), 0.0)));
  // A negative cutoff empties the passband only.
  Value negative = Value::array();
  // No bin lies at or below -10 Hz, so ripple and peak-to-peak have nothing to measure, while the
  // stopband still holds bins and its two figures remain numbers.
  negative.push_back(fir_stage(taps101, -10.0));
  const auto n = detail::estimate_fir_metrics(design_of(negative), 8192.0);
  EXPECT_TRUE(std::isnan(n.ripple) && std::isnan(n.pkpk));
  EXPECT_FALSE(std::isnan(n.stop_att) || std::isnan(n.stop_min));
  // A present cutoff must be a number.
  Value null_cutoff = Value::array();
  // fir_stage leaves the key out, so the null is written by hand on the next line. An absent
  // cutoff is accepted, but a present one that is not a number raises ValueError.
  null_cutoff.push_back(fir_stage(taps101, std::nullopt));
  null_cutoff[0]["cutoff"] = nullptr;
  EXPECT_THROW(detail::estimate_fir_metrics(design_of(null_cutoff), 8192.0), ValueError);
}

TEST(MetricsEngineApplyPipeline, StagesApplied) {
  const auto& e = estimator_signal();
  const std::vector<double> x(e.x.begin(), e.x.begin() + 2000);
  // Despike and high-pass stages do not change the measured samples.
  Value other = Value::array();
  other.push_back(J(R"({"type": "despike", "params": {"kernel": 5}})"));
  other.push_back(J(R"({"type": "high_pass", "cutoff": 20.0, "sos": [[1, -2, 1, 1, -1.9, 0.9]]})"));
  other.push_back(J(R"({"type": "unknown"})"));
  // Exact equality is meant: these stages are passed over, not run as filters that happen to
  // change little. The high-pass stage even carries usable sections, and they must not be applied.
  EXPECT_EQ(detail::apply_pipeline(design_of(other), x), x);
  EXPECT_EQ(detail::apply_pipeline(design_of(Value::array()), x), x);

  // Two FIR stages both filter; a flat row counts as one section.
  const std::vector<double> taps{0.25, 0.5, 0.25};
  Value pipe = Value::array();
  // notch_sos[0] is one flat row of six numbers, where the other tests pass a list of rows;
  // apply_pipeline must accept both forms.
  pipe.push_back(notch_stage(1000.0, estimators()["notch_sos"][0]));
  pipe.push_back(fir_stage(taps, 500.0));
  pipe.push_back(fir_stage(taps, 900.0));
  // The cutoffs of 500 and 900 Hz play no part in the filtering: the expected samples use the same
  // three taps twice.
  const std::vector<double> y = detail::apply_pipeline(design_of(pipe), x);
  const dsp::Sos sos{{estimators()["notch_sos"][0][0].get<double>(), estimators()["notch_sos"][0][1].get<double>(),
                      estimators()["notch_sos"][0][2].get<double>(), estimators()["notch_sos"][0][3].get<double>(),
                      estimators()["notch_sos"][0][4].get<double>(), estimators()["notch_sos"][0][5].get<double>()}};
  const double one[] = {1.0};
  // Built in pipeline order, the notch sections first and then one lfilter run per FIR stage, each
  // starting from zero state.
  std::vector<double> expect = dsp::sosfilt(sos, x);
  expect = dsp::lfilter(taps, one, expect);
  expect = dsp::lfilter(taps, one, expect);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_DOUBLE_EQ(y[i], expect[i]);

  // Sections that sosfilt refuses.
  Value bad_shape = Value::array();
  // Five coefficients where a section needs six.
  bad_shape.push_back(notch_stage(100.0, J("[[1, 2, 3, 1, 2]]")));
  EXPECT_THROW(detail::apply_pipeline(design_of(bad_shape), x), ValueError);
  Value bad_a0 = Value::array();
  // The fourth coefficient, a0, is 2; sections must arrive normalised to a0 = 1 and are not
  // rescaled.
  bad_a0.push_back(notch_stage(100.0, J("[[1, 2, 3, 2, 2, 3]]")));
  EXPECT_THROW(detail::apply_pipeline(design_of(bad_a0), x), ValueError);
  Value empty_sos = Value::array();
  // An empty section list is no error; the stage then leaves the samples as they are.
  empty_sos.push_back(notch_stage(100.0, J("[]")));
  EXPECT_EQ(detail::apply_pipeline(design_of(empty_sos), x), x);
  // A design that is a list rather than an object raises TypeError, unlike the malformed sections
  // above, which raise ValueError.
  EXPECT_THROW(detail::apply_pipeline(J("[]"), x), TypeError);
}

TEST(MetricsEngineApplyPipeline, LongSignalsFilteredInChunksMatchOneFilterRun) {
  // Long signals pass the FIR stage chunk by chunk; the result is that of one
  // filter run over the whole signal.
  std::vector<double> x(200003);
  // A fixed seed makes the noise the same on each run, and unsigned 32-bit arithmetic wraps by
  // definition. Dividing by 2^32 and taking off 0.5 gives values from -0.5 up to but not including
  // 0.5. The first state is 7 * 1664525 + 1013904223 = 1025555898, so x[0] is about 0.2388 - 0.5 =
  // -0.2612, as the sine is 0 there.
  std::uint32_t state = 7u;
  for (std::size_t i = 0; i < x.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    x[i] = static_cast<double>(state) / 4294967296.0 - 0.5 + std::sin(0.05 * static_cast<double>(i));
  }
  const std::vector<double> taps = as_doubles(estimators()["taps"]);
  const double one[] = {1.0};
  const Value& row = estimators()["notch_sos"][0];
  const dsp::Sos sos{{row[0].get<double>(), row[1].get<double>(), row[2].get<double>(), row[3].get<double>(),
                      row[4].get<double>(), row[5].get<double>()}};

  Value fir_only = Value::array();
  fir_only.push_back(fir_stage(taps, 1800.0));
  const std::vector<double> a = detail::apply_pipeline(design_of(fir_only), x);
  // The reference is a single uninterrupted run. With n taps, an output sample depends on the n -
  // 1 inputs before it, so a chunk that forgot its predecessor's last samples would differ at its
  // start. The tolerance allows sums to be rounded in another order.
  const std::vector<double> a_ref = dsp::lfilter(taps, one, x);
  expect_doubles_near(a, a_ref, 1e-9, 1e-12, "FIR only");

  Value both = Value::array();
  both.push_back(notch_stage(1000.0, estimators()["notch_sos"]));
  both.push_back(fir_stage(taps, 1800.0));
  // A second FIR stage must see the first stage's output continuously as well; its two taps reach
  // back one sample across each chunk border.
  both.push_back(fir_stage({0.5, 0.5}, 1800.0));
  const std::vector<double> b = detail::apply_pipeline(design_of(both), x);
  const double two[] = {0.5, 0.5};
  // The innermost call runs first: notch, then the long FIR, then the two-tap average.
  const std::vector<double> b_ref = dsp::lfilter(two, one, dsp::lfilter(taps, one, dsp::sosfilt(sos, x)));
  expect_doubles_near(b, b_ref, 1e-9, 1e-12, "notch and two FIR stages");
  EXPECT_EQ(x.size(), b.size());
}

// Runs compute_all_metrics and the variant that takes over the sample buffer on the same input and
// requires identical records. Signal length and pipeline are varied together, because both decide
// which buffers are needed and for how long.
TEST(MetricsEngine, ConsumingTheSamplesGivesTheSameRecord) {
  const auto& e = estimator_signal();
  const Value& sos = estimators()["notch_sos"];
  const std::vector<double> taps = as_doubles(estimators()["taps"]);
  std::vector<double> long_x;
  while (long_x.size() < 150000) long_x.insert(long_x.end(), e.x.begin(), e.x.end());
  // 900 samples lie below the 1024 at which the max-hold estimate switches to short-time frames.
  const std::vector<double> short_x(e.x.begin(), e.x.begin() + 900);
  struct Case {
    const char* name;
    Value pipeline;
    const char* spec;
    const char* peaks;
  };
  Value notch_fir = Value::array();
  notch_fir.push_back(notch_stage(1000.0, sos));
  notch_fir.push_back(fir_stage(taps, 1800.0));
  Value fir_only = Value::array();
  fir_only.push_back(fir_stage(taps, 1800.0));
  // Both stages carry the sections of the 1000 Hz notch; the centre of 300 Hz merely offers the
  // picker a second candidate. This pipeline goes with an empty peak list, so the tone must be
  // found from the samples themselves.
  Value two_notches = Value::array();
  two_notches.push_back(notch_stage(300.0, sos));
  two_notches.push_back(notch_stage(1000.0, sos));
  const Case cases[] = {
      {"notch and FIR", notch_fir, "{}", R"([{"freq": 1000.0, "prominence": 12.0}])"},
      {"FIR only", fir_only, "{}", R"([{"freq": 50.0, "prominence": 12.0}])"},
      {"nothing applied", Value::array(), "{}", R"([{"freq": 1000.0, "prominence": 12.0}])"},
      {"loudest notch", two_notches, R"({"main_tone_hz": 50})", "[]"},
      {"no tone", notch_fir, "{}", "[]"},
  };
  const std::vector<double>* signals[] = {&long_x, &short_x, &e.x};
  for (const auto* x : signals) {
    for (const auto& c : cases) {
      const Value design = design_of(c.pipeline, J(c.spec));
      const Value analysis = analysis_of(J(c.peaks));
      const Value a = compute_all_metrics(design, analysis, *x, e.fs);
      // The LargeSamples argument is a fresh copy, so the buffer can be used up while x stays
      // whole for the remaining cases.
      const Value b =
          detail::compute_all_metrics_consuming(design, analysis, detail::LargeSamples(x->begin(), x->end()), e.fs);
      // The text also fixes key order and the last digit, and lets fields that are NaN in both
      // records match, which a comparison of doubles would not.
      EXPECT_EQ(core::to_json_text(a), core::to_json_text(b)) << c.name << " " << x->size();
    }
  }
}

TEST(MetricsEngine, MeasurementsMatchTheReference) {
  const Value& ref = metrics_ref();
  const double fs = ref["fs"].get<double>();
  const std::vector<double> x = as_doubles(ref["x"]);
  const std::vector<double> taps = as_doubles(ref["taps"]);
  for (const auto& sc : ref["scenarios"]) {
    const std::string name = sc["name"].get<std::string>();
    Value pipeline = Value::array();
    for (const auto& n : sc["notches"]) pipeline.push_back(notch_stage(n["center"].get<double>(), n["sos"]));
    // The FIR stage goes after the notches, and scenarios share one set of taps and one cutoff.
    if (sc["fir"].get<bool>()) pipeline.push_back(fir_stage(taps, ref["cutoff"].get<double>()));
    const Value design = design_of(pipeline, sc["user_spec"]);
    const Value analysis = analysis_of(sc["peaks"]);
    // A null means the scenario uses the common signal; otherwise it brings its own samples.
    const std::vector<double> samples = sc["x"].is_null() ? x : as_doubles(sc["x"]);
    const Value m = compute_all_metrics(design, analysis, samples, fs);
    // Adds the scenario name to failures raised inside expect_record_near, which by itself knows
    // just the path within the record.
    SCOPED_TRACE(name);
    expect_record_near(m, sc["expected"], 1e-6);
  }
}

TEST(MetricsEngine, EmptySignalRecord) {
  const auto& e = estimator_signal();
  const std::vector<double> none;
  // 9.99e-10 lies just under the limit of 1e-9, so these 4000 samples count as no signal, like the
  // empty vector.
  const std::vector<double> quiet(4000, 9.99e-10);
  std::vector<double> tiny(4000, 0.0);
  // The single sample is negative to show that magnitude counts, and its 1e-9 sits on the limit,
  // which belongs to the measured side.
  tiny[100] = -1e-9;  // exactly 1e-9 is measured
  const Value analysis = analysis_of(J(R"([{"freq": 1000.0, "prominence": 12.0}])"));
  for (const auto* x : {&none, &quiet}) {
    const Value m = compute_all_metrics(e.design, analysis, *x, e.fs);
    // Vectors compare in order, so the key sequence is part of the contract and not just the set
    // of names.
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"tonal_suppression_db", "tonal_freq_hz", "snr_before_db",
                                                    "snr_after_db", "snr_improvement_db", "snr_notch_excluded_hz",
                                                    "fir_passband_ripple_db", "fir_stopband_att_db", "internal"}));
    EXPECT_TRUE(m["tonal_freq_hz"].is_null());
    // The list is empty although the design has a notch at 1000 Hz, because the record is filled
    // with its defaults before any stage is looked at. The 1e-9 signal below does list the notch.
    EXPECT_EQ(m["snr_notch_excluded_hz"], Value::array());
    for (const char* k : {"tonal_suppression_db", "snr_before_db", "snr_after_db", "snr_improvement_db",
                          "fir_passband_ripple_db", "fir_stopband_att_db"})
      EXPECT_TRUE(std::isnan(m[k].get<double>())) << k;
    EXPECT_EQ(keys_of(m["internal"]),
              (std::vector<std::string>{"tonal_psd_before", "tonal_psd_after", "tonal_peak_prominence",
                                        "tonal_peak_coverage", "noise_floor_before", "noise_floor_after",
                                        "signal_band_before", "signal_band_after", "snr_noise_floor_before_db",
                                        "snr_noise_floor_after_db", "snr_noise_floor_improvement_db",
                                        "fir_passband_ripple_pkpk_db", "fir_stopband_att_min_db"}));
    for (auto it = m["internal"].begin(); it != m["internal"].end(); ++it) {
      // Prominence and coverage are copied from a peak, so their missing value is null; the
      // computed figures use NaN. Readers of the record must handle both.
      if (it.key() == "tonal_peak_prominence" || it.key() == "tonal_peak_coverage") {
        EXPECT_TRUE(it.value().is_null());
      } else {
        EXPECT_TRUE(std::isnan(it.value().get<double>())) << it.key();
      }
    }
  }
  const Value measured = compute_all_metrics(e.design, analysis, tiny, e.fs);
  EXPECT_EQ(measured["tonal_freq_hz"].get<double>(), 1000.0);
  EXPECT_EQ(measured["snr_notch_excluded_hz"], J("[1000.0]"));
  // The FIR figures depend on the design alone, yet they are reported only once the signal counts
  // as measured.
  EXPECT_FALSE(std::isnan(measured["fir_passband_ripple_db"].get<double>()));
}

TEST(MetricsEngine, EmptyPipelineAndWithholding) {
  const auto& e = estimator_signal();
  // An empty pipeline: y equals x.
  const Value flat = compute_all_metrics(design_of(Value::array()),
                                         analysis_of(J(R"([{"freq": 1000.0, "prominence": 12.0}])")), e.x, e.fs);
  // Exactly 0 and not merely close: before and after are computed from the same samples, so the
  // differences cancel completely.
  EXPECT_EQ(flat["tonal_suppression_db"].get<double>(), 0.0);
  EXPECT_EQ(flat["snr_improvement_db"].get<double>(), 0.0);
  EXPECT_TRUE(std::isnan(flat["fir_passband_ripple_db"].get<double>()));
  EXPECT_TRUE(std::isnan(flat["fir_stopband_att_db"].get<double>()));

  struct Case {
    const char* peaks;
    bool withheld;
  };
  // Public SNR values are withheld from a prominence of 20.0 upwards: 20.0 is withheld, 19.99 is
  // not. A peak of 25 in second place is enough. A prominence that is text or NaN is passed over
  // without an error and does not hide the readable 19.0 after it.
  const Case cases[] = {
      {R"([{"freq": 1000.0, "prominence": 20.0}])", true},
      {R"([{"freq": 1000.0, "prominence": 19.99}])", false},
      {R"([{"freq": 50.0, "prominence": 12.0}, {"freq": 1000.0, "prominence": 25.0}])", true},
      {R"([{"freq": 50.0, "prominence": "bad"}, {"freq": 1000.0, "prominence": 19.0}])", false},
      {R"([{"freq": 50.0, "prominence": NaN}, {"freq": 1000.0, "prominence": 19.0}])", false},
  };
  for (const auto& c : cases) {
    const Value m = compute_all_metrics(e.design, analysis_of(J(c.peaks)), e.x, e.fs);
    // Expecting c.withheld for the three fields means they turn NaN together; a record with just
    // one of them missing would fail.
    EXPECT_EQ(std::isnan(m["snr_before_db"].get<double>()), c.withheld) << c.peaks;
    EXPECT_EQ(std::isnan(m["snr_after_db"].get<double>()), c.withheld) << c.peaks;
    EXPECT_EQ(std::isnan(m["snr_improvement_db"].get<double>()), c.withheld) << c.peaks;
    // The internal block keeps the values before withholding.
    EXPECT_FALSE(std::isnan(m["internal"]["snr_noise_floor_before_db"].get<double>())) << c.peaks;
    EXPECT_FALSE(std::isnan(m["internal"]["snr_noise_floor_improvement_db"].get<double>())) << c.peaks;
  }

  // A noise floor at or below 1e-16 withholds both values.
  std::vector<double> faint(e.x.size());
  // Scaling the amplitude by 1e-7 scales power by 1e-14, which pushes the noise floor below the
  // limit without changing the shape of the spectrum.
  for (std::size_t i = 0; i < faint.size(); ++i) faint[i] = e.x[i] * 1e-7;
  // With an empty peak list no prominence can cause the withholding, so the noise floor must be
  // the cause.
  const Value low = compute_all_metrics(e.design, analysis_of(Value::array()), faint, e.fs);
  // Makes sure that the scaled signal really reaches the limit; otherwise the two checks below
  // would test nothing.
  ASSERT_LE(low["internal"]["noise_floor_before"].get<double>(), 1e-16);
  EXPECT_TRUE(std::isnan(low["snr_before_db"].get<double>()));
  EXPECT_TRUE(std::isnan(low["snr_after_db"].get<double>()));

  // One noise-floor SNR not finite: the three public values are NaN.
  Value nan_fir = Value::array();
  // One NaN tap spoils the filtered samples but not the input. The SNR before filtering is
  // therefore still a number in the internal block, while the public value is withheld because its
  // partner is not finite.
  nan_fir.push_back(fir_stage({0.5, kNaN, 0.5}, 1800.0));
  const Value one_nan = compute_all_metrics(design_of(nan_fir), analysis_of(Value::array()), e.x, e.fs);
  EXPECT_TRUE(std::isnan(one_nan["snr_before_db"].get<double>()));
  EXPECT_TRUE(std::isnan(one_nan["snr_after_db"].get<double>()));
  EXPECT_TRUE(std::isnan(one_nan["snr_improvement_db"].get<double>()));
  EXPECT_FALSE(std::isnan(one_nan["internal"]["snr_noise_floor_before_db"].get<double>()));
  EXPECT_TRUE(std::isnan(one_nan["internal"]["snr_noise_floor_improvement_db"].get<double>()));
}

TEST(MetricsEngine, NotchListBandEdgeAndTonalFrequency) {
  const auto& e = estimator_signal();
  const Value& sos = estimators()["notch_sos"];
  // A notch at 0 Hz or below is applied but not listed.
  Value pipe = Value::array();
  // The same sections are used four times; the centres 0, 1000, -5 and a text differ so that the
  // excluded list can be checked. Only 1000 may appear in it.
  pipe.push_back(notch_stage(0.0, sos));
  pipe.push_back(notch_stage(1000.0, sos));
  pipe.push_back(notch_stage(-5.0, sos));
  Value bad_centre = notch_stage(1.0, sos);
  bad_centre["center"] = "middle";
  pipe.push_back(bad_centre);
  Value first_fir = fir_stage(as_doubles(estimators()["taps"]), std::nullopt);  // no cutoff: band edge fs/2
  pipe.push_back(first_fir);
  const Value no_peaks = analysis_of(Value::array());
  // A first FIR stage without cutoff leaves the band edge at fs / 2.
  const Value with_fir = compute_all_metrics(design_of(pipe), no_peaks, e.x, e.fs);
  const std::vector<double> y_fir = detail::apply_pipeline(design_of(pipe), e.x);
  // Calls the estimator directly with fs / 2 and demands the identical double, so any other band
  // edge would be noticed.
  EXPECT_EQ(with_fir["internal"]["noise_floor_after"].get<double>(),
            detail::estimate_noise_floor_snr(y_fir, e.fs, e.fs / 2).noise_floor);
  EXPECT_FALSE(std::isnan(with_fir["fir_stopband_att_db"].get<double>()));
  // An unreadable cutoff is absorbed for the band edge, but the response
  // figures refuse it.
  pipe[4]["cutoff"] = "unreadable";
  // Index 4 is the FIR stage, after the four notches at 0 to 3. Its cutoff is text by now, and the
  // call as a whole throws even though the band edge alone would have fallen back.
  EXPECT_THROW(compute_all_metrics(design_of(pipe), no_peaks, e.x, e.fs), ValueError);
  // Removes the FIR stage, so the remaining checks see the four notches alone.
  pipe.erase(4);
  const Value m = compute_all_metrics(design_of(pipe), no_peaks, e.x, e.fs);
  EXPECT_EQ(m["snr_notch_excluded_hz"], J("[1000.0]"));
  // No tonal peaks and no main tone: no tonal frequency, also with notches.
  EXPECT_TRUE(m["tonal_freq_hz"].is_null());
  // With neither peaks nor a main tone the picker stops before its loudest-notch rule, although
  // samples and a 1000 Hz notch are there, so there is no frequency at which to measure
  // suppression.
  EXPECT_TRUE(std::isnan(m["tonal_suppression_db"].get<double>()));
  const std::vector<double> y = detail::apply_pipeline(design_of(pipe), e.x);
  const auto nf = detail::estimate_noise_floor_snr(y, e.fs, e.fs / 2);
  EXPECT_EQ(m["internal"]["noise_floor_after"].get<double>(), nf.noise_floor);

  // The first FIR stage's cutoff sets the band edge.
  Value two = Value::array();
  // Both stages have equal taps and differ in cutoff alone. The result must match an edge of 900
  // Hz, and the edge also holds for the floor of the unfiltered signal.
  two.push_back(fir_stage({0.25, 0.5, 0.25}, 900.0));
  two.push_back(fir_stage({0.25, 0.5, 0.25}, 3000.0));
  const Value m2 = compute_all_metrics(design_of(two), no_peaks, e.x, e.fs);
  EXPECT_EQ(m2["internal"]["noise_floor_before"].get<double>(),
            detail::estimate_noise_floor_snr(e.x, e.fs, 900.0).noise_floor);

  // Peak details: coverage as stored; none when no peak matches.
  const Value cov = compute_all_metrics(
      e.design, analysis_of(J(R"([{"freq": 1000.0, "prominence": 12.5, "frame_coverage": 0.75}])")), e.x, e.fs);
  EXPECT_EQ(cov["internal"]["tonal_peak_prominence"].get<double>(), 12.5);
  EXPECT_EQ(cov["internal"]["tonal_peak_coverage"], Value(0.75));
  const Value ratio = compute_all_metrics(
      e.design,
      analysis_of(J(R"([{"freq": 1000.0, "prominence": 12.5, "frame_coverage": 0, "frames_present_ratio": 3}])")),
      e.x, e.fs);
  // frame_coverage is 0, so the value of frames_present_ratio is reported instead. It is passed on
  // as stored: the integer 3 is neither clamped to 1 nor turned into a real.
  EXPECT_EQ(ratio["internal"]["tonal_peak_coverage"], Value(3));
  const Value bare = compute_all_metrics(e.design, analysis_of(J(R"([{"freq": 1000.0, "prominence": 12.5}])")),
                                         e.x, e.fs);
  // Without either coverage key the field is null, while the prominence of the same peak is still
  // given.
  EXPECT_TRUE(bare["internal"]["tonal_peak_coverage"].is_null());
  EXPECT_EQ(bare["internal"]["tonal_peak_prominence"].get<double>(), 12.5);
}

// The picker tries its rules in turn: the peak nearest the first notch, the best score measured
// from the samples, the highest prominence, and last the loudest notch. Peaks and notches close to
// the main tone are dropped beforehand. A rule that meets bad data is abandoned and the next one
// tried, whereas bad main-tone values raise an error.
TEST(MetricsEnginePicker, Rules) {
  const auto& e = estimator_signal();
  const Value& sos = estimators()["notch_sos"];
  // Serves the checks after the table, which need a design but no table row.
  auto design_with = [&](std::initializer_list<double> notches, const char* spec) {
    Value pipe = Value::array();
    for (double c : notches) pipe.push_back(notch_stage(c, sos));
    return design_of(pipe, J(spec));
  };
  struct Case {
    const char* name;
    const char* peaks;
    // Centres in pipeline order. For 120 and 60 with peaks at 59 and 118 the answer is 118, 2 Hz
    // from the first notch, though 59 is nearer to the second. Peaks at 110 and 130 are equally
    // far from 120, and the earlier entry wins.
    std::vector<double> notches;
    // With a main tone of 50 the default tolerance is 25 with both ends included: peaks at 25 and
    // 75 are dropped, 75.5 stays. A tolerance of 0 drops 50 alone. When main_tone_tol_hz is
    // present but null, the second key is ignored and so is the default, since a peak at 60
    // survives.
    const char* spec;
    // False calls the picker without samples, which rules out the score rule and the loudest-notch
    // rule.
    bool with_signal;
    // An empty optional means that no rule may find a tone.
    std::optional<double> expected;
  };
  // Peaks of 1000 Hz at prominence 11 and 50 Hz at 12 separate the rules: scoring from the samples
  // gives 1000, prominence alone gives 50. A coverage of 0 makes a score 0, so two such peaks tie
  // and the first wins despite a prominence of 11 against 100. An unreadable coverage discards
  // scoring for the whole list, not just for that peak. An entry that is no object defeats the
  // peak rules, and only the loudest-notch rule can still answer.
  const Case cases[] = {
      {"rule 1 first notch", R"([{"freq": 59.0}, {"freq": 118.0}])", {120.0, 60.0}, "{}", false, 118.0},
      {"rule 1 tie: first", R"([{"freq": 110.0}, {"freq": 130.0}])", {120.0}, "{}", false, 110.0},
      {"rule 1 fails: rule 3", R"([{"prominence": 1.0}, {"freq": 130.0, "prominence": 5.0}])", {1.0}, "{}", false,
       130.0},
      {"tolerance 25", R"([{"freq": 25.0, "prominence": 30}, {"freq": 75.0, "prominence": 30},
                          {"freq": 75.5, "prominence": 10}])", {}, R"({"main_tone_hz": 50})", false, 75.5},
      {"tolerance 0", R"([{"freq": 50.0, "prominence": 40}, {"freq": 51.0, "prominence": 10}])", {},
       R"({"main_tone_hz": 50, "main_tone_tol_hz": 0})", false, 51.0},
      {"tolerance key presence", R"([{"freq": 60.0, "prominence": 40}, {"freq": 90.0, "prominence": 10}])", {},
       R"({"main_tone_hz": 50, "main_tone_tol_hz": null, "main_tone_tolerance_hz": 30})", false, 60.0},
      {"second tolerance key", R"([{"freq": 60.0, "prominence": 40}, {"freq": 90.0, "prominence": 10}])", {},
       R"({"main_tone_hz": 50, "main_tone_tolerance_hz": 30})", false, 90.0},
      {"protected notches", R"([{"freq": 59.0}, {"freq": 118.0}])", {57.0, 117.0}, R"({"main_tone_hz": 56, "main_tone_tol_hz": 2})",
       false, 118.0},
      {"rule 2 zero ratio scores 0", R"([{"freq": 50.0, "prominence": 11.0, "frame_coverage": 0},
                                        {"freq": 1000.0, "prominence": 100.0, "frames_present_ratio": 0}])",
       {}, "{}", true, 50.0},
      {"rule 2 abandoned whole", R"([{"freq": 1000.0, "prominence": 11.0},
                                     {"freq": 50.0, "prominence": 12.0, "frames_present_ratio": "bad"}])",
       {}, "{}", true, 50.0},
      {"rule 2 scores", R"([{"freq": 1000.0, "prominence": 11.0}, {"freq": 50.0, "prominence": 12.0}])", {}, "{}",
       true, 1000.0},
      {"rule 3 without samples", R"([{"freq": 1000.0, "prominence": 11.0}, {"freq": 50.0, "prominence": 12.0}])",
       {}, "{}", false, 50.0},
      {"entry not a map: rules 1 and 3 abandoned", R"([5, {"freq": 1000.0, "prominence": 11.0}])", {1000.0}, "{}",
       false, std::nullopt},
      {"entry not a map: rule 2 abandoned", R"([{"freq": 1000.0, "prominence": 11.0}, [50.0]])", {}, "{}", true,
       std::nullopt},
      {"entry not a map: rule 4 follows", R"([5, {"freq": 1000.0, "prominence": 11.0}])", {300.0}, "{}", true,
       300.0},
      {"rule 4 protected band", "[]", {50.0, 60.0}, R"({"main_tone_hz": 50})", true, std::nullopt},
      {"rule 4 without samples", "[]", {1000.0}, R"({"main_tone_hz": 50})", false, std::nullopt},
      {"rule 4 loudest", "[]", {300.0, 1000.0}, R"({"main_tone_hz": 50})", true, 1000.0},
      {"nothing", "[]", {}, "{}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Value pipe = Value::array();
    for (double n : c.notches) pipe.push_back(notch_stage(n, sos));
    const Value design = design_of(pipe, J(c.spec));
    const Value analysis = analysis_of(J(c.peaks));
    // Leaving out the last two arguments is how a caller says that there are no samples.
    const auto got = c.with_signal
                         ? detail::pick_tonal_frequency(analysis, design, std::span<const double>(e.x), e.fs)
                         : detail::pick_tonal_frequency(analysis, design);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // At a rate of 0 no spectrum can be computed: rule 2 and rule 4 are
  // abandoned, so the loudest-notch rule yields nothing, also in the record.
  const Value loudest = design_with({300.0, 1000.0}, R"({"main_tone_hz": 50})");
  EXPECT_EQ(detail::pick_tonal_frequency(analysis_of(J("[]")), loudest, std::span<const double>(e.x), 0.0),
            std::nullopt);
  // 700 samples lie below the 1024 limit and so take the one-segment spectrum, where a rate of 0
  // must end in no tone as well.
  const std::vector<double> short_x(e.x.begin(), e.x.begin() + 700);
  EXPECT_EQ(detail::pick_tonal_frequency(analysis_of(J("[]")), loudest, std::span<const double>(short_x), 0.0),
            std::nullopt);
  // Scoring is abandoned at a rate of 0, but the prominence rule needs no spectrum and still
  // answers: 12 beats 11, hence 50 and not 1000.
  EXPECT_EQ(detail::pick_tonal_frequency(analysis_of(J(R"([{"freq": 1000.0, "prominence": 11.0},
                                                           {"freq": 50.0, "prominence": 12.0}])")),
                                         design_with({}, "{}"), std::span<const double>(e.x), 0.0),
            50.0);
  EXPECT_TRUE(compute_all_metrics(loudest, analysis_of(J("[]")), e.x, 0.0)["tonal_freq_hz"].is_null());
  // Empty samples have no max-hold spectrum either (no frame fits).
  EXPECT_EQ(detail::pick_tonal_frequency(analysis_of(J("[]")), loudest, std::span<const double>(), e.fs),
            std::nullopt);
  // Called directly, the estimator throws; the picker calls above turn the same condition into an
  // empty result.
  EXPECT_THROW(detail::compute_transient_spectrum(e.x, 0.0), ZeroDivisionError);

  // The main-tone steps are no rule: bad values raise.
  EXPECT_THROW(detail::pick_tonal_frequency(analysis_of(J(R"([{"freq": 50}])")), design_with({}, R"({"main_tone_hz": "x"})")),
               ValueError);
  // The tolerance is read while peaks near the main tone are being dropped, before any rule runs,
  // so nothing absorbs the bad text.
  EXPECT_THROW(detail::pick_tonal_frequency(analysis_of(J(R"([{"freq": 50}])")),
                                            design_with({}, R"({"main_tone_hz": 1, "main_tone_tol_hz": "x"})")),
               ValueError);
  // With a main tone set, the peak's freq must be a number to be compared with it. The same kind
  // of damage met inside a rule would just end that rule.
  EXPECT_THROW(detail::pick_tonal_frequency(analysis_of(J(R"([{"freq": "x"}])")), design_with({}, R"({"main_tone_hz": 1})")),
               ValueError);
}

}  // namespace
}  // namespace tonewell::filter_designer::metrics_engine
