// The figure set: the numbers behind each figure against SciPy/NumPy, the
// figure models as data, the files written, the guard and the drawing order.
#include "tonewell/report_generator/plots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/png.h"
#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/dsp/grids.h"

namespace tonewell::report_generator::plots {
namespace {

namespace fs = std::filesystem;
using tonewell::testing::as_doubles;
using tonewell::testing::png_size;
using tonewell::testing::TempDir;

// Parses the reference file once, on the first call; the function-local static then keeps the
// value alive, so the references that the tests take into it stay valid until the program ends.
const Value& fixture() {
  static const Value v = tonewell::testing::load_reference("dsp_grids.json")["data"];
  return v;
}

// Wraps the reference coefficients in a pipeline as the design step would store them. The despike
// stage has no filter data and the high-pass stage has its own `sos`, so the tests can show that
// neither of them enters the figures' cascade.
Value cascade_design() {
  const Value& c = fixture()["cascade"];
  Value pipeline = Value::array();
  pipeline.push_back(Value{{"type", "despike"}, {"params", {{"kernel", 5}}}});
  pipeline.push_back(Value{{"type", "high_pass"}, {"cutoff", 20.0}, {"sos", {{1.0, -2.0, 1.0, 1.0, -1.99, 0.99}}}});
  // The reference matrix is split into one notch stage per row. The stage reader has to join the
  // rows again in pipeline order to get back the cascade behind the reference responses.
  for (const Value& row : c["sos"]) pipeline.push_back(Value{{"type", "iir_notch"}, {"center", 50.0}, {"Q", 30.0}, {"sos", {row}}});
  pipeline.push_back(Value{{"type", "fir_lpf"}, {"cutoff", 8000.0}, {"order", 100}, {"taps", c["taps"]}});
  return Value{{"pipeline", pipeline}, {"design_notes", Value::object()}};
}

// Fetches one drawn element with its concrete type. A wrong index throws from `at` and a wrong
// kind throws from `std::get`, so a changed drawing order fails the test instead of reading
// something else. The result refers into `ax`: keep the figure in a named variable if the
// reference has to outlive the statement.
template <class A>
const A& artist(const plot::Axes& ax, std::size_t i) {
  return std::get<A>(ax.artists.at(i));
}

// Compares two series with one tolerance for the whole series: `rel` times the largest magnitude
// in `ref`, but at least `rel` itself. A reference that peaks at 200 with `rel` 1e-9 allows 2e-7
// at all points, so values near zero are not held to a tolerance of their own size.
void expect_close(const std::vector<double>& got, const std::vector<double>& ref, double rel, const char* what) {
  // Stops before the loop could index past the shorter vector. ASSERT leaves only this helper, so
  // the calling test goes on with its next check.
  ASSERT_EQ(got.size(), ref.size()) << what;
  const double scale = std::max(1.0, tonewell::testing::max_abs(ref));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], ref[i], rel * scale) << what << " at " << i;
}

TEST(FigureNumbers, CascadeResponsesMatchScipy) {
  const Value& c = fixture()["cascade"];
  const detail::FigureStages st = detail::read_figure_stages(cascade_design());
  ASSERT_EQ(st.sections.size(), 5u);  // the high-pass section does not count
  ASSERT_TRUE(st.taps);
  const detail::FilterResponses r = detail::filter_responses(st, c["fs"].get<double>());
  // The grid includes both ends, 0 Hz and fs/2, and hits them exactly; at 48000 Hz the last point
  // is 24000 Hz.
  EXPECT_EQ(r.w.front(), 0.0);
  EXPECT_EQ(r.w.back(), 24000.0);
  // Real and imaginary parts are compared as separate series, so each gets a tolerance from its
  // own largest value.
  std::vector<double> re, im;
  for (const auto& h : r.h) {
    re.push_back(h.real());
    im.push_back(h.imag());
  }
  expect_close(re, as_doubles(c["total_h"]["re"]), 1e-10, "total_h re");
  expect_close(im, as_doubles(c["total_h"]["im"]), 1e-10, "total_h im");
  expect_close(r.mag_db, as_doubles(c["mag_db"]), 1e-9, "mag_db");
  expect_close(r.imp, as_doubles(c["impulse"]), 1e-12, "impulse");
  ASSERT_EQ(r.imp.size(), 1024u);

  // From here on the figures' line data are checked, not just the helper results: phase and delay
  // come from the same `r.w` and `r.h`, and the step from `r.imp`, so an error in a figure's own
  // conversion shows up here.
  const plot::Figure phase = phase_response_figure(r.w, r.h);
  expect_close(artist<plot::Line>(phase.axes[0], 0).y, as_doubles(c["phase_deg"]), 1e-9, "phase");
  const plot::Figure delay = group_delay_figure(r.w, r.h, 1.0);
  expect_close(artist<plot::Line>(delay.axes[0], 0).y, as_doubles(c["group_delay_ms"]), 1e-7, "group delay");
  const plot::Figure step = step_response_figure(r.imp);
  expect_close(artist<plot::Line>(step.axes[0], 0).y, as_doubles(c["step"]), 1e-12, "step");
  const plot::Figure iir = iir_response_figure(st.sections, c["fs"].get<double>());
  const auto& line = artist<plot::Line>(iir.axes[0], 0);
  // The grid step is 48000 / 4096 = 11.71875 Hz, which puts the last point at 23988.28125 Hz. Both
  // numbers are exact in binary, so plain equality holds.
  EXPECT_EQ(line.x.back(), 2047 * 48000.0 / 4096);  // fs/2 itself is not on this grid
  expect_close(line.y, as_doubles(c["iir_db_grid"]), 1e-9, "iir dB");
}

TEST(FigureNumbers, GroupDelayOfAPureDelayAndOfAConstantPhase) {
  const Value& d = fixture()["pure_delay"];
  const auto w = as_doubles(d["w"]);
  // `constant` has the phase 0.7 rad at all frequencies. Delay is the negative slope of the phase,
  // so a phase offset alone must not show up as delay.
  std::vector<std::complex<double>> delay(w.size()), constant(w.size(), std::polar(1.0, 0.7));
  // A delay of T seconds has the phase -2*pi*f*T. With T = 0.0025 the phase turns once every 400
  // Hz and the delay is 2.5 ms at all frequencies.
  for (std::size_t i = 0; i < w.size(); ++i) delay[i] = std::polar(1.0, -2 * M_PI * w[i] * 0.0025);
  const auto gd = detail::group_delay_ms(w, delay);
  expect_close(gd, as_doubles(d["group_delay_ms"]), 1e-9, "pure delay");
  EXPECT_NEAR(gd[1000], 2.5, 1e-9);
  expect_close(detail::group_delay_ms(w, constant), as_doubles(fixture()["constant_phase"]["group_delay_ms"]), 1e-12,
               "constant phase");
}

TEST(FigureNumbers, NeitherNotchesNorFirGiveAUnitResponse) {
  // An empty pipeline yields neither sections nor taps. The response then stays at its neutral
  // value 1, and the impulse response is a single 1 followed by zeros.
  const detail::FigureStages st = detail::read_figure_stages(Value{{"pipeline", Value::array()}});
  const detail::FilterResponses r = detail::filter_responses(st, 48000.0);
  for (const auto& h : r.h) EXPECT_EQ(h, std::complex<double>(1.0, 0.0));
  EXPECT_EQ(r.imp[0], 1.0);
  // ASSERT ends the test at the first wrong sample instead of printing a failure for up to 1023 of
  // them.
  for (std::size_t i = 1; i < r.imp.size(); ++i) ASSERT_EQ(r.imp[i], 0.0);
  // The step response is the running sum of the impulse response: 1 + 0 + 0 + ... stays exactly 1,
  // so no tolerance is needed.
  const plot::Figure step_fig = step_response_figure(r.imp);
  const auto step = artist<plot::Line>(step_fig.axes[0], 0).y;
  for (double v : step) ASSERT_EQ(v, 1.0);
}

TEST(FigureStages, WhatTheFigureSetTakesFromThePipeline) {
  // The five stages cover the reader's choices: an empty `sos`, a missing `sos`, a usable section
  // with a zero, an FIR stage with taps, and a later FIR stage without them.
  const Value design = Value::parse(R"({"pipeline": [
    {"type": "iir_notch", "sos": [], "zeros": [{"re": 1, "im": 0}]},
    {"type": "iir_notch", "poles": [{"re": 0.5, "im": 0.1}]},
    {"type": "iir_notch", "sos": [[1, 0, 0, 1, 0, 0]], "zeros": [{"re": 0.9, "im": 0.2}]},
    {"type": "fir_lpf", "taps": [0.5, 0.5]},
    {"type": "fir_lpf", "cutoff": 100.0}]})");
  const detail::FigureStages st = detail::read_figure_stages(design);
  // Only the third stage has a section row, so only its zero at 0.9 + 0.2i is collected. The zero
  // of the first stage and the pole of the second are dropped with their stages.
  EXPECT_EQ(st.sections.size(), 1u);
  EXPECT_EQ(st.zeros.size(), 1u);  // stages without sections give nothing
  EXPECT_EQ(st.poles.size(), 0u);
  // A later FIR stage replaces an earlier one even when it has nothing to offer, so the taps of
  // the fourth stage are not kept as a fallback.
  EXPECT_FALSE(st.taps);  // the last FIR stage has no taps
  // The three cases differ on purpose: a stage must have a `type`, a section row must have six
  // numbers and not three, but a design without a `pipeline` counts as an empty one.
  EXPECT_THROW(detail::read_figure_stages(Value::parse(R"({"pipeline": [{"cutoff": 1}]})")), KeyError);
  EXPECT_THROW(detail::read_figure_stages(Value::parse(R"({"pipeline": [{"type": "iir_notch", "sos": [[1, 2, 3]]}]})")),
               ValueError);
  EXPECT_TRUE(detail::read_figure_stages(Value::object()).sections.empty());
}

// The segment length is the smaller of signal length and target, except that a short signal is
// used whole even above the target: 200 samples with target 100 give 200, while 300 samples give
// 100.
TEST(FigureConventions, SegmentLengthAndFrequencyAxis) {
  struct Case {
    std::size_t n, target, expected;
  } cases[] = {{100, 2048, 100}, {255, 2048, 255}, {256, 2048, 256}, {1000, 2048, 1000},
               {5000, 2048, 2048}, {200, 100, 200}, {300, 100, 100}};
  for (const Case& c : cases) EXPECT_EQ(get_nperseg(c.n, 48000.0, c.target), c.expected) << c.n << "/" << c.target;

  plot::Axes ax;
  detail::maybe_set_log_x(ax);
  EXPECT_EQ(ax.x.scale, plot::Scale::log);
  // A logarithmic axis cannot start at 0 Hz, so the left limit is fixed at 10 Hz; the right one
  // stays unset and is left to the data.
  EXPECT_EQ(ax.x.lo, 10.0);
  EXPECT_FALSE(ax.x.hi);
  EXPECT_TRUE(ax.grid.minor);
  EXPECT_EQ(ax.grid.dash, plot::Dash::dashed);
  EXPECT_EQ(ax.grid.alpha, 0.4);
  plot::Axes local;
  detail::maybe_set_log_x(local, false);
  EXPECT_EQ(local.x.scale, plot::Scale::linear);
  EXPECT_TRUE(local.grid.major);
  EXPECT_FALSE(local.grid.minor);
  // The switch is shared by the whole process. It is set back as soon as the figure is built,
  // because tests that run later expect logarithmic axes.
  ENABLE_LOG_FREQ_AXIS = false;
  const plot::Figure linear = attenuation_mask_figure(std::vector<double>{0, 1}, std::vector<double>{0, 0});
  ENABLE_LOG_FREQ_AXIS = true;
  EXPECT_EQ(linear.axes[0].x.scale, plot::Scale::linear);
  EXPECT_FALSE(linear.axes[0].x.lo);
}

// The number of samples shown is the rate truncated to an integer, or the whole signal if that is
// shorter. At 1000 Hz the 250 samples last only a quarter of a second, so all are drawn.
TEST(SignalFigures, WaveformShowsTheFirstSecond) {
  const std::vector<float> x(250, 0.5f);
  const plot::Figure fig = waveform_figure(x, 100.9);
  const auto& whole = artist<plot::Line>(fig.axes[0], 0);
  EXPECT_EQ(whole.x.size(), 100u);  // int(100.9) samples
  // The time axis divides by the untruncated rate: sample 99 lies at 99 / 100.9 s, not at 0.99 s.
  EXPECT_DOUBLE_EQ(whole.x.back(), 99 / 100.9);
  EXPECT_EQ(whole.width, 0.5);
  EXPECT_EQ(artist<plot::Line>(waveform_figure(x, 1000.0).axes[0], 0).x.size(), 250u);
  // Neither NaN nor a negative rate gives a usable sample count, so both are refused before
  // anything is drawn.
  EXPECT_THROW(waveform_figure(x, NAN), ValueError);
  EXPECT_THROW(waveform_figure(x, -1.0), ValueError);
}

TEST(SignalFigures, BeforeAndAfterOverlaid) {
  std::vector<float> x(3000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.3 * i));
  // The same samples again, widened from float to double without loss. Both inputs must therefore
  // give identical spectra, which is why the curves are compared with plain equality further down.
  const std::vector<double> y(x.begin(), x.end());
  const plot::Figure f = before_after_psd_figure(x, y, 8000.0);
  const auto& before = artist<plot::Line>(f.axes[0], 0);
  const auto& after = artist<plot::Line>(f.axes[0], 1);
  EXPECT_EQ(before.label, "Before");
  EXPECT_EQ(after.label, "After");
  EXPECT_EQ(before.y, after.y);
  EXPECT_EQ(after.color, plot::color("C1"));
  EXPECT_EQ(before.alpha, 0.7);
  // 3000 samples are cut into segments of 2048, and a one-sided spectrum of 2048 points has 2048 /
  // 2 + 1 = 1025 frequencies.
  EXPECT_EQ(before.x.size(), 1025u);
  EXPECT_EQ(f.axes[0].legend.loc, plot::LegendLoc::best);
  EXPECT_THROW(before_after_psd_figure(x, std::vector<double>(10), 8000.0), ValueError);
}

// Builds one entry of `tonal_peaks`. Without `source` the key is left out altogether, which
// exercises the fallback label.
Value peak(double f, double prom, const char* source = nullptr) {
  Value p{{"freq", f}, {"amp_db", -40.0}, {"prominence", prom}};
  if (source) p["source"] = source;
  return p;
}

TEST(TonalDebug, SummaryTextOfTheExample) {
  Value a{{"psd", {{"f", Value::array()}, {"psd", Value::array()}}},
          {"tonal_peaks", {peak(50.0, 23.4, "stft_voting"), peak(150.2, 9.8, "robust_whitening")}},
          {"diagnostics", {{"noise_slope", -3.214}, {"noise_intercept", -45.666}}}};
  // Slope and intercept are printed with two decimals, frequency and prominence with one, and the
  // source is cut to its first four characters.
  EXPECT_EQ(detail::tonal_summary_text(a),
            "Detected Tonals: 2\nNoise Slope: -3.21 dB/dec\nNoise Intercept: -45.67 dB\n\nTop 5 Peaks:\n"
            "1. 50.0Hz (23.4dB) [stft]\n2. 150.2Hz (9.8dB) [robu]\n");
  // 49.97 rounds to 50.0 in the text, and a peak without a source is shown as `unkn`. The accented
  // source shows that the cut counts characters and not bytes: the four that are kept take six
  // bytes in UTF-8, and a cut after four bytes would lose the last two letters.
  a["tonal_peaks"] = {peak(49.97, 1.0), peak(1.0, 2.0, "\u00e9t\u00e9s!")};
  // With empty diagnostics the slope falls back to 0 and the intercept to -100.
  a["diagnostics"] = Value::object();
  EXPECT_EQ(detail::tonal_summary_text(a),
            "Detected Tonals: 2\nNoise Slope: 0.00 dB/dec\nNoise Intercept: -100.00 dB\n\nTop 5 Peaks:\n"
            "1. 50.0Hz (1.0dB) [unkn]\n2. 1.0Hz (2.0dB) [\u00e9t\u00e9s]\n");
  a["tonal_peaks"][1]["source"] = 7;
  EXPECT_THROW(detail::tonal_summary_text(a), TypeError);
  // Without peaks the text ends after the intercept line; the heading of the top five goes away
  // with the list.
  a["tonal_peaks"] = Value::array();
  EXPECT_EQ(detail::tonal_summary_text(a), "Detected Tonals: 0\nNoise Slope: 0.00 dB/dec\nNoise Intercept: -100.00 dB\n");
  // The bar labels cut towards zero where the summary rounds, so 49.97 Hz reads 49 here and 50.0
  // there. -0.5 becomes 0 without a minus sign, and NaN has no integer part, so it raises.
  EXPECT_EQ(detail::truncated_label(49.97), "49");
  EXPECT_EQ(detail::truncated_label(-0.5), "0");
  EXPECT_EQ(detail::truncated_label(-3.9), "-3");
  EXPECT_THROW(detail::truncated_label(NAN), ValueError);
}

// A NaN made by arithmetic carries the sign bit on this machine; the texts
// show it as "nan" all the same, as the summary's number formats print it.
TEST(TonalDebug, NotANumberPrintsAsNanWhateverItsSign) {
  // Sets the sign bit explicitly, so the test does not depend on which sign the processor gives a
  // computed NaN; the next line checks that premise.
  const double neg_nan = std::copysign(NAN, -1.0);
  ASSERT_TRUE(std::signbit(neg_nan));
  Value a{{"psd", {{"f", {0.0, 100.0}}, {"psd", {1.0, 1.0}}}},
          {"tonal_peaks", {peak(neg_nan, neg_nan, "stft_voting")}},
          {"diagnostics", {{"noise_slope", neg_nan}, {"noise_intercept", neg_nan}}}};
  EXPECT_EQ(detail::tonal_summary_text(a),
            "Detected Tonals: 1\nNoise Slope: nan dB/dec\nNoise Intercept: nan dB\n\nTop 5 Peaks:\n"
            "1. nanHz (nandB) [stft]\n");
  // The NaN peak is removed before drawing, which leaves the NaN slope as the value under test in
  // the fit label.
  a["tonal_peaks"] = Value::array();
  const plot::Figure f = tonal_debug_figure(a);
  EXPECT_EQ(artist<plot::Line>(f.axes[3], 1).label, "Fit (nan dB/dec)");
}

// Returns the text of a panel that shows one text and nothing else. A panel with any artist or a
// second text gives an empty string, which matches none of the expected placeholders.
std::string placeholder_of(const plot::Axes& ax) { return ax.artists.empty() && ax.texts.size() == 1 ? ax.texts[0].text : ""; }

TEST(TonalDebug, PanelsFromTheAnalysis) {
  Value peaks = Value::array();
  // 25 peaks exceed both the 20 bars of panel 3 and the five lines of the summary, so the limits
  // can be told apart from a panel that shows the full list.
  for (int i = 0; i < 25; ++i) peaks.push_back(peak(49.97 + 100 * i, 30.0 - i, "stft_voting"));
  // The empty frame in the middle must be passed over when the frames are pooled; what remains is
  // 100, 1200, 100 and 500 Hz.
  Value frames = Value::array({Value::array({100.0, 1200.0}), Value::array(), Value::array({100.0, 500.0})});
  Value a{{"psd", {{"f", {0.0, 5.0, 20.0, 24000.0}}, {"psd", {0.0, 1e-3, 1e-4, 1e-6}}}},
          {"tonal_peaks", peaks},
          {"diagnostics", {{"stft_freqs", {1.0, 2.0}}, {"stft_floor_db", {-50.0, -51.0}}, {"frame_peaks_hz", frames}}}};
  plot::Figure f = tonal_debug_figure(a);
  ASSERT_EQ(f.axes.size(), 6u);
  EXPECT_EQ(f.width_px(), 1800);
  EXPECT_EQ(f.height_px(), 1200);
  EXPECT_NEAR(f.axes[1].rect.left, 0.375, 1e-12);
  EXPECT_NEAR(f.axes[0].rect.bottom + f.axes[0].rect.height, 0.92, 1e-12);
  // 1: the PSD in dB (a zero density at -200 dB) and all 25 markers above it.
  EXPECT_EQ(artist<plot::Line>(f.axes[0], 0).y[0], -200.0);
  EXPECT_EQ(artist<plot::Scatter>(f.axes[0], 1).x.size(), 25u);
  EXPECT_EQ(artist<plot::Scatter>(f.axes[0], 1).zorder, 5.0);
  EXPECT_EQ(artist<plot::Scatter>(f.axes[0], 1).size, 40.0);
  // 2: floor and sub-band (the floor itself when absent).
  EXPECT_EQ(artist<plot::Line>(f.axes[1], 1).y, (std::vector<double>{-50.0, -51.0}));
  EXPECT_EQ(artist<plot::Line>(f.axes[1], 1).dash, plot::Dash::dashed);
  // 3: the first 20 in list order, labelled with the truncated frequency.
  EXPECT_EQ(artist<plot::Bars>(f.axes[2], 0).heights.size(), 20u);
  EXPECT_EQ(f.axes[2].x.tick_labels.front(), "49");
  // The twentieth bar belongs to 49.97 + 19 * 100 = 1949.97 Hz, which is cut to 1949.
  EXPECT_EQ(f.axes[2].x.tick_labels.back(), "1949");
  EXPECT_EQ(f.axes[2].x.tick_label_rotation, 90.0);
  // 4: the model line from 10 Hz, 100 points.
  const auto& fit = artist<plot::Line>(f.axes[3], 1);
  EXPECT_EQ(fit.x.size(), 100u);
  EXPECT_NEAR(fit.x.front(), 10.0, 1e-12);
  EXPECT_NEAR(fit.x.back(), 24000.0, 1e-9);
  // The diagnostics have no slope or intercept here, so the model line uses the defaults 0 and
  // -100 and is flat at -100 dB.
  EXPECT_EQ(fit.y.front(), -100.0);
  EXPECT_EQ(fit.label, "Fit (0.0 dB/dec)");
  EXPECT_EQ(f.axes[3].legend.loc, plot::LegendLoc::upper_right);
  // 5: 50 edges up to the highest peak.
  const auto& h = artist<plot::Histogram>(f.axes[4], 0);
  // 50 edges make 49 bins. The last edge is the highest pooled peak, 1200 Hz, since that is below
  // the 5000 Hz cap.
  EXPECT_EQ(h.edges.size(), 50u);
  EXPECT_EQ(h.edges.back(), 1200.0);
  EXPECT_EQ(h.counts, dsp::histogram(std::vector<double>{100, 1200, 100, 500}, h.edges));
  // The last bin includes its right edge, as in NumPy; otherwise the highest peak, which defines
  // that edge, would never be counted.
  EXPECT_EQ(h.counts.back(), 1.0);
  // Hiding the sixth axes removes the frame and ticks, while the summary text is still stored on
  // it.
  EXPECT_FALSE(f.axes[5].visible);
  EXPECT_EQ(f.axes[5].texts[0].family, plot::Family::mono);

  // Placeholders for missing data.
  Value empty{{"psd", {{"f", Value::array()}}}, {"diagnostics", {{"stft_freqs", {1.0, 2.0}}, {"stft_floor_db", {1.0}},
                                                                 {"frame_peaks_hz", {Value::array()}}}}};
  // The first five panels fall back one by one. A floor with one value for two frequencies counts
  // as missing STFT data, and frames without a single peak count as no transient peaks.
  f = tonal_debug_figure(empty);
  const char* expected[] = {"No PSD Data", "No STFT Data", "No Tonals Detected", "No Data for Whitening", "No Transient Peaks"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(placeholder_of(f.axes[i]), expected[i]) << "panel " << i + 1;

  // What raises.
  EXPECT_THROW(tonal_debug_figure(Value{{"tonal_peaks", Value::array()}}), KeyError);
  EXPECT_THROW(tonal_debug_figure(Value::array()), TypeError);
  // The cases below start from a fresh copy of the good analysis, so one change at a time is
  // responsible for the outcome.
  Value bad = a;
  // One sub-band value for two frequencies. Unlike a floor of the wrong length, which only gives
  // the placeholder, this raises.
  bad["diagnostics"]["stft_sub_floor_db"] = {1.0};
  EXPECT_THROW(tonal_debug_figure(bad), ValueError);
  bad = a;
  bad["tonal_peaks"][24].erase("amp_db");
  EXPECT_THROW(tonal_debug_figure(bad), KeyError);  // panel 1 reads every peak
  bad = a;
  bad["tonal_peaks"][24].erase("prominence");
  EXPECT_NO_THROW(tonal_debug_figure(bad));  // panels 3 and 6 read the first 20 and 5 only
  bad = a;
  // One density value for four frequencies cannot be drawn as a curve.
  bad["psd"]["psd"] = {1.0};
  EXPECT_THROW(tonal_debug_figure(bad), ValueError);
}

TEST(TonalDebug, HistogramCapsAt5000Hz) {
  // An empty `psd` object is enough for the figure to be built; only a missing `psd` key raises.
  Value a{{"psd", Value::object()},
          {"diagnostics", {{"frame_peaks_hz", {{10.0, 4999.0}, {5000.0, 7000.0}}}}}};
  const plot::Figure fig = tonal_debug_figure(a);
  const auto& h = artist<plot::Histogram>(fig.axes[4], 0);
  EXPECT_EQ(h.edges.back(), 5000.0);
  double total = 0;
  for (double c : h.counts) total += c;
  EXPECT_EQ(total, 3.0);  // 7000 Hz is not counted, 5000 Hz falls in the last bin
}

TEST(FilterFigures, PoleZeroMapAndErrors) {
  plot::Figure f = pz_figure(Value::array(), Value::array());
  EXPECT_EQ(f.axes[0].artists.size(), 1u);  // the unit circle only
  EXPECT_FALSE(f.axes[0].legend.shown);
  EXPECT_EQ(f.axes[0].x.lo, -1.5);
  EXPECT_EQ(f.axes[0].title, "Pole-Zero Map");
  // One pole and no zeros: the legend appears as soon as there is something to name, lists only
  // the kind that is present, and gives the unit circle no entry.
  f = pz_figure(Value::array(), Value::parse(R"([{"re": 0.5, "im": -0.5}])"));
  EXPECT_TRUE(f.axes[0].legend.shown);
  const auto entries = plot::legend_entries(f.axes[0]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Poles");
  EXPECT_THROW(pz_figure(Value::parse(R"([{"re": 0.5}])"), Value::array()), KeyError);
  EXPECT_THROW(fir_response_figure(std::vector<double>{}, 48000.0), ValueError);
  EXPECT_THROW(iir_response_figure(dsp::Sos{}, 48000.0), ValueError);
  EXPECT_THROW(phase_response_figure(std::vector<double>(3), std::vector<std::complex<double>>(2)), ValueError);
  EXPECT_THROW(attenuation_mask_figure(std::vector<double>(3), std::vector<double>(2)), ValueError);
  // 150 samples give 150 stems, 1024 give 200.
  EXPECT_EQ(artist<plot::Stem>(impulse_response_figure(std::vector<double>(150)).axes[0], 0).x.size(), 150u);
  EXPECT_EQ(artist<plot::Stem>(impulse_response_figure(std::vector<double>(1024)).axes[0], 0).x.size(), 200u);
  // An exact zero of the response is drawn at -300 dB.
  const plot::Figure fir_fig = fir_response_figure(std::vector<double>{0.5, 0.5}, 48000.0);
  const auto& fir = artist<plot::Line>(fir_fig.axes[0], 0);
  // The magnitude of these two taps is cos(pi * f / fs), which reaches 0 at 24000 Hz. Rounding or
  // a last grid point just below that leaves a small remainder, so the test accepts the range from
  // the -300 dB floor up to -60 dB, a magnitude of 0.001.
  EXPECT_GT(fir.y.back(), -300.0 - 1e-9);
  EXPECT_LT(fir.y.back(), -60.0);
}

// A strong 50 Hz tone plus a weak fast one, without random parts, so runs are repeatable. The tone
// is laid out for 48000 Hz whatever rate a test passes on; the default 4800 samples hold five
// periods.
std::vector<float> test_signal(std::size_t n = 4800) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 50 * i / 48000.0) + 0.01 * std::sin(1.7 * i));
  return x;
}

// A small analysis with data for all the panels of the debug figure. Tests remove or overwrite
// single parts of it to provoke one failure at a time.
Value test_analysis() {
  return Value{{"psd", {{"f", {0.0, 100.0, 24000.0}}, {"psd", {1e-6, 1e-2, 1e-7}}}},
               {"tonal_peaks", {peak(50.0, 12.0, "stft_voting")}},
               {"diagnostics", {{"stft_freqs", {10.0, 100.0}}, {"stft_floor_db", {-60.0, -70.0}}, {"frame_peaks_hz", {{50.0}}}}}};
}

// Runs `f` with the process's standard error redirected to a file, and
// returns what was written there.
template <class F>
std::string capture_stderr(F&& f) {
  TempDir dir("stderr");
  // Text still buffered from before must go to the old target, so it is flushed before descriptor
  // 2 is switched. Working on the descriptor also catches output of C libraries that bypass the
  // C++ streams.
  std::fflush(stderr);
  const int saved = ::dup(2);
  FILE* tmp = std::fopen(dir.file("err").c_str(), "w");
  ::dup2(::fileno(tmp), 2);
  f();
  // Flushing before the switch back puts buffered text of `f` into the file; later it would land
  // on the real standard error and be missing from the result.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(tmp);
  // The file is read while `dir` is still in scope, after the stream on it has been closed.
  return tonewell::testing::read_file(dir.file("err"));
}

TEST(FigureSet, TwelveFilesWithNotchesAndFir) {
  TempDir dir("figures");
  const std::vector<float> x = test_signal();
  std::ostringstream out;
  // `out` receives one line for a figure that fails, so an empty string means that all renderers
  // succeeded.
  const std::string err = capture_stderr([&] { generate_all_plots(cascade_design(), test_analysis(), 48000.0, x, dir.path(), out); });
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err, "");  // nothing of PLplot's reaches standard error
  struct Expect {
    const char* name;
    int w, h;  // canvas before the crop
  } files[] = {{"waveform.png", 1000, 300},        {"psd.png", 960, 600},           {"iir_response.png", 960, 600},
               {"pz_plot.png", 500, 500},          {"before_after_psd.png", 960, 600}, {"fir_response.png", 960, 600},
               {"phase_response.png", 960, 600},   {"group_delay.png", 960, 600},   {"attenuation_mask.png", 960, 600},
               {"impulse_response.png", 960, 480}, {"step_response.png", 960, 480}};
  for (const Expect& e : files) {
    const auto size = png_size(dir.path() / e.name);
    ASSERT_TRUE(size) << e.name;
    // The margin is added on each side after the crop, so an image may be larger than its canvas:
    // up to 960 + 24 = 984 or 1000 + 20 = 1020 pixels wide. The exact size depends on the extent
    // of the drawn text, hence a range with a lower bound of 75 percent.
    const int pad = e.w == 500 || e.w == 1000 ? 10 : 12;
    EXPECT_GE(size->width, 0.75 * e.w) << e.name;
    EXPECT_LE(size->width, e.w + 2 * pad) << e.name;
    EXPECT_GE(size->height, 0.75 * e.h) << e.name;
    EXPECT_LE(size->height, e.h + 2 * pad) << e.name;
  }
  const auto debug = png_size(dir.path() / "tonal_debug.png");
  ASSERT_TRUE(debug);
  // The debug figure is not cropped, so its size is exact and it is kept out of the table above.
  EXPECT_EQ(debug->width, 1800);
  EXPECT_EQ(debug->height, 1200);
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) n += entry.path().extension() == ".png";
  // The eleven files of the table and the debug figure; a surplus image would fail here.
  EXPECT_EQ(n, 12u);
}

TEST(FigureSet, PlaceholdersWithoutFiltersAndOneLinePerFailure) {
  TempDir dir("figures");
  const std::vector<float> x = test_signal(2000);
  std::ostringstream out;
  // A stale pole-zero map of an earlier run stays; the analysis lacks `psd`.
  std::filesystem::copy_file(fs::path(TONEWELL_SOURCE_DIR) / "tests/reference/dsp_grids.json", dir.path() / "pz_plot.png");
  Value analysis = test_analysis();
  analysis.erase("psd");
  generate_all_plots(Value{{"pipeline", {{{"type", "despike"}}}}}, analysis, 48000.0, x, dir.path(), out);
  // The missing key costs one line and one figure; the renderers after it still run.
  EXPECT_EQ(out.str(), "\u26A0\uFE0F [Plot Error] plot_tonal_debug: 'psd'\n");
  EXPECT_FALSE(fs::exists(dir.path() / "tonal_debug.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "pz_plot.png"));
  for (const char* name : {"iir_response.png", "fir_response.png"}) {
    const auto size = png_size(dir.path() / name);
    ASSERT_TRUE(size) << name;
    // Placeholders are written at their full canvas size without a crop, so the size can be
    // compared exactly.
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
  }
  for (const char* name : {"waveform.png", "psd.png", "before_after_psd.png", "phase_response.png", "group_delay.png",
                           "attenuation_mask.png", "impulse_response.png", "step_response.png"})
    EXPECT_TRUE(png_size(dir.path() / name)) << name;
  const auto placeholder = detail::placeholder_figure("No FIR Filter");
  EXPECT_EQ(placeholder.axes[0].texts[0].ha, plot::HAlign::center);
  EXPECT_TRUE(placeholder.axes[0].title.empty());
}

TEST(FigureSet, AStageWithoutTypeLeavesAfterTheFirstThreeFigures) {
  TempDir dir("figures");
  const std::vector<float> x = test_signal(1000);
  std::ostringstream out;
  // Waveform, PSD and debug figure are written before the pipeline is read. The error of reading
  // it is not caught per figure but ends the whole call.
  EXPECT_THROW(generate_all_plots(Value{{"pipeline", {{{"sos", Value::array()}}}}}, test_analysis(), 48000.0, x,
                                  dir.path(), out),
               KeyError);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"psd.png", "tonal_debug.png", "waveform.png"}));
  // Into a missing folder every renderer fails alone, then the first
  // placeholder's error leaves; the folder is not created.
  std::ostringstream lines;
  EXPECT_THROW(generate_all_plots(Value::object(), test_analysis(), 48000.0, x, dir.path() / "missing", lines), OSError);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  const std::string text = lines.str();
  // One line each for waveform, PSD and debug figure. The placeholder for the missing filter is
  // written outside the per-figure guard, so its error leaves the function instead of adding a
  // fourth line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(FigureSet, DegenerateInputsFailOneFigureAtATimeWithoutNoise) {
  // Rates below 20 Hz put the 10 Hz left limit above the data; a rate of 0,
  // a single sample, no samples and non-finite samples must neither crash nor
  // reach standard error.
  struct Case {
    const char* name;
    double fs;
    std::vector<float> x;
  } cases[] = {{"fs 8", 8.0, test_signal(64)},
               {"fs 0", 0.0, test_signal(64)},
               {"one sample", 48000.0, {0.5f}},
               {"no samples", 48000.0, {}},
               {"non-finite", 48000.0, {1.0f, NAN, INFINITY, -INFINITY, 0.0f, 1.0f}}};
  for (const Case& c : cases) {
    TempDir dir("degenerate");
    Value analysis = test_analysis();
    analysis["diagnostics"]["frame_peaks_hz"] = {{0.0, 0.0}};  // 50 equal edges
    analysis["psd"]["f"] = {0.0, 5.0};  // the model grid runs from 10 Hz down to 5 Hz
    analysis["psd"]["psd"] = {0.0, 1.0};
    std::ostringstream out;
    const std::string err = capture_stderr([&] {
      // The exception has to stay inside the lambda: `capture_stderr` restores descriptor 2 only
      // after its callable has returned. The message goes to `out`, where it helps to explain a
      // failed check below.
      try {
        generate_all_plots(cascade_design(), analysis, c.fs, c.x, dir.path(), out);
      } catch (const std::exception& e) {
        out << "left: " << e.what() << "\n";
      }
    });
    EXPECT_EQ(err, "") << c.name;
    // The debug figure depends on the analysis alone and not on rate or samples, so it must exist
    // in all five cases whatever happens to the other figures.
    EXPECT_TRUE(fs::exists(dir.path() / "tonal_debug.png")) << c.name << "\n" << out.str();
  }
}

TEST(FigureSet, FromStoredFiles) {
  TempDir dir("figures");
  core::write_json_file(dir.path() / "noise_analysis.json", test_analysis());
  core::write_json_file(dir.path() / "design_result.json", Value{{"pipeline", Value::array()}});
  const std::vector<float> x = test_signal(1000);
  std::ostringstream out;
  generate_all_plots_from_files(dir.path() / "noise_analysis.json", dir.path() / "design_result.json", x, 48000.0,
                                dir.path(), out);
  EXPECT_TRUE(fs::exists(dir.path() / "step_response.png"));
  // The design file exists here, so the error can only come from the missing analysis file.
  EXPECT_THROW(generate_all_plots_from_files(dir.path() / "nope.json", dir.path() / "design_result.json", x, 48000.0,
                                             dir.path(), out),
               FileNotFoundError);
}

}  // namespace
}  // namespace tonewell::report_generator::plots
