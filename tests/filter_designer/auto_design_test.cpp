/*
 * Checks how a noise analysis and a user specification become a filter pipeline with design notes.
 * Small builders make an analysis record, auto_design_from_analysis turns it into a design, and
 * helpers pull the stages, notch centres or type names out for comparison. Coefficients are
 * compared with the reference rows of design_filters.json, which is loaded once and shared by the
 * tests. The later tests call the two inner steps directly: select_notch_frequencies, which
 * proposes candidates, and choose_Q, which sets the width of a notch. Many tests are tables of
 * specifications whose rows sit on both sides of a limit.
 */
#include "tonewell/filter_designer/auto_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"

namespace tonewell::filter_designer::auto_design {
namespace {

using testing::as_doubles;
using testing::J;
using testing::keys_of;
using testing::load_reference;
using testing::near_rel;

// An analysis record laid out as the noise analysis writes it, with the
// given tonal peaks, harmonic groups and recommended notch frequencies.
Value analysis_with(Value peaks = Value::array(), Value harmonics = Value::array(),
                    Value notch_freqs = Value::array()) {
  // The base record has no peaks, groups, recommendations or noise type, so a test that adds
  // nothing gets a design without notches. The bin spacing of 5.859375 Hz is 48000 / 8192, in
  // keeping with the nperseg below.
  Value a = J(R"({"time_domain": {"rms": 0.1, "peak": 0.5, "crest": 5.0},
                  "psd": {"f": [0.0, 5.859375], "psd": [1e-6, 1e-6], "meta": {"resolution": 5.859375},
                          "harmonics": []},
                  "tonal_peaks": [],
                  "recommendations": {"notch_freqs": [], "filter_type": "IIR",
                                      "detection_mode_used": "high_precision"},
                  "diagnostics": {"stft_params": {"nperseg": 8192}, "noise_slope": 0.0,
                                  "noise_intercept": -100.0}})");
  // The harmonic groups belong inside the psd block, while the tonal peaks sit at the top level.
  a["psd"]["harmonics"] = std::move(harmonics);
  a["tonal_peaks"] = std::move(peaks);
  a["recommendations"]["notch_freqs"] = std::move(notch_freqs);
  return a;
}

// Only the frequency, prominence and bandwidth vary between tests; the other fields are fixed
// filler that completes the record.
Value peak(double freq, double prominence, double bandwidth = 0.0) {
  Value p = Value::object();
  p["freq"] = freq;
  p["amp_db"] = -20.0;
  p["prominence"] = prominence;
  p["source"] = "stft_voting";
  p["presence_frames"] = 12;
  p["bandwidth"] = bandwidth;
  return p;
}

std::vector<double> list_of(std::initializer_list<double> v) { return std::vector<double>(v); }

Value array_of(std::initializer_list<double> v) {
  Value a = Value::array();
  for (double x : v) a.push_back(x);
  return a;
}

// Returns copies in pipeline order. Callers pass a temporary design, so references into it would
// dangle once the call is over.
std::vector<Value> stages_of(const Value& design, const std::string& type) {
  std::vector<Value> out;
  for (const auto& s : design["pipeline"])
    if (s["type"] == type) out.push_back(s);
  return out;
}

// The centres keep the order of the pipeline, so comparing the list also tests the order of the
// notches.
std::vector<double> centres(const Value& design) {
  std::vector<double> out;
  for (const auto& s : stages_of(design, "iir_notch")) out.push_back(s["center"].get<double>());
  return out;
}

std::vector<std::string> types(const Value& design) {
  std::vector<std::string> out;
  for (const auto& s : design["pipeline"]) out.push_back(s["type"].get<std::string>());
  return out;
}

// The static local is filled on the first call and lives until the program ends, so callers may
// keep references into it.
const Value& filters() {
  static const Value v = load_reference("design_filters.json")["data"];
  return v;
}

// The lookup uses exact equality, so a caller must write the cutoff as the same double as the
// reference, for instance 1000.0 / 24000.0. A miss records a failure and returns an empty list,
// which then also fails the size check in expect_row_near.
std::vector<double> reference_firwin(double cutoff_norm) {
  for (const auto& c : filters()["firwin"])
    if (c["cutoff_norm"].get<double>() == cutoff_norm) return as_doubles(c["taps"]);
  ADD_FAILURE() << "no firwin reference for " << cutoff_norm;
  return {};
}

// All three parameters must match exactly. A notch is a single second-order section, hence the
// index 0.
std::vector<double> reference_notch(double f0, double q, double fs) {
  for (const auto& c : filters()["notches"])
    if (c["f0"].get<double>() == f0 && c["Q"].get<double>() == q && c["fs"].get<double>() == fs)
      return as_doubles(c["sos"][0]);
  ADD_FAILURE() << "no notch reference for " << f0 << " " << q << " " << fs;
  return {};
}

void expect_row_near(const Value& row, const std::vector<double>& expected, double rel = 1e-12) {
  ASSERT_EQ(row.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(near_rel(row[i].get<double>(), expected[i], rel, 1e-15)) << "coefficient " << i;
}

// Without a noise type or a useful band the cutoff is 0.45 of the Nyquist frequency: 0.45 x 24000
// = 10800 Hz. An order of 100 means 101 taps.
TEST(AutoDesign, EmptyAnalysisAt48kHzGivesOneFirLowPass) {
  const Value d = auto_design_from_analysis(analysis_with(), 48000.0);
  // The expected keys are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"pipeline", "design_notes"}));
  ASSERT_EQ(d["pipeline"].size(), 1u);
  const Value& fir = d["pipeline"][0];
  EXPECT_EQ(keys_of(fir), (std::vector<std::string>{"type", "cutoff", "order", "taps"}));
  EXPECT_EQ(fir["type"], "fir_lpf");
  // get<double> would also accept an integer, so the number type is checked on its own.
  EXPECT_TRUE(fir["cutoff"].is_number_float());
  EXPECT_EQ(fir["cutoff"].get<double>(), 10800.0);
  EXPECT_TRUE(fir["order"].is_number_integer());
  EXPECT_EQ(fir["order"], 100);
  ASSERT_EQ(fir["taps"].size(), 101u);
  expect_row_near(fir["taps"], reference_firwin(0.45));

  const Value& notes = d["design_notes"];
  EXPECT_EQ(keys_of(notes),
            (std::vector<std::string>{"notch_selected_count", "notch_frequencies", "fir_cutoff_hz",
                                      "sampling_rate_hz", "user_spec", "noise_type", "tonal_strength"}));
  EXPECT_EQ(notes["notch_selected_count"], 0);
  EXPECT_TRUE(notes["notch_selected_count"].is_number_integer());
  EXPECT_EQ(notes["notch_frequencies"], Value::array());
  EXPECT_EQ(notes["fir_cutoff_hz"].get<double>(), 10800.0);
  EXPECT_TRUE(notes["sampling_rate_hz"].is_number_float());
  EXPECT_EQ(notes["sampling_rate_hz"].get<double>(), 48000.0);
  EXPECT_EQ(notes["user_spec"], Value::object());
  // The record names neither a noise type nor a tonal strength, so these are the values reported
  // when they are absent.
  EXPECT_EQ(notes["noise_type"], "white");
  EXPECT_EQ(notes["tonal_strength"], "weak");
}

// A high-pass needs two things: a reason, which is the remove_dc flag or a large enough offset,
// and a Nyquist frequency above its 20 Hz cutoff.
TEST(AutoDesign, HighPassStage) {
  struct Case {
    const char* spec;
    const char* stats;  // nullptr: no stats block
    double fs;
    bool high_pass;
  };
  // An offset counts by its magnitude and must exceed 0.05, so 0.05 itself gives no stage. At 41
  // Hz the Nyquist frequency is 20.5, just enough. The row with remove_dc 0 and the offset "0.2"
  // shows two rules: a number written as text is converted, and a false flag does not veto the
  // offset.
  const Case cases[] = {
      {R"({"remove_dc": true})", nullptr, 48000.0, true},
      {R"({"remove_dc": true})", nullptr, 40.0, false},  // nyq 20.0 is not above 20.0
      {R"({"remove_dc": true})", nullptr, 41.0, true},
      {R"({"remove_dc": false})", nullptr, 48000.0, false},
      {R"({})", R"({"dc_offset": -0.06})", 48000.0, true},
      {R"({})", R"({"dc_offset": 0.06})", 48000.0, true},
      {R"({})", R"({"dc_offset": 0.05})", 48000.0, false},
      {R"({})", R"({"dc_offset": -0.05})", 48000.0, false},
      {R"({})", R"({})", 48000.0, false},
      {R"({})", R"({"other": 1})", 48000.0, false},
      {R"({"remove_dc": 0})", R"({"dc_offset": "0.2"})", 48000.0, true},
      {R"({"remove_dc": true})", nullptr, 0.0, false},
  };
  for (const auto& c : cases) {
    Value a = analysis_with();
    // The key is left out altogether for a null pointer, which is a different input from an empty
    // stats block.
    if (c.stats) a["stats"] = J(c.stats);
    const Value d = auto_design_from_analysis(a, c.fs, J(c.spec));
    const auto hp = stages_of(d, "high_pass");
    EXPECT_EQ(hp.size(), c.high_pass ? 1u : 0u) << c.spec << " " << (c.stats ? c.stats : "-") << " " << c.fs;
  }

  const Value d = auto_design_from_analysis(analysis_with(), 48000.0, J(R"({"remove_dc": true})"));
  // With no despike stage the high-pass comes first, ahead of the low-pass.
  const Value& hp = d["pipeline"][0];
  EXPECT_EQ(keys_of(hp), (std::vector<std::string>{"type", "cutoff", "sos"}));
  EXPECT_EQ(hp["cutoff"].get<double>(), 20.0);
  ASSERT_EQ(hp["sos"].size(), 1u);
  expect_row_near(hp["sos"][0], as_doubles(filters()["high_pass_48000"][0]));
}

// Either key is enough to ask for the stage, and values count by truth: 1 and "yes" switch it on,
// null and 0 do not. A false require_despike does not cancel declick. The stage has to precede the
// linear filters, which would smear a click over many samples.
TEST(AutoDesign, DespikeComesFirst) {
  const char* specs[] = {R"({"declick": true, "remove_dc": true})",
                         R"({"require_despike": 1, "remove_dc": true})",
                         R"({"require_despike": false, "declick": "yes", "remove_dc": true})"};
  for (const char* spec : specs) {
    const Value d = auto_design_from_analysis(analysis_with(), 48000.0, J(spec));
    EXPECT_EQ(types(d), (std::vector<std::string>{"despike", "high_pass", "fir_lpf"})) << spec;
    // The whole stage is compared, so an extra or missing parameter fails too.
    EXPECT_EQ(d["pipeline"][0], J(R"({"type": "despike", "params": {"kernel": 5}})"));
  }
  const Value none = auto_design_from_analysis(analysis_with(), 48000.0,
                                               J(R"({"require_despike": null, "declick": 0})"));
  EXPECT_EQ(types(none), (std::vector<std::string>{"fir_lpf"}));
}

// Two numbers are tracked for each case: the cutoff in Hz as reported, and the fraction of the
// Nyquist frequency from which the taps are designed. They part ways when the fraction has to be
// limited.
TEST(AutoDesign, FirCutoffRules) {
  struct Case {
    const char* spec;
    const char* noise_type;  // nullptr: absent
    std::optional<double> cutoff;
    double cutoff_norm;  // of the designed taps
  };
  // The Nyquist frequency is 24000 Hz. A band of 30000 would give a fraction of 1.25, so the taps
  // use 0.99, and 1e-3 Hz is raised to 0.0001. A band of 0, null or -5 falls back to the default.
  // A positive band wins over prefer_fir, which on its own yields no low-pass, while adding
  // prefer_iir brings it back. Pink noise uses 0.3 x 24000 = 7200 Hz and brown 0.2 x 24000 = 4800
  // Hz. Type names are case-sensitive: "White" is not the default "white" and gives no low-pass.
  const Case cases[] = {
      {R"({})", nullptr, 10800.0, 0.45},
      {R"({"max_useful_band_hz": 30000})", nullptr, 30000.0, 0.99},  // clipped taps, cutoff kept
      {R"({"max_useful_band_hz": "1000"})", nullptr, 1000.0, 1000.0 / 24000.0},
      {R"({"max_useful_band_hz": 0})", nullptr, 10800.0, 0.45},
      {R"({"max_useful_band_hz": null})", nullptr, 10800.0, 0.45},
      {R"({"max_useful_band_hz": -5})", nullptr, 10800.0, 0.45},
      {R"({"max_useful_band_hz": 1e-3})", nullptr, 1e-3, 0.0001},
      {R"({"prefer_fir": true})", nullptr, std::nullopt, 0},
      {R"({"prefer_fir": true, "prefer_iir": true})", nullptr, 10800.0, 0.45},
      {R"({"prefer_fir": true, "max_useful_band_hz": 1000})", nullptr, 1000.0, 1000.0 / 24000.0},
      {R"({})", "pink", 7200.0, 0.3},
      {R"({})", "brown", 4800.0, 0.2},
      {R"({})", "White", std::nullopt, 0},
      {R"({})", "mixed", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + (c.noise_type ? c.noise_type : ""));
    Value a = analysis_with();
    if (c.noise_type) a["psd"]["meta"]["type"] = c.noise_type;
    const Value d = auto_design_from_analysis(a, 48000.0, J(c.spec));
    const auto fir = stages_of(d, "fir_lpf");
    // A missing low-pass must show in both places, as no stage and as a null in the notes. The
    // rest of the body is skipped because fir[0] would not exist.
    if (!c.cutoff) {
      EXPECT_TRUE(fir.empty()) << c.spec;
      EXPECT_TRUE(d["design_notes"]["fir_cutoff_hz"].is_null()) << c.spec;
      continue;
    }
    ASSERT_EQ(fir.size(), 1u) << c.spec;
    EXPECT_EQ(fir[0]["cutoff"].get<double>(), *c.cutoff) << c.spec;
    EXPECT_EQ(d["design_notes"]["fir_cutoff_hz"].get<double>(), *c.cutoff) << c.spec;
    // The taps are checked against the limited fraction, not against the reported cutoff.
    expect_row_near(fir[0]["taps"], reference_firwin(c.cutoff_norm));
    if (c.noise_type) {
      EXPECT_EQ(d["design_notes"]["noise_type"], c.noise_type);
    }
  }
}

// Notches must not damage the tone the user wants to keep, so candidates close to it are removed.
// The distance limit is inclusive: 48 and 52 are both exactly 2.0 Hz from 50 and both go.
TEST(AutoDesign, MainToneProtection) {
  // Candidates 2.0 Hz from the main tone are dropped; 52.5 Hz is kept.
  const Value a = analysis_with(Value::array(), Value::array(), array_of({48.0, 52.0, 52.5}));
  const Value d = auto_design_from_analysis(a, 48000.0, J(R"({"main_tone_hz": 50.0})"));
  EXPECT_EQ(centres(d), list_of({52.5}));
  const auto notch = stages_of(d, "iir_notch");
  ASSERT_EQ(notch.size(), 1u);
  EXPECT_EQ(keys_of(notch[0]), (std::vector<std::string>{"type", "center", "Q", "sos"}));
  // Below 80 Hz the starting Q is 60, and without a matching peak or group nothing changes it.
  EXPECT_EQ(notch[0]["Q"].get<double>(), 60.0);
  expect_row_near(notch[0]["sos"][0], reference_notch(52.5, 60.0, 48000.0));
  EXPECT_EQ(d["design_notes"]["notch_selected_count"], 1);
  EXPECT_EQ(d["design_notes"]["notch_frequencies"], array_of({52.5}));

  // A wider tolerance widens the window.
  EXPECT_TRUE(centres(auto_design_from_analysis(a, 48000.0,
                                                J(R"({"main_tone_hz": 50, "main_tone_tol_hz": 3})")))
                  .empty());
  // A tolerance of 0 or none means 1.0, so the window stays 2.0 Hz.
  EXPECT_EQ(centres(auto_design_from_analysis(a, 48000.0,
                                              J(R"({"main_tone_hz": 50, "main_tone_tol_hz": 0})"))),
            list_of({52.5}));
  // A main tone of 0 is not none: protection applies around 0 Hz.
  EXPECT_EQ(centres(auto_design_from_analysis(a, 48000.0, J(R"({"main_tone_hz": 0})"))),
            list_of({48.0, 52.0, 52.5}));

  // Near the main tone the cutoff test does not apply: the most prominent
  // peak at 52.5 Hz lies above 1.05 x 45 Hz.
  Value peaks = Value::array();
  // A band of 45 Hz puts the cutoff limit at 47.25 Hz, between the two peaks.
  peaks.push_back(peak(30.0, 12.0));
  peaks.push_back(peak(52.5, 30.0));
  const Value b = analysis_with(peaks);
  EXPECT_EQ(centres(auto_design_from_analysis(
                b, 48000.0, J(R"({"main_tone_hz": 50, "max_useful_band_hz": 45})"))),
            list_of({52.5}));
  // Without a main tone the 52.5 Hz peak fails the cutoff test, and the weaker 30 Hz peak does not
  // take its place: only the most prominent one is proposed.
  EXPECT_TRUE(centres(auto_design_from_analysis(b, 48000.0, J(R"({"max_useful_band_hz": 45})"))).empty());
}

// There are more candidates than places, so the count limit has to choose. The chosen notches come
// out in ascending frequency in each case.
TEST(AutoDesign, NotchBudget) {
  const Value a =
      analysis_with(Value::array(), Value::array(), array_of({100.0, 200.0, 300.0, 400.0, 500.0}));
  struct Case {
    const char* spec;
    std::vector<double> notches;
  };
  // With a main tone of 350 Hz the nearest candidates win: 300 and 400 are 50 Hz away, 200 and 500
  // both 150 Hz, and the tie goes to the lower one. Without a main tone the lowest frequencies are
  // kept. Null or a missing key means 3, but an explicit 0 means no notches, and so does -1. Other
  // values are turned into integers: "2" gives 2, 4.9 is cut to 4 and true counts as 1.
  const Case cases[] = {
      {R"({"max_notch_count": 3, "main_tone_hz": 350})", {200.0, 300.0, 400.0}},
      {R"({"max_notch_count": 3})", {100.0, 200.0, 300.0}},
      {R"({"max_notch_count": 3, "main_tone_hz": 0})", {100.0, 200.0, 300.0}},
      {R"({"max_notch_count": 0})", {}},
      {R"({"max_notch_count": null})", {100.0, 200.0, 300.0}},
      {R"({})", {100.0, 200.0, 300.0}},
      {R"({"max_notch_count": "2"})", {100.0, 200.0}},
      {R"({"max_notch_count": 4.9})", {100.0, 200.0, 300.0, 400.0}},
      {R"({"max_notch_count": true})", {100.0}},
      {R"({"max_notch_count": -1})", {}},
      {R"({"max_notch_count": 10})", {100.0, 200.0, 300.0, 400.0, 500.0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(centres(auto_design_from_analysis(a, 48000.0, J(c.spec))), c.notches) << c.spec;

  // Q by band and the sections of the notches of the first case.
  const Value d = auto_design_from_analysis(a, 48000.0, J(R"({"max_notch_count": 3, "main_tone_hz": 350})"));
  const auto notch = stages_of(d, "iir_notch");
  ASSERT_EQ(notch.size(), 3u);
  // 200 Hz lies in the band from 80 to below 300 Hz with a Q of 40. 300 Hz already belongs to the
  // next band with 30.
  const double qs[] = {40.0, 30.0, 30.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(notch[i]["Q"].get<double>(), qs[i]);
    expect_row_near(notch[i]["sos"][0], reference_notch(notch[i]["center"].get<double>(), qs[i], 48000.0));
  }
  EXPECT_EQ(d["design_notes"]["notch_frequencies"], array_of({200.0, 300.0, 400.0}));
  // Notches stand ahead of the low-pass in the pipeline.
  EXPECT_EQ(types(d), (std::vector<std::string>{"iir_notch", "iir_notch", "iir_notch", "fir_lpf"}));
}

// A candidate passes two separate limits: 1.05 times the low-pass cutoff, inclusive and only if
// there is a low-pass, and the Nyquist frequency, which is itself excluded.
TEST(AutoDesign, CutoffAndNyquistTests) {
  struct Case {
    double candidate;
    const char* spec;
    bool notch;
  };
  // In the last row prefer_iir brings back the default cutoff of 10800 Hz. Its limit is 11340 Hz,
  // so 20000 Hz is dropped although the same candidate passes two rows earlier... without a
  // low-pass.
  const Case cases[] = {
      {1050.0, R"({"max_useful_band_hz": 1000})", true},   // exactly 1.05 x cutoff
      {1050.5, R"({"max_useful_band_hz": 1000})", false},  // just above
      {20000.0, R"({"prefer_fir": true})", true},          // no FIR: no upper limit below Nyquist
      {24000.0, R"({"prefer_fir": true})", false},         // at Nyquist
      {30000.0, R"({"prefer_fir": true})", false},         // above Nyquist
      {20000.0, R"({"prefer_fir": true, "prefer_iir": true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.candidate) + " " + c.spec);
    const Value a = analysis_with(Value::array(), Value::array(), array_of({c.candidate}));
    const Value d = auto_design_from_analysis(a, 48000.0, J(c.spec));
    EXPECT_EQ(stages_of(d, "iir_notch").size(), c.notch ? 1u : 0u) << c.candidate << " " << c.spec;
    // The count in the notes must agree with the stages really built, not with the number of
    // candidates proposed.
    EXPECT_EQ(d["design_notes"]["notch_selected_count"], c.notch ? 1 : 0);
  }
}

// Peaks, a harmonic group and recommended frequencies all offer candidates here. The most
// prominent peak wins alone, so neither the 50 Hz family nor the recommendations add a second
// notch.
TEST(AutoDesign, OneNotchAtTheMostProminentPeak) {
  Value peaks = Value::array();
  peaks.push_back(peak(50.0, 12.0));
  peaks.push_back(peak(1000.0, 30.0));
  Value groups = J(R"([{"base_freq": 50.0, "members": [50.0, 100.0, 150.0]}])");
  const Value d = auto_design_from_analysis(analysis_with(peaks, groups, array_of({50.0, 1000.0})), 48000.0);
  const auto notch = stages_of(d, "iir_notch");
  ASSERT_EQ(notch.size(), 1u);
  EXPECT_EQ(notch[0]["center"].get<double>(), 1000.0);
  EXPECT_EQ(notch[0]["Q"].get<double>(), 45.0);  // 30.0 x 1.5 for a prominence above 25 dB
  expect_row_near(notch[0]["sos"][0], reference_notch(1000.0, 45.0, 48000.0));
}

// Covers the path from a peak or harmonic group in the analysis to the Q of the finished stage,
// whereas the ChooseQ table passes these values in directly.
TEST(AutoDesign, NotchQFromPeakGroupAndSpecification) {
  // The first peak within 0.05 f0 + 2 Hz gives prominence and bandwidth.
  Value peaks = Value::array();
  peaks.push_back(peak(1000.0, 30.0));
  const Value a = analysis_with(peaks);
  struct Case {
    const char* spec;
    double q;
  };
  // The starting Q at 1000 Hz is 30, and the prominence of 30 dB raises it to 45. A target of 40
  // dB asks for 10^(40/20) = 100, which is larger and wins. An explicit false, null or 0 for
  // allow_high_q_notch brings the design back to 30 even with the target set, while a missing key
  // counts as permission.
  const Case cases[] = {
      {R"({"min_tonal_suppression_db": 40})", 100.0},
      {R"({"min_tonal_suppression_db": 40, "allow_high_q_notch": false})", 30.0},
      {R"({"min_tonal_suppression_db": 40, "allow_high_q_notch": null})", 30.0},
      {R"({"min_tonal_suppression_db": 40, "allow_high_q_notch": true})", 100.0},
      {R"({"allow_high_q_notch": 0})", 30.0},
      {R"({})", 45.0},
  };
  for (const auto& c : cases) {
    const auto notch = stages_of(auto_design_from_analysis(a, 48000.0, J(c.spec)), "iir_notch");
    ASSERT_EQ(notch.size(), 1u) << c.spec;
    EXPECT_TRUE(near_rel(notch[0]["Q"].get<double>(), c.q, 1e-12)) << c.spec;
  }

  // A harmonic group's count lowers Q (count >= 5: x 0.7); the spread limits it.
  const Value groups = J(R"([{"base_freq": 1000.5, "members": [1000.5, 2001.0], "count": 5}])");
  Value wide = Value::array();
  wide.push_back(peak(1001.0, 10.0, 40.0));
  const auto notch = stages_of(
      auto_design_from_analysis(analysis_with(wide, groups, array_of({1001.0})), 48000.0), "iir_notch");
  ASSERT_EQ(notch.size(), 1u);
  // The bandwidth of 40 Hz limits Q to 1001 / (40 x 1.5) = 16.68, and the group count of 5 then
  // multiplies it by 0.7, giving about 11.68. The other order would give 16.68, since 30 x 0.7 =
  // 21 is above the limit. The group is found although its base is 0.5 Hz away from the notch.
  EXPECT_TRUE(near_rel(notch[0]["Q"].get<double>(), std::max(3.0, 1001.0 / 60.0 * 0.7), 1e-12));
}

// The Nyquist frequency is 0 here, so neither the requested high-pass nor the low-pass nor the 60
// Hz notch has room. The design is then an empty pipeline with complete notes, not an error.
TEST(AutoDesign, SamplingRateZero) {
  const Value a = analysis_with(Value::array(), Value::array(), array_of({60.0}));
  const Value d = auto_design_from_analysis(a, 0.0, J(R"({"remove_dc": true})"));
  EXPECT_EQ(d["pipeline"], Value::array());
  EXPECT_TRUE(d["design_notes"]["fir_cutoff_hz"].is_null());
  EXPECT_EQ(d["design_notes"]["notch_selected_count"], 0);
  EXPECT_EQ(d["design_notes"]["sampling_rate_hz"].get<double>(), 0.0);
}

TEST(AutoDesign, SpecificationCopyAndArguments) {
  // The key page_only plays no part in the design, but it must come back in the notes, and so must
  // the false flag.
  const Value spec = J(R"({"remove_dc": false, "page_only": "kept", "max_notch_count": 2})");
  // Snapshots taken before the call show that neither argument is changed by it.
  const Value spec_before = spec;
  const Value a = analysis_with();
  const Value a_before = a;
  const Value d = auto_design_from_analysis(a, 48000.0, spec);
  EXPECT_EQ(d["design_notes"]["user_spec"], spec);
  EXPECT_EQ(keys_of(d["design_notes"]["user_spec"]), keys_of(spec));
  EXPECT_EQ(spec, spec_before);
  EXPECT_EQ(a, a_before);

  // A specification must be a map; a list and a text are both refused with a TypeError.
  EXPECT_THROW(auto_design_from_analysis(a, 48000.0, J("[1, 2]")), TypeError);
  EXPECT_THROW(auto_design_from_analysis(a, 48000.0, Value("text")), TypeError);
  // A non-map specification fails before the analysis is read.
  EXPECT_THROW(auto_design_from_analysis(Value(), 48000.0, J("[1]")), TypeError);
  try {
    // An absent analysis is a ValueError, unlike the TypeError for a bad specification, and its
    // message has to mention the analysis.
    auto_design_from_analysis(Value(), 48000.0);
    FAIL() << "no error for an absent analysis";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("analysis"), std::string::npos) << e.what();
  }
}

// A value that cannot be converted must stop the design with a message that lets the user find it,
// so both the key and the quoted value are searched for in the text.
TEST(AutoDesign, UnconvertibleValuesNameKeyAndValue) {
  Value peaks = Value::array();
  peaks.push_back(peak(1000.0, 30.0));
  Value bad_prom = Value::array();
  bad_prom.push_back(peak(1000.0, 30.0));
  bad_prom[0]["prominence"] = "loud";
  struct Case {
    Value analysis;
    const char* spec;
    const char* key;
    const char* value;
  };
  // An empty text is an error, whereas null for the same key means the default. The text "2.5" is
  // no integer and fails, although the number 4.9 is cut to 4 in the budget test. A fault inside a
  // list is named with its index, as in tonal_peaks[0].prominence.
  const Case cases[] = {
      {analysis_with(peaks), R"({"main_tone_hz": "abc"})", "main_tone_hz", "'abc'"},
      {analysis_with(peaks), R"({"main_tone_tol_hz": "wide"})", "main_tone_tol_hz", "'wide'"},
      {analysis_with(peaks), R"({"max_useful_band_hz": ""})", "max_useful_band_hz", "''"},
      {analysis_with(peaks), R"({"max_notch_count": "2.5"})", "max_notch_count", "'2.5'"},
      {analysis_with(bad_prom), R"({})", "tonal_peaks[0].prominence", "'loud'"},
      {analysis_with(peaks, J(R"([{"base_freq": 1000.0, "members": [1000.0], "count": "many"}])")),
       R"({})", "count", "'many'"},
  };
  for (const auto& c : cases) {
    try {
      auto_design_from_analysis(c.analysis, 48000.0, J(c.spec));
      ADD_FAILURE() << "no error for " << c.spec;
    } catch (const ValueError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(c.key), std::string::npos) << m;
      EXPECT_NE(m.find(c.value), std::string::npos) << m;
    }
  }
}

TEST(SelectNotchFrequencies, Cases) {
  struct Case {
    const char* name;
    Value analysis;
    std::optional<double> cutoff;
    const char* spec;  // nullptr: none
    std::vector<double> expected;
  };
  auto peaks_of = [](std::initializer_list<std::pair<double, double>> fp) {
    Value p = Value::array();
    for (auto [f, pr] : fp) p.push_back(peak(f, pr));
    return p;
  };
  Value drift = analysis_with();
  // The highest level is 100, at 20 and at 30 Hz, and the first of them is taken. This fallback
  // needs a drifting spectrum; the variants below change one aspect at a time.
  drift["psd"] = J(R"({"f": [0, 10, 20, 30], "psd": [1, 1, 100, 100],
                       "meta": {"is_drifting": true, "tonal_strength": "none"}})");
  Value drift_db = drift;
  // When levels in dB are present they decide: 50 dB at 10 Hz wins, although the linear levels
  // peak at 20 Hz.
  drift_db["psd"]["psd_db"] = J("[0, 50, 20, 20]");
  drift_db["psd"]["freqs"] = J("[0, 10, 20, 30]");
  Value drift_strong = drift;
  drift_strong["psd"]["meta"]["tonal_strength"] = "strong";
  Value drift_none = drift;  // none entries are NaN: a NaN level is the maximum, a NaN bin out of range
  drift_none["psd"]["f"] = J("[0, 10, 20, 30, null]");
  drift_none["psd"]["psd"] = J("[1, null, 100, 100, 1000]");
  Value drift_uneven = drift;
  // Three levels for four frequencies cannot be paired up, so the expected result is empty, not an
  // exception.
  drift_uneven["psd"]["psd"] = J("[1, 1, 100]");

  // The upper bound is 1.2 times the cutoff, inclusive: 1000 gives 1200. A cutoff of 0 or none
  // sets no bound. Recommendations and harmonic members below 5 Hz are dropped, so 3, 6, 9 leaves
  // 6 and 9, and a repeated 60 counts once. The most prominent peak escapes the lower bound, as
  // the 3 Hz row shows. Sensitivity ignores case: "sensitive" overrides a floor of 20 dB and
  // accepts 3 dB, while "high precision" raises a floor of 5 but leaves one of 20 in place.
  const Case cases[] = {
      {"most prominent wins", analysis_with(peaks_of({{50.0, 12.0}, {1000.0, 30.0}})), 10800.0, nullptr,
       {1000.0}},
      {"most prominent below range", analysis_with(peaks_of({{3.0, 40.0}, {1000.0, 12.0}})), 10800.0,
       nullptr, {3.0}},
      {"no candidate", analysis_with(peaks_of({{50.0, 9.0}, {20000.0, 30.0}})), 10800.0, nullptr, {}},
      {"equal prominence: first", analysis_with(peaks_of({{60.0, 20.0}, {120.0, 20.0}})), 10800.0,
       nullptr, {60.0}},
      {"recommendations", analysis_with(Value::array(), Value::array(), array_of({60.0, 4.0, 60.0})),
       std::nullopt, nullptr, {60.0}},
      {"harmonic members", analysis_with(Value::array(), J(R"([{"base_freq": 3.0, "members": [3.0, 6.0, 9.0]}])")),
       std::nullopt, nullptr, {6.0, 9.0}},
      {"harmonics off", analysis_with(Value::array(), J(R"([{"base_freq": 3.0, "members": [3.0, 6.0, 9.0]}])")),
       std::nullopt, R"({"harmonic_reject": false})", {}},
      {"harmonics none", analysis_with(Value::array(), J(R"([{"base_freq": 3.0, "members": [3.0, 6.0, 9.0]}])")),
       std::nullopt, R"({"harmonic_reject": null})", {}},
      {"harmonics base_freq_hz", analysis_with(Value::array(), J(R"([{"base_freq_hz": 7.0, "members": []}])")),
       std::nullopt, nullptr, {7.0}},
      {"freq max inclusive", analysis_with(Value::array(), Value::array(), array_of({1200.0, 1200.5})),
       1000.0, nullptr, {1200.0}},
      {"peak at freq max", analysis_with(peaks_of({{1200.0, 12.0}})), 1000.0, nullptr, {1200.0}},
      {"peak above freq max", analysis_with(peaks_of({{1200.5, 12.0}})), 1000.0, nullptr, {}},
      {"peak at 5 Hz", analysis_with(peaks_of({{5.0, 12.0}})), std::nullopt, nullptr, {5.0}},
      {"cutoff 0: no upper bound", analysis_with(peaks_of({{9000.0, 12.0}})), 0.0, nullptr, {9000.0}},
      {"sensitive floor", analysis_with(peaks_of({{100.0, 3.0}})), std::nullopt,
       R"({"min_prominence_db": 20.0, "sensitivity": "Sensitive"})", {100.0}},
      {"high precision floor", analysis_with(peaks_of({{100.0, 19.0}})), std::nullopt,
       R"({"min_prominence_db": 20.0, "sensitivity": "HIGH PRECISION"})", {}},
      {"high precision raises", analysis_with(peaks_of({{100.0, 14.0}})), std::nullopt,
       R"({"min_prominence_db": 5.0, "sensitivity": "high precision"})", {}},
      {"underscore changes nothing", analysis_with(peaks_of({{100.0, 6.0}})), std::nullopt,
       R"({"min_prominence_db": 5.0, "sensitivity": "high_precision"})", {100.0}},
      {"min prominence 0 counts", analysis_with(peaks_of({{100.0, 0.0}})), std::nullopt,
       R"({"min_prominence_db": 0})", {100.0}},
      {"min prominence none", analysis_with(peaks_of({{100.0, 9.0}})), std::nullopt,
       R"({"min_prominence_db": null})", {}},
      {"drift fallback", drift, std::nullopt, nullptr, {20.0}},
      {"drift in dB", drift_db, std::nullopt, nullptr, {10.0}},
      {"drift with strong tones", drift_strong, std::nullopt, nullptr, {}},
      {"drift none entries", drift_none, std::nullopt, nullptr, {10.0}},
      {"drift lengths differ", drift_uneven, std::nullopt, nullptr, {}},
      {"drift range", drift, 20.0, nullptr, {20.0}},
  };
  for (const auto& c : cases) {
    // A null Value stands for no specification and must act like an empty one.
    const Value spec = c.spec ? J(c.spec) : Value();
    EXPECT_EQ(select_notch_frequencies(c.analysis, 48000.0, c.cutoff, spec), c.expected) << c.name;
  }

  // The prominence floor of the sensitivity texts.
  Value p5 = analysis_with(peaks_of({{100.0, 14.99}}));
  // The floor for high precision is 15 dB and inclusive: 14.99 fails here and 15.0 passes below.
  EXPECT_TRUE(select_notch_frequencies(p5, 48000.0, std::nullopt, J(R"({"sensitivity": "high precision"})")).empty());
  Value p15 = analysis_with(peaks_of({{100.0, 15.0}}));
  EXPECT_EQ(select_notch_frequencies(p15, 48000.0, std::nullopt, J(R"({"sensitivity": "high precision"})")),
            list_of({100.0}));
  Value p2 = analysis_with(peaks_of({{100.0, 2.0}}));
  EXPECT_EQ(select_notch_frequencies(p2, 48000.0, std::nullopt, J(R"({"sensitivity": "sensitive"})")),
            list_of({100.0}));

  // Conversions that fail raise.
  EXPECT_THROW(select_notch_frequencies(analysis_with(), 48000.0, std::nullopt, J(R"({"min_prominence_db": "x"})")),
               ValueError);
  // A recommended frequency that is not a number raises and is not silently skipped.
  EXPECT_THROW(select_notch_frequencies(analysis_with(Value::array(), Value::array(), J(R"(["sixty"])")), 48000.0,
                                        std::nullopt),
               ValueError);
}

// Passes prominence, count and bandwidth straight to choose_Q, so each rule can be seen without an
// analysis around it. The rows on a limit settle which side the equal value falls on.
TEST(ChooseQ, Table) {
  struct Case {
    double freq;
    std::optional<double> prominence;
    std::optional<std::int64_t> count;
    const char* spec;  // nullptr: none
    double bandwidth;
    double q;
  };
  // Starting Q is 60 below 80 Hz, 40 below 300, 30 below 2000 and 20 from there. A prominence
  // above 25 multiplies it by 1.5, one above 15 by 1.2, with a limit of 80: 60 x 1.5 = 90 becomes
  // 80. A count of 3 gives x 0.85 and 5 gives x 0.7. A spread of 2.0 at 60 Hz gives 60 / (2 x 1.5)
  // = 20, one of 1.5 gives 60 / 1.5 = 40, and neither result is boosted by prominence. The result
  // does not fall below 3. A target of d dB asks for 10^(d/20).
  const Case cases[] = {
      {50.0, std::nullopt, std::nullopt, nullptr, 0.0, 60.0},
      {79.9, std::nullopt, std::nullopt, nullptr, 0.0, 60.0},
      {80.0, std::nullopt, std::nullopt, nullptr, 0.0, 40.0},
      {300.0, std::nullopt, std::nullopt, nullptr, 0.0, 30.0},
      {2000.0, std::nullopt, std::nullopt, nullptr, 0.0, 20.0},
      {1000.0, 30.0, std::nullopt, nullptr, 0.0, 45.0},
      {1000.0, 20.0, std::nullopt, nullptr, 0.0, 36.0},
      {1000.0, 25.0, std::nullopt, nullptr, 0.0, 36.0},  // 25 is not above 25
      {1000.0, 15.0, std::nullopt, nullptr, 0.0, 30.0},  // 15 is not above 15
      {50.0, 30.0, std::nullopt, nullptr, 0.0, 80.0},
      {100.0, std::nullopt, std::nullopt, nullptr, 10.0, 100.0 / 15.0},
      {2.0, std::nullopt, std::nullopt, nullptr, 5.0, 3.0},
      {5000.0, 20.0, 5, nullptr, 0.0, 20.0 * 1.2 * 0.7},
      {5000.0, 0.0, 3, nullptr, 0.0, 17.0},
      {5000.0, 0.0, 2, nullptr, 0.0, 20.0},
      {60.0, 26.0, std::nullopt, nullptr, 1.5, 40.0},
      {60.0, 26.0, std::nullopt, nullptr, 2.0, 20.0},
      {60.0, 26.0, std::nullopt, nullptr, 1.0, 80.0},  // 1.0 is not above 1.0: no spread limit
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": 30})", 0.0, std::pow(10.0, 1.5)},
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": 40})", 0.0, 100.0},
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": 60})", 0.0, 1000.0},
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": "40"})", 0.0, 100.0},
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": 40, "allow_high_q_notch": false})", 0.0,
       100.0},
      {1000.0, 0.0, std::nullopt, R"({"min_tonal_suppression_db": 40})", 3.0, 30.0},
      {1000.0, 30.0, std::nullopt, R"({"allow_high_q_notch": false})", 0.0, 30.0},
      // Any positive target lifts the limit to the boosted Q.
      {50.0, 30.0, std::nullopt, R"({"min_tonal_suppression_db": 10})", 0.0, 90.0},
      {50.0, 30.0, std::nullopt, R"({"min_tonal_suppression_db": 50})", 0.0, std::pow(10.0, 2.5)},
      {50.0, 30.0, std::nullopt, R"({})", 0.0, 80.0},
  };
  for (const auto& c : cases) {
    const Value spec = c.spec ? J(c.spec) : Value();
    EXPECT_TRUE(near_rel(choose_Q(c.freq, c.prominence, c.count, spec, c.bandwidth), c.q, 1e-12))
        << c.freq << " Hz, spec " << (c.spec ? c.spec : "none") << ", bw " << c.bandwidth;
  }
  // The table computes this value with std::pow; here it is written out in digits and held to a
  // tighter tolerance.
  EXPECT_TRUE(near_rel(choose_Q(1000.0, 0.0, std::nullopt, J(R"({"min_tonal_suppression_db": 30})")),
                       31.622776601683793, 1e-15));
  // A target that is not a number raises and does not fall back to having no target.
  EXPECT_THROW(choose_Q(1000.0, 0.0, std::nullopt, J(R"({"min_tonal_suppression_db": "deep"})")), ValueError);
}

}  // namespace
}  // namespace tonewell::filter_designer::auto_design
