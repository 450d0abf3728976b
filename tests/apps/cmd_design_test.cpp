// The `tonewell design` command end to end: load, analysis, design,
// measurement and specification check of one signal file.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "support/files.h"
#include "tonewell/core/json.h"

namespace tonewell {
namespace {

using testing::keys_of;

using testing::CliRun;
using testing::run_cli;
using testing::TempDir;

// 3 s at 48 kHz of uniform noise with 50 Hz mains hum and its third harmonic,
// as 16-bit PCM.
std::string write_hum_wav(const TempDir& dir, std::size_t n = 3 * 48000) {
  // This must equal the rate written to the header below, or the tones would land at other
  // frequencies when the file is read.
  const double fs = 48000.0;
  std::vector<double> x(n);
  // A fixed seed gives the same noise on every run, so the measured values do not vary between
  // runs.
  std::uint32_t state = 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    // The generator relies on unsigned 32-bit arithmetic wrapping around, which C++ defines. A
    // signed type would overflow here.
    state = state * 1664525u + 1013904223u;
    // Dividing by 2^32 maps the state to 0 up to but not including 1, and the shift centres it:
    // state 0 gives -0.5 and 2^31 gives 0.
    const double u = static_cast<double>(state) / 4294967296.0 - 0.5;
    const double t = static_cast<double>(i) / fs;
    // The parts add up to at most 0.05 + 0.3 + 0.1 = 0.45, well inside full scale, so the 16-bit
    // file does not clip and gains no extra harmonics.
    x[i] = 0.1 * u + 0.3 * std::sin(2 * M_PI * 50.0 * t) + 0.1 * std::sin(2 * M_PI * 150.0 * t);
  }
  // The name is fixed, so a second call with the same folder replaces the earlier signal.
  const std::string path = dir.file("hum.wav");
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr);
  // libsndfile takes doubles between -1 and 1 and scales them to the 16-bit range. With one
  // channel, the item count equals the frame count.
  sf_write_double(f, x.data(), static_cast<sf_count_t>(x.size()));
  // Closing completes the file on disk, which must happen before the command opens it.
  sf_close(f);
  return path;
}

TEST(DesignCommand, FindsTheHumAndMeasuresTheDesign) {
  TempDir dir;
  const std::string wav = write_hum_wav(dir);
  // Four keys here are targets and give the four items checked below. The sensitivity is a
  // setting, not a target, and gets no item.
  const std::string spec = dir.write(
      "spec.json",
      R"({"sensitivity": "sensitive", "min_tonal_suppression_db": 3, "max_passband_ripple_db": 0.1,
          "min_stopband_att_db": 40, "max_notch_count": 3})");
  const CliRun r = run_cli("design " + wav + " --user-spec " + spec + " --header-dir " + dir.file("hdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Value d = core::parse_json(r.out);
  // Vectors compare element by element, so this fixes the order of the keys as well as their
  // presence.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"pipeline", "design_notes", "metrics", "spec_evaluation"}));

  // One notch at the hum, then the FIR low-pass.
  ASSERT_EQ(d["pipeline"].size(), 2u);
  const Value& notch = d["pipeline"][0];
  EXPECT_EQ(notch["type"], "iir_notch");
  const double centre = notch["center"].get<double>();
  // The tolerance is the bin spacing of an 8192-point transform at 48 kHz, about 5.86 Hz, so a
  // centre between roughly 44.14 and 55.86 Hz passes.
  EXPECT_LT(std::fabs(centre - 50.0), 48000.0 / 8192.0) << centre;
  EXPECT_EQ(d["pipeline"][1]["type"], "fir_lpf");
  // Exact equality is intended: the notes must repeat the very number stored in the pipeline, not
  // a rounded one.
  EXPECT_EQ(d["design_notes"]["notch_frequencies"], Value::array({centre}));
  EXPECT_EQ(d["design_notes"]["user_spec"]["sensitivity"], "sensitive");

  // The measurement is complete and finite where it can be.
  const Value& m = d["metrics"];
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"tonal_suppression_db", "tonal_freq_hz", "snr_before_db",
                                                  "snr_after_db", "snr_improvement_db", "snr_notch_excluded_hz",
                                                  "fir_passband_ripple_db", "fir_stopband_att_db", "internal",
                                                  "notch_depth_db"}));
  EXPECT_EQ(m["tonal_freq_hz"].get<double>(), centre);
  EXPECT_TRUE(std::isfinite(m["tonal_suppression_db"].get<double>()));
  // The depth is the same measurement with its sign turned: a suppression of 12 dB appears as a
  // depth of -12 dB.
  EXPECT_EQ(m["notch_depth_db"].get<double>(), -m["tonal_suppression_db"].get<double>());
  EXPECT_EQ(m["snr_notch_excluded_hz"], Value::array({centre}));
  for (const char* k : {"fir_passband_ripple_db", "fir_stopband_att_db"})
    EXPECT_TRUE(std::isfinite(m[k].get<double>())) << k;
  // NaN marks an SNR that was withheld. The three SNR values must be withheld together, and
  // exactly when the peak prominence reaches 20. Both outcomes are accepted, so the test does not
  // depend on which side this signal falls.
  const bool withheld = std::isnan(m["snr_before_db"].get<double>());
  EXPECT_EQ(std::isnan(m["snr_after_db"].get<double>()), withheld);
  EXPECT_EQ(std::isnan(m["snr_improvement_db"].get<double>()), withheld);
  EXPECT_EQ(withheld, m["internal"]["tonal_peak_prominence"].get<double>() >= 20.0);
  for (auto it = m["internal"].begin(); it != m["internal"].end(); ++it) {
    // The coverage is the one internal value expected to be null, and it must be singled out
    // before the numeric conversion below.
    if (it.key() == "tonal_peak_coverage") {
      EXPECT_TRUE(it.value().is_null());
    } else {
      EXPECT_TRUE(std::isfinite(it.value().get<double>())) << it.key();
    }
  }

  // Every set target has its item, each judged on a finite measurement.
  const Value& e = d["spec_evaluation"];
  ASSERT_EQ(e["items"].size(), 4u);
  // The items follow this fixed order, which the index-based checks below depend on.
  const char* names[] = {"Tonal Suppression", "FIR Passband Ripple", "FIR Stopband Attenuation", "IIR Notch Count"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e["items"][i]["name"], names[i]);
    EXPECT_TRUE(e["items"][i]["pass"].is_boolean()) << names[i];
  }
  // The expected verdict is worked out from the measurement with a slack of 0.001 dB: 2.9995
  // passes against the target of 3, while 2.998 fails.
  EXPECT_EQ(e["items"][0]["pass"], e["items"][0]["measured"].get<double>() >= 3.0 - 0.001);
  EXPECT_EQ(e["items"][1]["pass"], true);  // the 101-tap low-pass ripples about 0.03 dB
  EXPECT_EQ(e["items"][2]["pass"], true);  // and attenuates about 60 dB
  EXPECT_EQ(e["items"][3]["measured"], 1);
  // Ripple and attenuation pass and one notch is within the limit of three, so the tonal
  // suppression alone decides the summary.
  EXPECT_EQ(e["summary"], e["items"][0]["pass"] == true ? "pass" : "fail");

  // The header of the printed design.
  EXPECT_TRUE(std::filesystem::exists(dir.file("hdr/filter_coeffs.h")));
}

TEST(DesignCommand, BundledExampleGetsItsHumNotch) {
  TempDir dir;
  const std::string wav = std::string(TONEWELL_SOURCE_DIR) + "/examples/hum_whine_48k.wav";
  // This spec adds an SNR requirement, so there are five targets. It allows a single notch, which
  // has to go to the hum.
  const std::string spec = dir.write(
      "spec.json", R"({"min_tonal_suppression_db": 6, "snr_requirement_db": 0.5, "max_passband_ripple_db": 0.1,
                       "min_stopband_att_db": 40, "max_notch_count": 1})");
  const CliRun r = run_cli("design " + wav + " --user-spec " + spec);
  ASSERT_EQ(r.status, 0) << r.err;
  const Value d = core::parse_json(r.out);
  const Value& notches = d["design_notes"]["notch_frequencies"];
  ASSERT_EQ(notches.size(), 1u);
  const double centre = notches[0].get<double>();
  EXPECT_LT(std::fabs(centre - 50.0), 48000.0 / 8192.0) << centre;
  const Value& m = d["metrics"];
  EXPECT_EQ(m["tonal_freq_hz"].get<double>(), centre);
  // Only a real reduction is asked for, not the 6 dB of the spec. Missing that target would make
  // an item fail, not the command.
  EXPECT_GT(m["tonal_suppression_db"].get<double>(), 0.0);
  for (const char* k : {"fir_passband_ripple_db", "fir_stopband_att_db", "notch_depth_db"})
    EXPECT_TRUE(std::isfinite(m[k].get<double>())) << k;
  const bool withheld = std::isnan(m["snr_after_db"].get<double>());
  EXPECT_EQ(withheld, m["internal"]["tonal_peak_prominence"].get<double>() >= 20.0);
  const Value& items = d["spec_evaluation"]["items"];
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Item 1 is the SNR requirement. When the SNR is withheld there is no number to judge, so its
    // verdict is null instead of true or false.
    if (i == 1 && withheld) {
      EXPECT_TRUE(items[i]["pass"].is_null());
    } else {
      EXPECT_TRUE(items[i]["pass"].is_boolean()) << items[i]["name"];
    }
  }
  EXPECT_EQ(items[4]["measured"], 1);
  // One notch against a limit of one passes, so the limit itself is allowed.
  EXPECT_EQ(items[4]["pass"], true);
}

TEST(DesignCommand, DefaultsAndFailures) {
  TempDir dir;
  const std::string wav = write_hum_wav(dir);
  const CliRun plain = run_cli("design " + wav + " --detection-mode sensitive");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Value d = core::parse_json(plain.out);
  EXPECT_EQ(d["design_notes"]["user_spec"], Value::object());
  // Without a spec there is nothing to judge: the summary is "no_spec", not "pass", and the item
  // list is present but empty.
  EXPECT_EQ(d["spec_evaluation"], core::parse_json(R"({"summary": "no_spec", "items": []})"));

  struct Case {
    std::string args;
    std::string prefix;
  };
  // Each row fixes only the error kind at the start of the message. A spec that is valid JSON but
  // not an object is a TypeError, while a bad value or broken JSON is a ValueError.
  const Case cases[] = {
      {"design " + dir.file("missing.wav"), "FileNotFoundError: "},
      {"design " + wav + " --user-spec " + dir.write("list.json", "[1, 2]"), "TypeError: "},
      {"design " + wav + " --user-spec " + dir.write("bad.json", R"({"main_tone_hz": "abc"})"), "ValueError: "},
      {"design " + wav + " --user-spec " + dir.write("broken.json", "{"), "ValueError: "},
      {"design " + write_hum_wav(dir, 300), "ValueError: "},
  };
  for (const auto& c : cases) {
    const CliRun r = run_cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Leaving out the input file is a usage error with status 2, distinct from the status 1 of the
  // runs above.
  EXPECT_EQ(run_cli("design").status, 2);
}

}  // namespace
}  // namespace tonewell
