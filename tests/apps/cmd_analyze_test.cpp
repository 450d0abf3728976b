// The `tonewell analyze` command, run as a program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/json.h"
#include "tonewell/utils/io.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using tonewell::Value;

using tonewell::testing::CliRun;
using tonewell::testing::read_file;

// One folder for the files these tests make, removed at exit.
fs::path temp_dir() {
  // Created on the first call and shared by the tests, so file names within it must differ between
  // tests.
  static const tonewell::testing::TempDir dir("analyze");
  return dir.path();
}

CliRun run(const std::string& args) { return tonewell::testing::run_cli(args); }

using tonewell::testing::write_pcm16_wav;

// The peak of 8000 fits 16 bits with room to spare, so the narrowing cast loses nothing and a
// sample can be negated without overflow.
std::vector<std::int16_t> tone(std::size_t n, double f, double fs_hz) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * f * i / fs_hz)));
  return s;
}

const std::string kExample = std::string(TONEWELL_SOURCE_DIR) + "/examples/hum_whine_48k.wav";

// The expected text comes from calling the library in this process on the same file, so the
// program must add nothing of its own beyond a final newline.
TEST(AnalyzeCommand, PrintsAndWritesTheRecord) {
  namespace infer = tonewell::ai_noise_analyzer::infer;
  const auto sig = tonewell::utils::io::load_signal(kExample);
  const Value want = infer::analyze_noise(sig.samples, sig.fs);
  const std::string text = tonewell::core::to_json_text(want);

  // Without the subcommand name the path is not accepted; the non-zero status is checked further
  // down.
  const CliRun printed = run(kExample);
  // The subcommand name comes first.
  const CliRun r = run("analyze " + kExample);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text + "\n");
  EXPECT_NE(printed.status, 0);

  const fs::path out = temp_dir() / "noise_analysis.json";
  const CliRun w = run("analyze " + kExample + " -o " + out.string());
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(w.out.empty());
  // The file holds the bare text, while standard output ends it with a newline.
  EXPECT_EQ(read_file(out), text);

  const CliRun s = run("analyze " + kExample + " --detection-mode sensitive");
  ASSERT_EQ(s.status, 0) << s.err;
  const Value rec = tonewell::core::parse_json(s.out);
  // A value from the analysis itself, showing that the option reached the analyser and was not
  // merely echoed like the mode name below.
  EXPECT_EQ(rec["diagnostics"]["stft_params"]["nperseg"], 4096);
  EXPECT_EQ(rec["recommendations"]["detection_mode_used"], "sensitive");
}

// Runs the command on a WAV, an NPZ and a CSV file. Besides matching the library's text, each
// result must contain a tonal peak, so an empty analysis on both sides cannot pass.
TEST(AnalyzeCommand, EveryBundledExampleFormat) {
  namespace infer = tonewell::ai_noise_analyzer::infer;
  for (const char* name : {"hum_whine_48k.wav", "pink_60hz_44k1.npz", "hum_8k.csv"}) {
    const std::string path = std::string(TONEWELL_SOURCE_DIR) + "/examples/" + name;
    const auto sig = tonewell::utils::io::load_signal(path);
    const CliRun r = run("analyze " + path);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, tonewell::core::to_json_text(infer::analyze_noise(sig.samples, sig.fs)) + "\n") << name;
    const Value rec = tonewell::core::parse_json(r.out);
    EXPECT_FALSE(rec["tonal_peaks"].empty()) << name;
  }
}

// 511 samples are one short of the 512 that run_analysis_and_design accepts. For analyze alone
// this is no error: the status is 0 and the record is null, whereas designing from it fails.
TEST(AnalyzeCommand, ShortSignalsPrintNull) {
  const fs::path p = temp_dir() / "short.wav";
  write_pcm16_wav(p, 8000, 1, tone(511, 440.0, 8000.0));
  const CliRun r = run("analyze " + p.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

// Separates the two kinds of failure: status 1 with a named error when the input cannot be used,
// and status 2 when the command line itself is wrong.
TEST(AnalyzeCommand, FailuresAndBadUsage) {
  const CliRun missing = run("analyze /nonexistent/signal.wav");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("FileNotFoundError: File not found: /nonexistent/signal.wav", 0), 0u) << missing.err;
  EXPECT_TRUE(missing.out.empty());

  const fs::path stereo = temp_dir() / "stereo.wav";
  // Left and right samples alternate, the right being the left negated. The file holds 4000
  // samples per channel, so it is refused for its channels and not for its length.
  std::vector<std::int16_t> lr;
  for (std::int16_t v : tone(4000, 440.0, 8000.0)) {
    lr.push_back(v);
    lr.push_back(static_cast<std::int16_t>(-v));
  }
  write_pcm16_wav(stereo, 8000, 2, lr);
  const CliRun st = run("analyze " + stereo.string());
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(st.err.rfind("ValueError: ", 0), 0u) << st.err;
  EXPECT_NE(st.err.find("2 channels"), std::string::npos) << st.err;

  EXPECT_EQ(run("analyze").status, 2);
  EXPECT_EQ(run("analyze " + kExample + " --no-such-option").status, 2);
}

}  // namespace
