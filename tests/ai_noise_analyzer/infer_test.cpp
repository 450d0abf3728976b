/*
 * Checks the noise analyser at two levels: single steps such as segment choice, short-time
 * detection, tracking, harmonic grouping, whitening and merging, and the whole record that
 * analyze_noise builds. Input is either synthetic, from tones_in_noise with a fixed seed, or
 * 16-bit samples stored beside reference results. Detected frequencies are compared with the
 * reference exactly and levels within tolerances, so a peak that moves by one bin fails. The
 * tracker is also held against naive_track, a plain version written here. The tests share helpers
 * but no fixture, so none relies on another having run.
 */
#include "tonewell/ai_noise_analyzer/infer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/nearest.h"
#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/peaks.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::ai_noise_analyzer::infer {
namespace {

using testing::as_doubles;
using testing::load_reference;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every 16-bit value fits a float exactly and 32768 is a power of two, so the scaling adds no
// rounding: -32768 becomes -1 and 16384 becomes 0.5. The analyser thus gets the very samples that
// the reference file lists.
std::vector<float> from_int16(const Value& list) {
  std::vector<float> x;
  x.reserve(list.size());
  for (const auto& v : list) x.push_back(static_cast<float>(v.get<std::int64_t>()) / 32768.0f);
  return x;
}

// The keys come back in iteration order, so comparing two of these lists checks the order of the
// keys as well as their names.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> k;
  for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key());
  return k;
}

// The allowed error is abs_tol plus rel_tol times the wanted magnitude: with 0.001 and 0.01, a
// wanted 2 may be off by 0.021. The size check comes first because the loop indexes both lists;
// when it fails, it leaves only this helper and the calling test goes on.
void expect_near_all(const Value& got, const Value& want, double abs_tol, double rel_tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double g = got[i].get<double>(), w = want[i].get<double>();
    EXPECT_NEAR(g, w, abs_tol + rel_tol * std::abs(w)) << what << " [" << i << "]";
  }
}

// Each tone is a pair of frequency and amplitude and starts at phase 0. One noise value is drawn
// per sample whatever the tones are, so the same seed and length give the same noise with other
// tones. The sum is made in double and rounded to float once. The standard does not fix the
// algorithm of normal_distribution, so another library may give other noise; checks on noisy
// signals need room for that.
std::vector<float> tones_in_noise(double fs, std::size_t n, const std::vector<std::pair<double, double>>& tones,
                                  double noise_sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = noise_sigma * g(rng);
    for (auto [f, a] : tones) v += a * std::sin(2.0 * kPi * f * static_cast<double>(i) / fs);
    x[i] = static_cast<float>(v);
  }
  return x;
}

// ---------------------------------------------------------------------------
// Segment choice

TEST(ChooseNperseg, SegmentLengthsForRatesModesAndLengths) {
  struct Case {
    std::size_t n;
    double fs;
    const char* mode;
    std::size_t nperseg;
  };
  // The wanted lengths are the largest power of two that fits n, up to a cap: 8192 for rates up to
  // and including 50000 Hz, 16384 above, and 4096 in sensitive mode. So 1023 samples give 512 and
  // 1024 give 1024. The mode is matched by exact case, and an unknown or empty one takes the cap
  // of the rate.
  const Case cases[] = {
      {512, 8000.0, "high_precision", 512},     {512, 96000.0, "sensitive", 512},
      {5000, 48000.0, "high_precision", 4096},  {1000000, 48000.0, "high_precision", 8192},
      {1000000, 50000.0, "high_precision", 8192}, {1000000, 50001.0, "high_precision", 16384},
      {1000000, 50000.001, "high_precision", 16384}, {1000000, 96000.0, "high_precision", 16384},
      {1000000, 96000.0, "sensitive", 4096},     {1000000, 96000.0, "Sensitive", 16384},
      {1000000, 96000.0, "SENSITIVE", 16384},    {1000000, 96000.0, "fast", 16384},
      {1000000, 48000.0, "", 8192},              {1023, 48000.0, "high_precision", 512},
      {1024, 48000.0, "high_precision", 1024},   {16383, 96000.0, "high_precision", 8192},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::choose_nperseg(c.n, c.fs, c.mode), c.nperseg) << c.n << " " << c.fs << " " << c.mode;
}

TEST(AnalyzeNoise, FewerThan512SamplesGiveNone) {
  // 511 is one sample short of the smallest accepted length; the 512 samples further down test the
  // other side of the limit.
  const auto x = tones_in_noise(8000.0, 511, {}, 0.1, 1);
  EXPECT_TRUE(analyze_noise(x, 8000.0).is_null());
  EXPECT_TRUE(analyze_noise(std::vector<float>{}, 8000.0).is_null());
  // Checked before the channel count and the rate.
  std::vector<float> stereo(511 * 2, 0.1f);
  // Two channels or a rate of 0 throw ValueError when there are 2000 samples, as a later test
  // shows. A null result here therefore proves that the length is looked at first.
  EXPECT_TRUE(analyze_noise(SampleView::matrix(stereo, 511, 2), 8000.0).is_null());
  EXPECT_TRUE(analyze_noise(x, 0.0).is_null());

  const auto x512 = tones_in_noise(8000.0, 512, {}, 0.1, 1);
  const Value rec = analyze_noise(x512, 8000.0);
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["diagnostics"]["stft_params"]["nperseg"], 512);
  EXPECT_TRUE(rec["diagnostics"]["stft_params"]["nperseg"].is_number_integer());
  // A real signal's segment of 512 samples has 512 / 2 + 1 = 257 frequency bins.
  EXPECT_EQ(rec["psd"]["f"].size(), 257u);
  EXPECT_EQ(rec["diagnostics"]["frame_peaks_hz"].size(), 5u);  // ceil(4*512/512) + 1
}

TEST(AnalyzeNoise, ModeChangesOnlyTheSegmentAndIsEchoed) {
  // 20000 samples leave room for a 16384-sample segment, so the mode and not the length decides
  // the result. A mode that is not recognised falls back to the long segment but is still echoed
  // as it was given.
  const auto x = tones_in_noise(96000.0, 20000, {{1000.0, 0.3}}, 0.05, 2);
  for (const auto& [mode, nperseg] : std::vector<std::pair<std::string, int>>{
           {"high_precision", 16384}, {"sensitive", 4096}, {"Sensitive", 16384}, {"anything", 16384}}) {
    const Value rec = analyze_noise(x, 96000.0, std::nullopt, mode);
    EXPECT_EQ(rec["recommendations"]["detection_mode_used"], mode);
    EXPECT_EQ(rec["recommendations"]["filter_type"], "IIR");
    EXPECT_EQ(rec["diagnostics"]["stft_params"]["nperseg"], nperseg) << mode;
  }
  // The whole records are compared, so the compat entry point has to use the same default mode and
  // give each field the same value.
  EXPECT_EQ(analyze_noise_compat(x, 96000.0), analyze_noise(x, 96000.0, std::nullopt, "high_precision"));
}

TEST(AnalyzeNoise, RefusesMultichannelAndBadRates) {
  std::vector<float> stereo(2000 * 2, 0.1f);
  // A plain EXPECT_THROW would not see the message, which has to name the channel count. FAIL
  // covers the case where nothing is thrown.
  try {
    analyze_noise(SampleView::matrix(stereo, 2000, 2), 8000.0);
    FAIL() << "two-dimensional samples were analysed";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("2 channels"), std::string::npos) << e.what();
  }
  std::vector<float> column(2000, 0.1f);
  // One column is refused too: the two-dimensional shape is what counts, not whether there is more
  // than one channel.
  EXPECT_THROW(analyze_noise(SampleView::matrix(column, 2000, 1), 8000.0), ValueError);

  const auto x = tones_in_noise(8000.0, 2000, {}, 0.1, 3);
  // NaN has to be in this list, since a test such as fs <= 0 is false for it and would let it
  // through.
  for (double fs : {0.0, -8000.0, kNaN, std::numeric_limits<double>::infinity()})
    EXPECT_THROW(analyze_noise(x, fs), ValueError) << fs;
}

TEST(AnalyzeNoise, AcceptsLoaderSamples) {
  // The same 4000 values are passed twice under different shapes. As one dimension they must give
  // the same record as a bare span; as 2000 by 2 they must be refused, which shows that the shape
  // is read and not just the value count.
  utils::io::Samples s;
  s.values = tones_in_noise(8000.0, 4000, {{440.0, 0.5}}, 0.01, 4);
  s.shape = {4000};
  const Value rec = analyze_noise(s, 8000.0);
  EXPECT_EQ(rec, analyze_noise(std::span<const float>(s.values), 8000.0));
  s.shape = {2000, 2};
  EXPECT_THROW(analyze_noise(s, 8000.0), ValueError);
}

// ---------------------------------------------------------------------------
// The record against the reference libraries

TEST(AnalyzeNoise, RecordsMatchReference) {
  const Value data = load_reference("analysis_records.json")["data"];
  // Without this check an empty reference list would run the loop zero times and the test would
  // pass without comparing anything.
  ASSERT_EQ(data.size(), 3u);
  for (const auto& c : data) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const auto x = from_int16(c["samples_int16"]);
    const double fs = c["fs"].get<double>();
    const Value got = analyze_noise(x, fs, std::nullopt, c["mode"].get<std::string>());
    const Value& want = c["record"];

    // Layout and key order.
    EXPECT_EQ(keys_of(got), keys_of(want));
    // The nested key lists are written out here as well, so the layout is pinned even if the
    // reference file is made anew with another one.
    EXPECT_EQ(keys_of(got["time_domain"]), (std::vector<std::string>{"rms", "peak", "crest"}));
    EXPECT_EQ(keys_of(got["psd"]), (std::vector<std::string>{"f", "psd", "meta", "harmonics"}));
    EXPECT_EQ(keys_of(got["recommendations"]),
              (std::vector<std::string>{"notch_freqs", "filter_type", "detection_mode_used"}));
    EXPECT_EQ(keys_of(got["diagnostics"]),
              (std::vector<std::string>{"stft_params", "noise_slope", "noise_intercept", "stft_freqs",
                                        "stft_floor_db", "stft_sub_floor_db", "frame_peaks_hz"}));

    for (const char* k : {"rms", "peak", "crest"})
      EXPECT_NEAR(got["time_domain"][k].get<double>(), want["time_domain"][k].get<double>(),
                  1e-6 * std::abs(want["time_domain"][k].get<double>()))
          << k;

    // The frequency axis is the library's, exactly, and shared.
    EXPECT_EQ(got["psd"]["f"], want["psd"]["f"]);
    EXPECT_EQ(got["diagnostics"]["stft_freqs"], got["psd"]["f"]);
    EXPECT_EQ(got["psd"]["meta"]["resolution"].get<double>(), want["psd"]["meta"]["resolution"].get<double>());
    // The line above compares with the reference; this one ties the resolution to the record's own
    // segment length, such as 48000 / 8192 = 5.859375 Hz.
    EXPECT_NEAR(got["psd"]["meta"]["resolution"].get<double>(),
                fs / got["diagnostics"]["stft_params"]["nperseg"].get<double>(), 1e-12);
    EXPECT_EQ(got["diagnostics"]["stft_params"], want["diagnostics"]["stft_params"]);

    // The reference computes the Welch estimate in single precision.
    double top = 0.0;
    // The absolute part of the tolerance follows the strongest bin. Rounding in a single-precision
    // transform scales with the strong bins, so a bin far below them can be off by much more than
    // 2e-5 of its own value.
    for (const auto& v : want["psd"]["psd"]) top = std::max(top, v.get<double>());
    expect_near_all(got["psd"]["psd"], want["psd"]["psd"], 1e-6 * top, 2e-5, "psd");
    expect_near_all(got["diagnostics"]["stft_floor_db"], want["diagnostics"]["stft_floor_db"], 2e-3, 0.0,
                    "stft_floor_db");
    expect_near_all(got["diagnostics"]["stft_sub_floor_db"], want["diagnostics"]["stft_sub_floor_db"], 2e-3, 0.0,
                    "stft_sub_floor_db");
    // No tolerance here: a per-frame peak that moves to the neighbouring bin, or appears in one
    // frame only, is a failure.
    EXPECT_EQ(got["diagnostics"]["frame_peaks_hz"], want["diagnostics"]["frame_peaks_hz"]);
    EXPECT_NEAR(got["diagnostics"]["noise_slope"].get<double>(), want["diagnostics"]["noise_slope"].get<double>(),
                1e-3);
    EXPECT_NEAR(got["diagnostics"]["noise_intercept"].get<double>(),
                want["diagnostics"]["noise_intercept"].get<double>(), 1e-3);

    // Tonal peaks: same entries in the same order, same keys.
    const Value& gp = got["tonal_peaks"];
    const Value& wp = want["tonal_peaks"];
    // The loop indexes both lists by the reference's length, so unequal sizes have to stop the
    // test here.
    ASSERT_EQ(gp.size(), wp.size());
    for (std::size_t i = 0; i < wp.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(keys_of(gp[i]), keys_of(wp[i]));
      EXPECT_EQ(gp[i]["freq"], wp[i]["freq"]);
      EXPECT_EQ(gp[i]["source"], wp[i]["source"]);
      EXPECT_NEAR(gp[i]["amp_db"].get<double>(), wp[i]["amp_db"].get<double>(), 1e-3);
      EXPECT_NEAR(gp[i]["prominence"].get<double>(), wp[i]["prominence"].get<double>(), 2e-3);
      EXPECT_NEAR(gp[i]["bandwidth"].get<double>(), wp[i]["bandwidth"].get<double>(), 1e-9);
      // Only entries found by short-time voting have this key. Whitening entries lack it, so the
      // reference entry decides whether there is a count to compare; the type check keeps the
      // count from turning into a real number.
      if (wp[i].contains("presence_frames")) {
        EXPECT_EQ(gp[i]["presence_frames"], wp[i]["presence_frames"]);
        EXPECT_TRUE(gp[i]["presence_frames"].is_number_integer());
      }
    }
    EXPECT_EQ(got["recommendations"]["notch_freqs"], want["recommendations"]["notch_freqs"]);
    EXPECT_EQ(got["psd"]["harmonics"], want["psd"]["harmonics"]);
  }
}

// ---------------------------------------------------------------------------
// The short-time detector

TEST(DetectTonalsStft, MagnitudesFloorsPeaksAndTracksMatchReference) {
  const Value data = load_reference("analysis_magnitudes.json")["data"];
  for (const auto& c : data) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto x = from_int16(c["samples_int16"]);
    const StftTonals r = detect_tonals_stft(x, c["fs"].get<double>(), c["nperseg"].get<std::size_t>(),
                                            c["noverlap"].get<std::size_t>());
    // The sizes are fixed first because the index into mag_db below is computed from them.
    ASSERT_EQ(r.n_bins, c["n_bins"].get<std::size_t>());
    ASSERT_EQ(r.n_frames, c["n_frames"].get<std::size_t>());
    const auto t = as_doubles(c["t"]);
    ASSERT_EQ(r.t.size(), t.size());
    for (std::size_t m = 0; m < t.size(); ++m) EXPECT_DOUBLE_EQ(r.t[m], t[m]);
    double worst = 0.0;
    // mag_db is one flat array with all frames of a bin side by side: with 33 frames, bin 2 and
    // frame 5 lie at 2 * 33 + 5 = 71. The reference is nested by bin and then by frame. Only the
    // largest error is kept, so a mismatch gives one message instead of one per cell.
    for (std::size_t k = 0; k < r.n_bins; ++k)
      for (std::size_t m = 0; m < r.n_frames; ++m)
        worst = std::max(worst, std::abs(static_cast<double>(r.mag_db[k * r.n_frames + m]) -
                                         c["mag_db"][k][m].get<double>()));
    EXPECT_LT(worst, 1e-3);
    expect_near_all(to_serializable(r.floor_db), c["floor_db"], 1e-3, 0.0, "floor_db");
    expect_near_all(to_serializable(r.sub_floor_db), c["sub_floor_db"], 1e-3, 0.0, "sub_floor_db");
    EXPECT_EQ(to_serializable(r.frame_peaks_hz), c["frame_peaks_hz"]);
    ASSERT_EQ(r.detected.size(), c["detected"].size());
    for (std::size_t i = 0; i < r.detected.size(); ++i) {
      EXPECT_EQ(r.detected[i]["freq"], c["detected"][i]["freq"]);
      EXPECT_EQ(r.detected[i]["presence_frames"], c["detected"][i]["presence_frames"]);
      EXPECT_NEAR(r.detected[i]["amp_db"].get<double>(), c["detected"][i]["amp_db"].get<double>(), 1e-3);
      EXPECT_NEAR(r.detected[i]["prominence"].get<double>(), c["detected"][i]["prominence"].get<double>(), 1e-3);
      EXPECT_EQ(r.detected[i]["bandwidth"], c["detected"][i]["bandwidth"]);
    }
    EXPECT_EQ(r.harmonics, c["harmonics"]);
    // The tracks are converted first, so one comparison covers their count, their order and every
    // converted field, without a tolerance.
    Value tracks = Value::array();
    for (const auto& tr : r.tracks) tracks.push_back(to_serializable(tr));
    EXPECT_EQ(tracks, c["tracks"]);
  }
}

TEST(DetectTonalsStft, RefusesBadSegmentsAndShortSignals) {
  const auto x = tones_in_noise(1000.0, 100, {}, 0.1, 8);
  // 100 samples cannot fill a segment of 128. The next two have an overlap equal to or above the
  // segment, which gives a hop of 0 or -16 and would never move forward; a segment of 0 is refused
  // as well.
  EXPECT_THROW(detect_tonals_stft(x, 1000.0, 128, 96), ValueError);
  EXPECT_THROW(detect_tonals_stft(x, 1000.0, 64, 64), ValueError);
  EXPECT_THROW(detect_tonals_stft(x, 1000.0, 64, 80), ValueError);
  EXPECT_THROW(detect_tonals_stft(x, 1000.0, 0, 0), ValueError);
  // A segment as long as the signal is still allowed, so the limit on the length is inclusive.
  EXPECT_NO_THROW(detect_tonals_stft(x, 1000.0, 100, 75));
  // A NaN rate makes the block width int(round(NaN)), which cannot convert.
  EXPECT_THROW(detect_tonals_stft(x, kNaN, 64, 48), ValueError);
}

TEST(DetectTonalsStft, AllZeroSignal) {
  const std::vector<float> x(4096, 0.0f);
  // The hop is 512 - 384 = 128, so 4096 samples give 4096 / 128 + 1 = 33 frames, and the segment
  // gives 257 bins.
  const StftTonals r = detect_tonals_stft(x, 8000.0, 512, 384);
  ASSERT_EQ(r.n_bins, 257u);
  ASSERT_EQ(r.n_frames, 33u);
  // Silence has a finite level of -400 dB in each cell instead of minus infinity, so the floors
  // computed from it stay finite too.
  for (float v : r.mag_db) ASSERT_EQ(v, -400.0f);
  for (std::size_t k = 2; k + 2 < r.n_bins; ++k) EXPECT_NEAR(r.floor_db[k], -400.0, 1e-9) << k;
  // The floor is smoothed over five bins, with zeros taken beyond the ends. Bin 0 has three real
  // neighbours including itself, so -400 * 3 / 5 = -240; bin 1 has four, so -400 * 4 / 5 = -320.
  // The last two bins mirror this.
  EXPECT_NEAR(r.floor_db[0], -240.0, 1e-9);
  EXPECT_NEAR(r.floor_db[1], -320.0, 1e-9);
  EXPECT_NEAR(r.floor_db[r.n_bins - 2], -320.0, 1e-9);
  EXPECT_NEAR(r.floor_db[r.n_bins - 1], -240.0, 1e-9);
  ASSERT_EQ(r.frame_peaks_hz.size(), r.n_frames);
  for (const auto& fp : r.frame_peaks_hz) EXPECT_TRUE(fp.empty());
  EXPECT_TRUE(r.detected.empty());
  EXPECT_TRUE(r.harmonics.empty());
  EXPECT_TRUE(r.tracks.empty());

  // Fewer than 5 bins: no smoothing.
  const StftTonals small = detect_tonals_stft(x, 8000.0, 4, 3);
  // A segment of 4 has 4 / 2 + 1 = 3 bins, fewer than the five of the smoothing, so the floor
  // stays at -400 up to its ends.
  ASSERT_EQ(small.n_bins, 3u);
  for (double v : small.floor_db) EXPECT_NEAR(v, -400.0, 1e-9);
  // One bin: no peaks anywhere.
  const StftTonals one = detect_tonals_stft(tones_in_noise(8000.0, 300, {}, 1.0, 9), 8000.0, 1, 0);
  EXPECT_EQ(one.n_bins, 1u);
  for (const auto& fp : one.frame_peaks_hz) EXPECT_TRUE(fp.empty());
}

TEST(DetectTonalsStft, SinusoidNeighbourLevels) {
  // fs 8192 Hz, nperseg 1024: bin b = 100 lies at 800 Hz.
  const double fs = 8192.0, amp = 0.5;
  const std::size_t nperseg = 1024, b = 100;
  const std::vector<float> x = tones_in_noise(fs, 16384, {{800.0, amp}}, 0.0, 18);
  // The hop is 1024 - 768 = 256, so there are 16384 / 256 + 1 = 65 frames. The loop below takes
  // frames 2 to 62, the last of which ends at 62 * 256 + 512 = 16384, the end of the signal.
  const StftTonals r = detect_tonals_stft(x, fs, nperseg, 768);
  // A real sinusoid splits its amplitude between a positive and a negative frequency, so the bin
  // shows half of it: 20 * log10(0.25) is about -12.04 dB.
  const double top = 20.0 * std::log10(amp / 2.0);
  // Frames wholly inside the signal: m*h - 512 >= 0 and m*h + 512 <= n.
  for (std::size_t m = 2; m + 2 < r.n_frames; ++m) {
    auto at = [&](std::size_t k) { return static_cast<double>(r.mag_db[k * r.n_frames + m]); };
    EXPECT_NEAR(at(b), top, 1e-3) << m;
    // With the tone centred on a bin, the neighbours show nothing but the shape of the analysis
    // window, one and two bins off its centre. The bound of 0.01 dB is tight enough to notice a
    // change of window, and both sides have to fall alike.
    EXPECT_NEAR(at(b) - at(b - 1), 3.34, 0.01) << m;
    EXPECT_NEAR(at(b) - at(b + 1), 3.34, 0.01) << m;
    EXPECT_NEAR(at(b) - at(b - 2), 14.11, 0.01) << m;
    EXPECT_NEAR(at(b) - at(b + 2), 14.11, 0.01) << m;
  }
  // Kept by its presence despite a prominence of only about 3.3 dB.
  // With a little noise (the pure tone's far sidelobes make peaks of their
  // own), the tone is the only entry, kept by its presence although its
  // prominence is only about 3.3 dB.
  const std::vector<float> noisy = tones_in_noise(fs, 16384, {{800.0, amp}}, 1e-3, 18);
  const StftTonals rn = detect_tonals_stft(noisy, fs, nperseg, 768);
  ASSERT_EQ(rn.detected.size(), 1u) << rn.detected.dump();
  EXPECT_EQ(rn.detected[0]["freq"].get<double>(), 800.0);
  EXPECT_NEAR(rn.detected[0]["prominence"].get<double>(), 3.3, 0.3);
  // The tone is steady, so it has to be voted for in every frame, including the ones at the ends
  // that reach past the signal.
  EXPECT_EQ(rn.detected[0]["presence_frames"].get<std::int64_t>(), static_cast<std::int64_t>(rn.n_frames));
}

TEST(DetectTonalsStft, KeepRuleWithLowerVoteThresholds) {
  // 100 frames (hop 16). A weak tone in a burst of about 9 frames becomes a
  // candidate of the lowered vote (5 frames) but the keep rule (15 frames or
  // 12 dB) drops it; a steady tone is kept.
  const double fs = 1000.0;
  const std::size_t nperseg = 64, hop = 16;
  // 99 hops give 99 + 1 = 100 frames, which makes a fraction of the frames easy to read as a
  // count: 0.05 is 5 frames.
  const std::size_t n = 99 * hop;
  std::vector<float> x = tones_in_noise(fs, n, {{125.0, 0.5}}, 0.05, 10);
  for (std::size_t i = 40 * hop; i < 49 * hop; ++i)
    x[i] += static_cast<float>(0.06 * std::sin(2.0 * kPi * 375.0 * static_cast<double>(i) / fs));
  // The fraction of 0.05 and the minimum of 1 lower the vote to 5 of the 100 frames. Bins are 1000
  // / 64 = 15.625 Hz apart, so 125 Hz is bin 8 and 375 Hz is bin 24, and both can be compared
  // exactly below.
  const StftTonals r = detect_tonals_stft(x, fs, nperseg, nperseg - hop, 8.0, 0.05, 1);
  ASSERT_EQ(r.n_frames, 100u);
  int burst_frames = 0;
  for (const auto& fp : r.frame_peaks_hz) burst_frames += static_cast<int>(std::count(fp.begin(), fp.end(), 375.0));
  // These two bounds are the precondition of the test. Below 5 frames the burst would fail the
  // vote already, and from 15 on the keep rule would let it pass; in either case its absence from
  // the result would say nothing about the keep rule.
  ASSERT_GE(burst_frames, 5);
  ASSERT_LT(burst_frames, 15);
  bool steady = false, burst = false;
  for (const auto& e : r.detected) {
    steady |= e["freq"].get<double>() == 125.0;
    burst |= e["freq"].get<double>() == 375.0;
    // Whatever else was kept, from the noise for instance, has to meet at least one of the two
    // conditions of the keep rule.
    EXPECT_TRUE(e["prominence"].get<double>() >= 12.0 || e["presence_frames"].get<std::int64_t>() >= 15);
  }
  EXPECT_TRUE(steady);
  EXPECT_FALSE(burst) << r.detected.dump();
}

TEST(DetectTonalsStft, PresenceFractionBeyondTheIntegerRange) {
  // int(fraction * n_frames) of a huge fraction is a huge threshold that no
  // bin reaches; of a hugely negative one it gives way to the frame minimum.
  const double fs = 1000.0;
  const auto x = tones_in_noise(fs, 4000, {{125.0, 0.5}}, 0.05, 21);
  // A fraction of 0 makes the frame minimum of 4 the only threshold. This is the result that the
  // hugely negative fractions have to reproduce. It must not be empty, or the comparison would
  // prove little.
  const StftTonals usual = detect_tonals_stft(x, fs, 64, 48, 8.0, 0.0, 4);
  ASSERT_FALSE(usual.detected.empty());
  // 1e19 is above the largest 64-bit signed integer, about 9.22e18, even before it is multiplied
  // by the frame count, so a plain conversion to an integer would be undefined.
  for (double fraction : {1e19, 1e300})
    EXPECT_TRUE(detect_tonals_stft(x, fs, 64, 48, 8.0, fraction, 4).detected.empty()) << fraction;
  for (double fraction : {-1e19, -1e300})
    EXPECT_EQ(detect_tonals_stft(x, fs, 64, 48, 8.0, fraction, 4).detected, usual.detected) << fraction;
  // NaN has no integer value at all, so it is refused rather than treated as a small or a large
  // threshold.
  EXPECT_THROW(detect_tonals_stft(x, fs, 64, 48, 8.0, kNaN, 4), ValueError);
}

TEST(DetectTonalsStft, BandwidthFromTracksWithinTwoBins) {
  // A steady tone and a tone drifting 3000 -> 3060 Hz over 4 s at 48 kHz.
  const double fs = 48000.0;
  std::vector<float> x = tones_in_noise(fs, 4 * 48000, {{1000.0, 0.3}}, 0.01, 17);
  // The phase is summed up from the momentary frequency. Putting the changing f straight into
  // sin(2 * pi * f * t) would add the slope of f a second time, and the tone would end near 3120
  // Hz instead of 3060.
  double phase = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = 3000.0 + 60.0 * static_cast<double>(i) / static_cast<double>(x.size());
    phase += 2.0 * kPi * f / fs;
    x[i] += static_cast<float>(0.3 * std::sin(phase));
  }
  // Bins are 48000 / 8192 = 5.859 Hz apart, so the drift of 60 Hz crosses about ten of them, in
  // steps well below the 20 Hz allowed between two points of a track.
  const StftTonals r = detect_tonals_stft(x, fs, 8192, 6144);
  double widest = 0.0;
  for (const auto& tr : r.tracks) {
    for (std::size_t i = 1; i < tr.freqs.size(); ++i) EXPECT_LE(std::abs(tr.freqs[i] - tr.freqs[i - 1]), 20.0);
    EXPECT_EQ(tr.bandwidth, tr.max_freq - tr.min_freq);
    // The mean picks out tracks that belong to the drifting tone, whose middle is 3030 Hz; the
    // steady tone at 1000 Hz stays out.
    if (std::abs(tr.mean_freq - 3030.0) < 30.0) widest = std::max(widest, tr.bandwidth);
  }
  EXPECT_GT(widest, 40.0);  // the drifting tone is followed across bins
  for (const auto& e : r.detected) {
    // The bandwidth of an entry is worked out again from the tracks: the widest one whose mean
    // lies less than two bins, 2 * 5.859375 = 11.71875 Hz, from the entry's frequency. With no
    // such track it stays 0.
    double want = 0.0;
    for (const auto& tr : r.tracks)
      if (std::abs(tr.mean_freq - e["freq"].get<double>()) < 11.71875) want = std::max(want, tr.bandwidth);
    EXPECT_EQ(e["bandwidth"].get<double>(), want) << e["freq"];
  }
}

// ---------------------------------------------------------------------------
// Trackers

// Every track tried against every frame, as the tracker is defined.
std::vector<PeakTrack> naive_track(const std::vector<std::vector<double>>& frames, double max_jump) {
  std::vector<PeakTrack> tracks;
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    const auto& peaks = frames[fi];
    if (peaks.empty()) continue;
    if (tracks.empty()) {
      for (double p : peaks) tracks.push_back(PeakTrack{{p}, {static_cast<std::int64_t>(fi)}});
      continue;
    }
    // The flags last for one frame and let each peak go to one track at most. Tracks are tried in
    // the order they were opened, so the older one wins a contested peak.
    std::vector<bool> free(peaks.size(), true);
    for (auto& t : tracks) {
      // A track asks only for its nearest peak. If that one is taken or too far off, the track
      // gets nothing in this frame, even when another peak would be in reach. A NaN distance fails
      // the <= test, and so does a NaN limit, so neither ever extends a track.
      const auto [best, bd] = testing::nearest_nan_first(peaks, t.freqs.back());
      if (bd <= max_jump && free[best]) {
        t.freqs.push_back(peaks[best]);
        t.frames.push_back(static_cast<std::int64_t>(fi));
        free[best] = false;
      }
    }
    // New tracks are opened only after the loop over the old ones, so a track cannot be opened and
    // extended in the same frame.
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (free[i]) tracks.push_back(PeakTrack{{peaks[i]}, {static_cast<std::int64_t>(fi)}});
  }
  std::vector<PeakTrack> out;
  // Tracks with a single point are dropped at the very end, because until the last frame each of
  // them could still have grown. The rest keep the order in which they were opened.
  for (auto& t : tracks)
    if (t.freqs.size() >= 2) out.push_back(t);
  return out;
}

// Only the points and their frames are compared, because naive_track does not fill in the derived
// fields such as the mean and the bandwidth.
Value freqs_of(const std::vector<PeakTrack>& tracks) {
  Value out = Value::array();
  for (const auto& t : tracks) out.push_back(Value{to_serializable(t.freqs), to_serializable(t.frames)});
  return out;
}

TEST(SimpleTrack, DefinedCases) {
  using Frames = std::vector<std::vector<double>>;
  struct Case {
    const char* what;
    Frames frames;
    double jump;
    std::vector<std::vector<double>> want_freqs;
  };
  // In the case with no second choice, 1000 takes 1001. The nearest peak to 1003 is also 1001, at
  // 2 against 7, so that track goes without and 1010 opens a new one. In the first NaN case, 1000
  // finds NaN nearest in frame 1 and is not extended; in frame 2 it takes 1002 ahead of the
  // younger track at 1001, which ends with one point and is dropped.
  const Case cases[] = {
      {"inclusive jump", {{1000.0}, {1020.0}}, 20.0, {{1000.0, 1020.0}}},
      {"beyond jump opens a track", {{1000.0}, {1020.5}, {1020.5}}, 20.0, {{1020.5, 1020.5}}},
      {"older track first", {{1000.0, 1006.0}, {1004.0}}, 20.0, {{1000.0, 1004.0}}},
      {"no second choice", {{1000.0, 1003.0}, {1001.0, 1010.0}, {1001.0, 1010.0}}, 20.0,
       {{1000.0, 1001.0, 1001.0}, {1010.0, 1010.0}}},
      {"skipped frames", {{500.0}, {501.0}, {}, {}, {}, {502.0}}, 5.0, {{500.0, 501.0, 502.0}}},
      {"single point dropped", {{500.0}, {900.0}}, 5.0, {}},
      {"empty", {}, 5.0, {}},
      {"only empty frames", {{}, {}, {}}, 5.0, {}},
      {"equal distances: first in frame order", {{1000.0}, {1003.0, 997.0}}, 5.0, {{1000.0, 1003.0}}},
      {"NaN is every track's nearest", {{1000.0}, {1001.0, kNaN}, {1002.0}}, 5.0, {{1000.0, 1002.0}}},
      {"NaN frame opens tracks", {{1000.0}, {1001.0, kNaN}, {999.0, 1001.5}}, 5.0,
       {{1000.0, 999.0}, {1001.0, 1001.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = simple_track(c.frames, c.jump);
    ASSERT_EQ(got.size(), c.want_freqs.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].freqs, c.want_freqs[i]);
      EXPECT_EQ(got[i].len, static_cast<std::int64_t>(c.want_freqs[i].size()));
    }
  }
  // Empty frames neither end a track nor use up its jump: 501 in frame 1 goes on to 502 in frame
  // 5. The frame numbers keep the gap, while the mean of 501 is taken over the three points alone.
  const auto skip = simple_track({{500.0}, {501.0}, {}, {}, {}, {502.0}}, 5.0);
  EXPECT_EQ(skip[0].frames, (std::vector<std::int64_t>{0, 1, 5}));
  EXPECT_DOUBLE_EQ(skip[0].mean_freq, 501.0);
  EXPECT_EQ(skip[0].min_freq, 500.0);
  EXPECT_EQ(skip[0].max_freq, 502.0);
  EXPECT_EQ(skip[0].bandwidth, 2.0);
  const Value rec = to_serializable(skip[0]);
  EXPECT_EQ(keys_of(rec),
            (std::vector<std::string>{"freqs", "frames", "len", "mean_freq", "min_freq", "max_freq", "bandwidth"}));
  EXPECT_TRUE(rec["len"].is_number_integer());
  EXPECT_TRUE(rec["frames"][0].is_number_integer());
}

TEST(SimpleTrack, IndexedTrackerEqualsTryingEveryTrack) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 60; ++trial) {
    // The settings repeat every 3, 2, 4 and 10 trials, whose common period is 60, so 60 trials
    // meet each pairing of them that can occur. The last value, 0.5, is only two steps of the fine
    // grid.
    const double jump = trial % 3 == 0 ? 5.0 : (trial % 3 == 1 ? 20.0 : 0.5);
    std::uniform_int_distribution<int> count(0, trial % 2 ? 40 : 6);
    // Coarse grids make ties and shared values common.
    const double grid = trial % 4 == 0 ? 1.0 : 0.25;
    std::uniform_int_distribution<int> cell(0, static_cast<int>(400 / grid));
    std::vector<std::vector<double>> frames(80);
    for (auto& f : frames) {
      const int k = count(rng);
      for (int i = 0; i < k; ++i) f.push_back(1000.0 + cell(rng) * grid);
      // NaN is added in every tenth trial, always one with up to 40 peaks per frame. The extra
      // draw from rng happens only there, because && skips it in the others.
      if (trial % 10 == 9 && rng() % 7 == 0) f.push_back(kNaN);
    }
    const auto got = simple_track(frames, jump);
    const auto want = naive_track(frames, jump);
    // NaN does not equal itself, but none can reach this comparison: a NaN point is never joined
    // to another, so its track has one point and is dropped.
    ASSERT_EQ(freqs_of(got), freqs_of(want)) << "trial " << trial;
  }
  // A jump limit that is not finite takes the unindexed road.
  const std::vector<std::vector<double>> frames{{1.0, 50.0}, {2.0, 3000.0}, {kNaN}, {7.0}};
  // An infinite limit accepts any distance except NaN: 1 goes to 2, passes over the NaN frame and
  // goes on to 7, while 50 finds 2 already taken. A NaN limit accepts none, so both trackers
  // return nothing.
  for (double jump : {std::numeric_limits<double>::infinity(), kNaN})
    EXPECT_EQ(freqs_of(simple_track(frames, jump)), freqs_of(naive_track(frames, jump)));
}

// ---------------------------------------------------------------------------
// Harmonic groups

TEST(HarmonicGroups, GroupingExamples) {
  auto groups = [](std::vector<double> p) { return detail::harmonic_groups(p); };
  // The wanted groups are built as whole objects, so the comparisons also cover the base
  // frequency, repeated members and their order.
  auto group = [](double base, std::vector<double> members) {
    Value g = Value::object();
    g["base_freq"] = base;
    g["members"] = members;
    return g;
  };
  // Every peak is tried as a base. 150 and 200 have no multiple in the list and give no group,
  // while 100 still gives its own group although it already belongs to that of 50.
  EXPECT_EQ(groups({50, 100, 150, 200}), (Value{group(50, {50, 100, 150, 200}), group(100, {100, 200})}));
  EXPECT_EQ(groups({}), Value::array());
  EXPECT_EQ(groups({50, 101.0}), Value::array());         // exactly k*f0 + tolerance: no match
  EXPECT_EQ(groups({50, 99.0}), Value::array());          // exactly k*f0 - tolerance
  EXPECT_EQ(groups({50, 100.999}), (Value{group(50, {50, 100.999})}));
  // The tolerance is the larger of 1 Hz and 1 % of the multiple, and the distance has to be
  // strictly below it. At 2000 Hz it is 20, so 2015 is in and 2020 is out.
  EXPECT_EQ(groups({1000, 2015.0}), (Value{group(1000, {1000, 2015.0})}));  // 1 % of 2000 Hz
  EXPECT_EQ(groups({1000, 2020.0}), Value::array());
  // 3.75 is listed twice because two multiples reach it: 2 * 1.5 = 3 and 3 * 1.5 = 4.5 are both
  // 0.75 away, below the 1 Hz tolerance. The next multiple, 6, is 2.25 away.
  EXPECT_EQ(groups({1.5, 3.75}), (Value{group(1.5, {1.5, 3.75, 3.75})}));
  EXPECT_EQ(groups({0.5}), (Value{group(0.5, {0.5, 0.5})}));  // a base below 1 Hz matches itself
  EXPECT_EQ(groups({0.0, 0.5}), (Value{group(0.5, {0.5, 0.5})}));  // 0 is no base; |0 - 1.0| is no match
  // The lowest match below 1 Hz may lie under the base.
  EXPECT_EQ(groups({0.2, 0.5}),
            (Value{group(0.2, {0.2, 0.2, 0.2, 0.2, 0.2, 0.5, 0.5}), group(0.5, {0.5, 0.2})}));
  // Both peaks lie 0.5 from 2 * 100, within the 2 Hz tolerance, so nearness cannot decide here;
  // the lower one is taken.
  EXPECT_EQ(groups({100, 199.5, 200.5}), (Value{group(100, {100, 199.5})}));  // the lowest match
}

// ---------------------------------------------------------------------------
// Whitening detector

TEST(RobustWhitening, MatchesReference) {
  const Value data = load_reference("analysis_whitening.json")["data"];
  for (const auto& c : data) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto f = as_doubles(c["f"]);
    const auto p = as_doubles(c["psd"]);
    const Whitening w = detect_tonals_robust_whitening(f, p);
    EXPECT_NEAR(w.slope, c["slope"].get<double>(), 1e-9);
    EXPECT_NEAR(w.intercept, c["intercept"].get<double>(), 1e-9);
    ASSERT_EQ(w.detected.size(), c["detected"].size());
    for (std::size_t i = 0; i < w.detected.size(); ++i) {
      EXPECT_EQ(keys_of(w.detected[i]), (std::vector<std::string>{"freq", "amp_db", "prominence", "source", "bandwidth"}));
      EXPECT_EQ(w.detected[i]["freq"], c["detected"][i]["freq"]);
      EXPECT_NEAR(w.detected[i]["amp_db"].get<double>(), c["detected"][i]["amp_db"].get<double>(), 1e-9);
      EXPECT_NEAR(w.detected[i]["prominence"].get<double>(), c["detected"][i]["prominence"].get<double>(), 1e-9);
      EXPECT_EQ(w.detected[i]["source"], "robust_whitening");
      EXPECT_EQ(w.detected[i]["bandwidth"], 0.0);
    }
    if (c["detected"].size() >= 5) {
      // With a cap of 5 the result must be the head of the full list. The list is ordered by
      // falling prominence, so the cap keeps the strongest peaks and not the lowest frequencies.
      const Whitening five = detect_tonals_robust_whitening(f, p, 20.0, 3.0, 5);
      ASSERT_EQ(five.detected.size(), 5u);
      for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.detected[i]["freq"], c["detected"][i]["freq"]);
    }
  }
}

TEST(RobustWhitening, TooFewBinsAndValidity) {
  // A power of 1e-3 / f is -30 - 10 * log10(f) in dB, so a fit over log10(f) has to give a slope
  // of -10 and an intercept of -30. The max keeps a bin at 0 Hz from dividing by zero.
  auto line = [](std::vector<double> f) {
    std::vector<double> p;
    for (double v : f) p.push_back(1e-3 / std::max(v, 1.0));
    return p;
  };
  std::vector<double> f9{21, 22, 23, 24, 25, 26, 27, 28, 29};
  // Nine usable bins are one too few for a fit. The result is then an empty array, with a slope of
  // 0 and an intercept of -100; later checks use that intercept to tell that no fit was made.
  Whitening w = detect_tonals_robust_whitening(f9, line(f9));
  EXPECT_TRUE(w.detected.is_array() && w.detected.empty());
  EXPECT_EQ(w.slope, 0.0);
  EXPECT_EQ(w.intercept, -100.0);

  std::vector<double> f10{21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  w = detect_tonals_robust_whitening(f10, line(f10));
  EXPECT_NEAR(w.slope, -10.0, 1e-6);
  EXPECT_NEAR(w.intercept, -30.0, 1e-6);

  // A bin at exactly 20 Hz is out; so is 0 Hz.
  std::vector<double> f_edge{0, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  // Eleven bins go in, but the two at 0 and 20 Hz do not count. Nine are left, so the intercept
  // falls back to -100.
  w = detect_tonals_robust_whitening(f_edge, line(f_edge));
  EXPECT_EQ(w.intercept, -100.0);
  // Zero power is valid at -120 dB; NaN and infinite power are not.
  std::vector<double> p = line(f10);
  p[3] = 0.0;
  w = detect_tonals_robust_whitening(f10, p);
  EXPECT_NE(w.intercept, -100.0);
  // One unusable bin out of ten leaves nine, so the fallback intercept shows that the bin was left
  // out. The zero power above kept all ten and gave a fitted value.
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    p = line(f10);
    p[3] = bad;
    w = detect_tonals_robust_whitening(f10, p);
    EXPECT_EQ(w.intercept, -100.0);
  }
  // Unequal lengths are an error.
  EXPECT_THROW(detect_tonals_robust_whitening(f10, std::vector<double>(11, 1.0)), ValueError);
}

TEST(RobustWhitening, ThresholdAndFallback) {
  // A flat noise line with a few bins of alternating +-1 dB: most residuals
  // equal the median, so MAD is 0 and every bin is a noise bin.
  std::vector<double> f, p;
  for (int i = 1; i <= 200; ++i) {
    f.push_back(100.0 * i);
    double db = -60.0;
    if (i == 50) db += 10.0;  // one tone 10 dB over the flat line
    // 1e-12 is the power of -120 dB. It is taken off so that the level comes out at db again when
    // the same amount is added before the logarithm.
    p.push_back(std::pow(10.0, db / 10.0) - 1e-12);
  }
  const Whitening w = detect_tonals_robust_whitening(f, p);
  ASSERT_EQ(w.detected.size(), 1u);
  EXPECT_EQ(w.detected[0]["freq"].get<double>(), 5000.0);
  EXPECT_NEAR(w.detected[0]["amp_db"].get<double>(), -50.0, 1e-6);
  // The threshold is 3 std of all bins (~2.1 dB) or 3.0 dB: the peak passes
  // with a prominence of nearly 10 dB; a threshold argument above it drops it.
  EXPECT_NEAR(w.detected[0]["prominence"].get<double>(), 10.0, 0.2);
  EXPECT_TRUE(detect_tonals_robust_whitening(f, p, 20.0, 10.5).detected.empty());
  // A threshold of exactly the prominence passes.
  const double prom = w.detected[0]["prominence"].get<double>();
  EXPECT_EQ(detect_tonals_robust_whitening(f, p, 20.0, prom).detected.size(), 1u);
  EXPECT_TRUE(detect_tonals_robust_whitening(f, p, 20.0, std::nextafter(prom, 100.0)).detected.empty());
}

// ---------------------------------------------------------------------------
// Merge and recommendations

Value peak(double freq, double prominence, const char* source) {
  Value e = Value::object();
  e["freq"] = freq;
  e["amp_db"] = -20.0;
  e["prominence"] = prominence;
  e["source"] = source;
  // Only voting entries carry a frame count, as in real records, so a test can tell from the key
  // which detector an entry came from. The level and the bandwidth are fixed because no test here
  // depends on them.
  if (std::string(source) == "stft_voting") e["presence_frames"] = 10;
  e["bandwidth"] = 0.0;
  return e;
}

std::vector<double> freqs_in(const Value& list) {
  std::vector<double> out;
  for (const auto& e : list) out.push_back(e["freq"].get<double>());
  return out;
}

TEST(MergeTonalPeaks, DistancesOrderAndPriority) {
  const Value stft{peak(1000.0, 3.0, "stft_voting"), peak(3000.0, 4.0, "stft_voting")};
  // Whitening peaks in descending prominence.
  const Value white{peak(2000.0, 20.0, "robust_whitening"), peak(1030.0, 15.0, "robust_whitening"),
                    peak(970.1, 14.0, "robust_whitening"), peak(2020.0, 12.0, "robust_whitening"),
                    peak(500.0, 9.0, "robust_whitening"), peak(3029.999, 8.5, "robust_whitening")};
  // The voting peaks stay. 1030 is exactly 30 Hz from 1000 and is kept, while 970.1 at 29.9 and
  // 3029.999 at 29.999 are too close. 2020 falls to the stronger whitening peak at 2000, which was
  // taken first. The result is sorted by frequency.
  const Value merged = detail::merge_tonal_peaks(stft, white);
  EXPECT_EQ(freqs_in(merged), (std::vector<double>{500.0, 1000.0, 1030.0, 2000.0, 3000.0}));
  EXPECT_EQ(merged[2]["source"], "robust_whitening");
  EXPECT_FALSE(merged[2].contains("presence_frames"));

  // With no short-time peaks only the spacing among whitening peaks counts.
  const Value alone = detail::merge_tonal_peaks(Value::array(), white);
  // Without the voting peak at 1000, 970.1 stays, being 59.9 Hz from 1030, and so does 3029.999.
  // 2020 is still dropped for 2000.
  EXPECT_EQ(freqs_in(alone), (std::vector<double>{500.0, 970.1, 1030.0, 2000.0, 3029.999}));

  // Equal frequencies keep their order (stable sort).
  const Value same = detail::merge_tonal_peaks(Value{peak(100.0, 1.0, "stft_voting")},
                                               Value{peak(100.0, 2.0, "robust_whitening")});
  EXPECT_EQ(same.size(), 1u);
}

TEST(NotchFrequencies, StrictlyAbove8Db) {
  // Each source has a pair at 8.0 and 8.01, so the limit is seen to be strict and the same for
  // both detectors. A NaN prominence is not above 8 and gives no notch.
  const Value peaks{peak(100.0, 8.0, "stft_voting"), peak(200.0, 8.01, "stft_voting"),
                    peak(300.0, 8.0, "robust_whitening"), peak(400.0, 8.01, "robust_whitening"),
                    peak(500.0, kNaN, "robust_whitening"), peak(600.0, 30.0, "stft_voting")};
  EXPECT_EQ(detail::notch_frequencies(peaks), (Value{200.0, 400.0, 600.0}));
}

TEST(AnalyzeNoise, WhiteningFailureIsAbsorbed) {
  // The normal run must hold at least one whitening peak. Otherwise the absence of such peaks
  // after a failure would not show that anything had been lost.
  const auto x = tones_in_noise(8000.0, 20000, {{50.0, 0.3}, {1000.0, 0.2}}, 0.05, 11);
  const Value normal = analyze_noise(x, 8000.0);
  bool has_whitening = false;
  for (const auto& p : normal["tonal_peaks"]) has_whitening |= p["source"] == "robust_whitening";
  ASSERT_TRUE(has_whitening);

  // One detector throws the library's own ValueError and the other a standard exception, so a
  // handler that knows only one of the two types would not pass.
  auto failing_tw = [](std::span<const double>, std::span<const double>) -> Whitening {
    throw ValueError("fit failed");
  };
  auto failing_std = [](std::span<const double>, std::span<const double>) -> Whitening {
    throw std::out_of_range("index");
  };
  for (const detail::WhiteningDetector& fail : {detail::WhiteningDetector(failing_tw), detail::WhiteningDetector(failing_std)}) {
    const Value rec = detail::analyze_noise_with(x, 8000.0, std::nullopt, "high_precision", fail);
    // A failed fit reports the same slope of 0 and intercept of -100 as too few bins do. The
    // voting peaks and the short-time floor have to come through unchanged by the failure.
    EXPECT_EQ(rec["diagnostics"]["noise_slope"].get<double>(), 0.0);
    EXPECT_EQ(rec["diagnostics"]["noise_intercept"].get<double>(), -100.0);
    ASSERT_FALSE(rec["tonal_peaks"].empty());
    for (const auto& p : rec["tonal_peaks"]) EXPECT_EQ(p["source"], "stft_voting");
    EXPECT_EQ(rec["diagnostics"]["stft_floor_db"], normal["diagnostics"]["stft_floor_db"]);
  }
  // Other steps' errors reach the caller.
  auto other = [](std::span<const double>, std::span<const double>) -> Whitening { return Whitening{}; };
  EXPECT_NO_THROW(detail::analyze_noise_with(x, 8000.0, std::nullopt, "x", other));
}

TEST(AnalyzeNoise, OrderedTonalPeaksAndNotchesAndSharedAxis) {
  const auto x = tones_in_noise(48000.0, 48000 * 3, {{60.0, 0.2}, {2500.0, 0.05}, {7000.0, 0.02}}, 0.02, 12);
  const Value rec = analyze_noise(x, 48000.0);
  const auto f = freqs_in(rec["tonal_peaks"]);
  EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
  // The notch list is worked out again from the record's own peaks, in their order, so the check
  // holds whatever peaks the noise happens to add.
  std::vector<double> notches;
  for (const auto& p : rec["tonal_peaks"])
    if (p["prominence"].get<double>() > 8.0) notches.push_back(p["freq"].get<double>());
  EXPECT_EQ(rec["recommendations"]["notch_freqs"], to_serializable(notches));
  EXPECT_EQ(rec["psd"]["f"], rec["diagnostics"]["stft_freqs"]);
  EXPECT_DOUBLE_EQ(rec["psd"]["meta"]["resolution"].get<double>(), 48000.0 / 8192.0);
  EXPECT_EQ(rec["diagnostics"]["stft_floor_db"].size(), 4097u);
  EXPECT_EQ(rec["diagnostics"]["stft_sub_floor_db"].size(), 4097u);
  // The integer division 4 * 144000 / 8192 gives 70. The first 1 rounds the true 70.3 up to 71 and
  // the second adds the frame at the start, which makes 72.
  EXPECT_EQ(rec["diagnostics"]["frame_peaks_hz"].size(), 4u * 48000 * 3 / 8192 + 1 + 1);
}

TEST(AnalyzeNoise, SilentSignalAndOriginalSamples) {
  const std::vector<float> silent(4096, 0.0f);
  const Value rec = analyze_noise(silent, 8000.0);
  EXPECT_EQ(rec["time_domain"]["rms"].get<double>(), 0.0);
  EXPECT_EQ(rec["time_domain"]["peak"].get<double>(), 0.0);
  // The crest factor divides the peak by the rms plus 1e-9, so silence gives 0 / 1e-9 = 0 rather
  // than NaN.
  EXPECT_EQ(rec["time_domain"]["crest"].get<double>(), 0.0);
  EXPECT_TRUE(rec["tonal_peaks"].empty());

  const auto x = tones_in_noise(8000.0, 8000, {{440.0, 0.3}}, 0.05, 13);
  // The original has another length, tone and noise level than x, so matching levels can only have
  // come from it. Erasing time_domain from both records then shows that the original changes
  // nothing else.
  std::vector<float> orig = tones_in_noise(8000.0, 3000, {{100.0, 0.9}}, 0.2, 14);
  const Value with = analyze_noise(x, 8000.0, SampleView(orig));
  const Value without = analyze_noise(x, 8000.0);
  const Value of_orig = analyze_noise(orig, 8000.0);
  EXPECT_EQ(with["time_domain"], of_orig["time_domain"]);
  Value a = with, b = without;
  a.erase("time_domain");
  b.erase("time_domain");
  EXPECT_EQ(a, b);
  // Levels over every value of a two-dimensional original.
  std::vector<float> two{0.0f, 3.0f, -4.0f, 0.0f};
  const Value td = detail::time_domain_levels(two);
  // The squares 0, 9, 16 and 0 have a mean of 6.25, whose root is 2.5. The peak is the magnitude
  // of -4, so the sign must not matter.
  EXPECT_DOUBLE_EQ(td["rms"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(td["peak"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(td["crest"].get<double>(), 4.0 / (2.5 + 1e-9));
}

// The levels for every length of tail past the blocks of four, with NaN and
// infinities at each position: the peak is the largest magnitude (NaN when
// any sample is NaN), the rms that of the samples to rounding.
TEST(AnalyzeNoise, TimeDomainLevelsOfEveryLength) {
  std::mt19937 rng(31);
  std::normal_distribution<float> g(0.0f, 0.3f);
  // Lengths 1 to 13 cover each remainder after blocks of four, both without a full block and
  // behind one or more of them.
  for (std::size_t n = 1; n <= 13; ++n) {
    std::vector<float> base(n);
    for (auto& v : base) v = g(rng);
    // pos runs up to n itself; in that last turn nothing is replaced, which tests the untouched
    // samples too.
    for (std::size_t pos = 0; pos <= n; ++pos) {
      for (const float odd : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), -7.5f}) {
        std::vector<float> x = base;
        if (pos < n) x[pos] = odd;
        const std::string row = "n " + std::to_string(n) + ", " + std::to_string(odd) + " at " + std::to_string(pos);
        // The wanted rms is summed in long double, so where that type is wider than double, its
        // own rounding stays far below the 1e-15 allowed. NaN is tracked apart from the peak,
        // since std::max would let it pass or vanish depending on the order of its arguments.
        long double sq = 0.0L;
        float peak = 0.0f;
        bool nan = false;
        for (const float v : x) {
          sq += static_cast<long double>(v) * static_cast<long double>(v);
          nan |= std::isnan(v);
          if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
        }
        const double rms = static_cast<double>(std::sqrt(sq / static_cast<long double>(n)));
        const Value td = detail::time_domain_levels(x);
        if (nan) EXPECT_TRUE(std::isnan(td["peak"].get<double>())) << row;
        else EXPECT_EQ(td["peak"].get<double>(), static_cast<double>(peak)) << row;
        // NaN and infinity need branches of their own: EXPECT_NEAR works on the difference, and
        // infinity minus infinity is NaN, which fails even when both values agree.
        if (std::isnan(rms)) EXPECT_TRUE(std::isnan(td["rms"].get<double>())) << row;
        else if (std::isinf(rms)) EXPECT_EQ(td["rms"].get<double>(), rms) << row;
        else EXPECT_NEAR(td["rms"].get<double>(), rms, 1e-15 * rms) << row;
      }
    }
  }
}

TEST(AnalyzeNoise, NonFiniteSamplesGiveARecord) {
  auto x = tones_in_noise(8000.0, 8192, {{440.0, 0.3}}, 0.05, 20);
  x[100] = std::numeric_limits<float>::quiet_NaN();
  x[5000] = std::numeric_limits<float>::infinity();
  const Value rec = analyze_noise(x, 8000.0);
  ASSERT_TRUE(rec.is_object());
  EXPECT_TRUE(std::isnan(rec["time_domain"]["peak"].get<double>()));
  // With 8192 samples the segment is as long as the signal, so the one NaN reaches every bin of
  // the power estimate. No usable bin is left for the fit, and the fallback intercept of -100
  // appears.
  EXPECT_EQ(rec["diagnostics"]["noise_intercept"].get<double>(), -100.0);
  EXPECT_EQ(rec["diagnostics"]["frame_peaks_hz"].size(), 5u);  // ceil(4 * 8192 / 8192) + 1
}

// ---------------------------------------------------------------------------
// End to end

TEST(AnalyzeNoise, FindsHumHarmonicsAndWhineInWhiteNoise) {
  const double fs = 48000.0;
  const auto x = tones_in_noise(fs, 5 * 48000, {{50.0, 0.3}, {100.0, 0.15}, {150.0, 0.1}, {1000.0, 0.2}}, 0.05, 15);
  const Value rec = analyze_noise(x, fs);
  // 50 Hz lies between two bins of 5.86 Hz, so the peak can only be expected within one bin of it.
  // Whitening entries do not count here; the voting detector has to find all four tones by itself.
  const double df = fs / 8192.0;
  for (double want : {50.0, 100.0, 150.0, 1000.0}) {
    bool found = false;
    for (const auto& p : rec["tonal_peaks"])
      found |= p["source"] == "stft_voting" && std::abs(p["freq"].get<double>() - want) <= df;
    EXPECT_TRUE(found) << want;
  }
}

TEST(AnalyzeNoise, GroupsBinCentredHumHarmonics) {
  // 40960 Hz with 8192-sample segments: 5 Hz bins, so 50, 100 and 150 Hz
  // lie on bins and group within the 1 Hz tolerance.
  const double fs = 40960.0;
  const auto x = tones_in_noise(fs, 4 * 40960, {{50.0, 0.3}, {100.0, 0.15}, {150.0, 0.1}, {1000.0, 0.2}}, 0.05, 19);
  const Value rec = analyze_noise(x, fs);
  ASSERT_FALSE(rec["psd"]["harmonics"].empty());
  // Groups come in the order of their base, so the one at 50 Hz is first. The 1000 Hz tone is the
  // 20th multiple of 50 and yet not a member, so the search for multiples stops before that.
  const Value& g = rec["psd"]["harmonics"][0];
  EXPECT_EQ(g["base_freq"].get<double>(), 50.0);
  EXPECT_EQ(g["members"], (Value{50.0, 100.0, 150.0}));
}

TEST(AnalyzeNoise, PureNoiseGivesNoVotingPeaks) {
  const auto x = tones_in_noise(48000.0, 5 * 48000, {}, 0.1, 16);
  const Value rec = analyze_noise(x, 48000.0);
  // Only voting peaks are ruled out. Whitening may pick up a chance peak in the noise, and the
  // test does not object to that.
  for (const auto& p : rec["tonal_peaks"]) EXPECT_NE(p["source"], "stft_voting") << p.dump();
  EXPECT_TRUE(rec["psd"]["harmonics"].empty());
}

// ---------------------------------------------------------------------------
// to_serializable

TEST(ToSerializable, PlainValuesKeepShapesTypesAndOrder) {
  // Tuples become arrays, and each element keeps its own type. The type checks that follow matter
  // because an integer and a real number of equal value compare as equal.
  EXPECT_EQ(to_serializable(std::make_tuple(1, 2.5, std::string("a"))), (Value{1, 2.5, "a"}));
  const Value ints = to_serializable(std::vector<std::int32_t>{1, -2});
  EXPECT_TRUE(ints[0].is_number_integer());
  const Value reals = to_serializable(std::vector<float>{1.5f, 2.0f});
  EXPECT_TRUE(reals[1].is_number_float());
  EXPECT_EQ(to_serializable(std::vector<std::vector<double>>{{1.0}, {}, {2.0, 3.0}}), (Value{{1.0}, Value::array(), {2.0, 3.0}}));
  const std::vector<float> m{1, 2, 3, 4, 5, 6};
  // The flat values are cut row by row into 2 rows of 3. The call below asks for 4 rows of 2,
  // which needs 8 values where there are 6, and is refused.
  EXPECT_EQ(to_serializable(std::span<const float>(m), 2, 3), (Value{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}));
  EXPECT_THROW(to_serializable(std::span<const float>(m), 4, 2), ValueError);
  Value map = Value::object();
  // The key z is added before a on purpose: a container that sorts its keys would turn them round.
  // The std::map further down is sorted by itself, so there f comes before psd although psd is
  // written first.
  map["z"] = 1;
  map["a"] = Value{1.0, "x"};
  const Value copy = to_serializable(map);
  EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(to_serializable(std::string("text")), "text");
  EXPECT_EQ(to_serializable(std::string_view("text")), "text");
  EXPECT_EQ(to_serializable(std::vector<std::string_view>{"a", "bc"}), (Value{"a", "bc"}));
  EXPECT_TRUE(to_serializable(nullptr).is_null());
  // A map stays a map: same keys, same order, values converted.
  const std::map<std::string, std::vector<float>> typed{{"psd", {0.5f}}, {"f", {1.0f, 2.0f}}};
  const Value typed_copy = to_serializable(typed);
  ASSERT_TRUE(typed_copy.is_object());
  EXPECT_EQ(keys_of(typed_copy), (std::vector<std::string>{"f", "psd"}));
  EXPECT_EQ(typed_copy["f"], (Value{1.0, 2.0}));
  const Value nested = to_serializable(std::vector<std::map<std::string, std::int32_t>>{{{"nperseg", 512}}});
  ASSERT_TRUE(nested[0].is_object());
  EXPECT_TRUE(nested[0]["nperseg"].is_number_integer());
  EXPECT_EQ(to_serializable(true), true);
  // NaN stays a number in the value and is not turned into null, so a caller can still read it as
  // a double.
  EXPECT_TRUE(std::isnan(to_serializable(kNaN).get<double>()));
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::infer
