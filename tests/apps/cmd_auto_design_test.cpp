// The `tonewell auto-design` command, run as a program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/png.h"
#include "tonewell/core/json.h"

namespace {

namespace fs = std::filesystem;
using tonewell::Value;
using tonewell::testing::CliRun;
using tonewell::testing::read_file;
using tonewell::testing::TempDir;

// All arguments travel in one string, so each case starts with the command name and joins its
// paths and flags with blanks. The result carries the exit status and both output streams.
CliRun run(const std::string& args) { return tonewell::testing::run_cli(args); }

std::string example(const char* name) { return (fs::path(TONEWELL_SOURCE_DIR) / "examples" / name).string(); }

// A 16-bit PCM WAV file of a 50 Hz tone over `channels` channels.
void write_wav(const fs::path& path, int fs_hz, int channels, std::size_t frames) {
  // `frames` counts samples per channel, so the interleaved buffer is larger by the channel count:
  // 4096 stereo frames need 8192 values.
  std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
  // The integer division `i / channels` turns a buffer index into a frame index, so both channels
  // of a frame get the same value. In a stereo file, indexes 6 and 7 both give frame 3.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 50.0 * double(i / channels) / fs_hz)));
  tonewell::testing::write_pcm16_wav(path, fs_hz, channels, s);
}

TEST(AutoDesignCommand, EvaluatesTheBundledExample) {
  TempDir dir("autodesign");
  const fs::path out = dir.path() / "out";
  const CliRun ok = run("auto-design " + example("hum_whine_48k.wav") + " " + out.string());
  // Stop here on a failed run, because the checks below need a record to parse and files to open.
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  const Value record = tonewell::core::parse_json(ok.out);  // standard output holds only the record
  for (const char* key : {"pipeline", "design_notes", "metrics_summary", "guard", "design_diagnosis"})
    EXPECT_TRUE(record.contains(key)) << key;
  // No detection mode is passed on the command line, so this pins the one used by default.
  EXPECT_EQ(tonewell::core::read_json_file(out / "noise_analysis.json").at("recommendations").at("detection_mode_used"),
            "high_precision");
  const auto size = tonewell::testing::png_size(out / "design_report.png");
  // The size is an optional, so it must be known to exist before it is dereferenced below.
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 1000);
  EXPECT_EQ(size->height, 600);
}

TEST(AutoDesignCommand, StoredAnalysisAndRate) {
  TempDir dir("autodesign");
  // The stored analysis has an empty spectrum and no peaks, which leaves its type "am" to show up
  // as the route expected below.
  const std::string analysis =
      dir.write("mine.json", R"({"psd": {"f": [], "psd": [], "meta": {"type": "am"}}, "tonal_peaks": []})");
  const std::string spec = dir.write("spec.json", R"({"max_notch_count": 0})");
  const CliRun r = run("auto-design " + example("hum_8k.csv") + " " + dir.file("out") + " --analysis " + analysis +
                       " --user-spec " + spec + " --fs 4000");
  ASSERT_EQ(r.status, 0) << r.err;
  const Value record = tonewell::core::parse_json(r.out);
  EXPECT_EQ(record.at("routing_reason"), "am_smoothing_pipeline");
  EXPECT_EQ(record.at("design_notes").at("sampling_rate_hz"), 4000.0);
  // Comparing parsed values rather than text keeps the check independent of spacing.
  EXPECT_EQ(record.at("design_notes").at("user_spec"), tonewell::core::parse_json(R"({"max_notch_count": 0})"));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "noise_analysis.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "design_report.png"));
}

TEST(AutoDesignCommand, UsageAndFailures) {
  TempDir dir("autodesign");
  write_wav(dir.path() / "stereo.wav", 8000, 2, 4096);
  // 300 frames at 8 kHz last only 37.5 ms.
  write_wav(dir.path() / "short.wav", 8000, 1, 300);
  // This path exists but is a folder, unlike typo.json, which is never created.
  fs::create_directory(dir.path() / "folder.json");
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* err;  // start of standard error, for status 1
  };
  // Status 2 stands for bad usage and status 1 for a failure during the work. Each case that names
  // an output folder has its own, so the last loop can tell which run created one.
  const Case cases[] = {
      {"mistyped analysis", example("hum_8k.csv") + " " + dir.file("o1") + " --analysis " + dir.file("typo.json"), 2, ""},
      {"analysis a folder", example("hum_8k.csv") + " " + dir.file("o2") + " --analysis " + dir.file("folder.json"), 2,
       ""},
      {"no output folder", example("hum_8k.csv"), 2, ""},
      {"two channels", dir.file("stereo.wav") + " " + dir.file("o3"), 1, "ValueError: analyze_noise needs one channel"},
      {"too short to analyse", dir.file("short.wav") + " " + dir.file("o4"), 1, "ValueError: no noise analysis"},
      {"missing input", dir.file("none.wav") + " " + dir.file("o5"), 1, "FileNotFoundError: "},
  };
  for (const auto& c : cases) {
    const CliRun r = run("auto-design " + c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.status == 1) {
      // rfind with position 0 can only match at the very start, so a result of 0 means "begins
      // with". The rest of the message is left open.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    }
  }
  for (const char* o : {"o1", "o2", "o3", "o4", "o5"}) EXPECT_FALSE(fs::exists(dir.path() / o)) << o;
}

}  // namespace
