// The `tonewell` program as a whole: usage without a subcommand, failed
// writes to standard output, output folders, the --fs option and the one
// channel check shared by analyze and design.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "tonewell/core/json.h"
#include "utils/io_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tonewell::Value;
using tonewell::testing::CliRun;
using tonewell::testing::run_cli;
using namespace tonewell::testing::io_fixtures;

// One folder for the files these tests make, removed at exit.
const tonewell::testing::TempDir& files() {
  static const tonewell::testing::TempDir dir("cli");
  return dir;
}

// A value-only CSV of a 60 Hz tone sampled at 1000 Hz (no time column, so
// without --fs it is read at 48000 Hz).
std::string hum_csv() {
  // The static initialiser writes the file on the first call; later calls return the same path, so
  // tests can run alone or in any order.
  static const std::string path = [] {
    std::string text = "value\n";
    for (int i = 0; i < 4000; ++i) {
      text += std::to_string(0.5 * std::sin(2.0 * M_PI * 60.0 * i / 1000.0) + 0.01 * std::sin(7.3 * i)) + "\n";
    }
    return files().write("hum_1k.csv", text);
  }();
  return path;
}

// Runs `tonewell <args>` with standard output sent to `out_target`.
CliRun run_with_stdout(const std::string& args, const std::string& out_target) {
  const std::string err = files().file("stderr.txt");
  // The command goes through the shell without quoting, so args and paths must not contain spaces
  // or shell characters. Standard error goes to one shared file that each run overwrites, which is
  // why it is read back before returning.
  const std::string cmd = std::string(TONEWELL_CLI_PATH) + " " + args + " >" + out_target + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  // A program ended by a signal has no exit status and is reported as -1. The output field stays
  // empty because the text went to out_target.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, "", tonewell::testing::read_file(err)};
}

// Returns the frequency of the peak with the highest amp_db, or -1 when there are no peaks. A peak
// without a numeric level ranks lowest, but the best < 0 test still accepts it when it comes
// first. On equal levels the earlier peak wins.
double loudest_tonal_freq(const Value& analysis) {
  double best = -1.0, best_prom = -1e300;
  for (const auto& p : analysis["tonal_peaks"]) {
    const double prom = p.contains("amp_db") && p["amp_db"].is_number() ? p["amp_db"].get<double>() : -1e300;
    if (best < 0 || prom > best_prom) {
      best = p["freq"].get<double>();
      best_prom = prom;
    }
  }
  return best;
}

// --version is valid only by itself: followed by a stray word or even a proper subcommand, it
// counts as bad usage with status 2, and nothing reaches standard output.
TEST(Cli, WithoutASubcommandOrWithVersionAndMoreIsBadUsage) {
  for (const std::string& args : {std::string(), std::string("--version extra"), "--version load " + hum_csv()}) {
    const CliRun r = run_cli(args);
    EXPECT_EQ(r.status, 2) << "'" << args << "'";
    EXPECT_TRUE(r.out.empty()) << "'" << args << "': " << r.out;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << "'" << args << "': " << r.err;
    EXPECT_NE(r.err.find("Subcommands:"), std::string::npos) << "'" << args << "': " << r.err;
  }
  const CliRun v = run_cli("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("tonewell ", 0), 0u) << v.out;
  EXPECT_TRUE(v.err.empty()) << v.err;
}

TEST(Cli, FailedWritesToStandardOutputFail) {
  // Writes to /dev/full fail with "no space left", which gives a failing output without filling a
  // disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  const std::string csv = hum_csv();
  // Includes short outputs such as the version line, which may sit in a buffer until it is
  // flushed; an error that appears only at that point must still change the exit status.
  for (const std::string& args : {"load " + csv, "load --samples " + csv, "analyze --fs 1000 " + csv,
                                 "design --fs 1000 " + csv, std::string("--version")}) {
    const CliRun r = run_with_stdout(args, "/dev/full");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "OSError: [Errno 28] No space left on device\n") << args;
  }
  // Written to a file instead, the same record goes out whole.
  const CliRun ok = run_with_stdout("design --fs 1000 " + csv, files().file("design.json"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(tonewell::core::parse_json(tonewell::testing::read_file(files().file("design.json"))).is_object());
}

// An unusable header folder has to be found before anything is printed, so a caller never receives
// a record from a run that then fails.
TEST(Cli, HeaderFolderIsPreparedBeforeTheRecordIsPrinted) {
  const std::string csv = hum_csv();
  const std::string blocker = files().write("not_a_folder", "x");
  // The file itself and a path below it both report error 20 here, whereas run_analysis_and_design
  // reports 17 when its output folder is an existing file.
  for (const std::string& dir : {blocker, blocker + "/sub"}) {
    const CliRun r = run_cli("design --fs 1000 " + csv + " --header-dir " + dir);
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_TRUE(r.out.empty()) << dir << ": the record was printed";
    EXPECT_EQ(r.err, "OSError: [Errno 20] Not a directory: '" + dir + "'\n") << dir;
  }
  // A folder that does not exist yet is made, parents included.
  const std::string fresh = files().file("made/here");
  const CliRun r = run_cli("design --fs 1000 " + csv + " --header-dir " + fresh);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(fresh + "/filter_coeffs.h"));
  EXPECT_TRUE(tonewell::core::parse_json(r.out).is_object());
}

// The same samples are read at two rates, so the frequency found shows which rate the loader used.
TEST(Cli, FsOptionIsTheLoadersRateForAnalyzeAndDesign) {
  const std::string csv = hum_csv();
  const CliRun with = run_cli("analyze --fs 1000 " + csv);
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_NEAR(loudest_tonal_freq(tonewell::core::parse_json(with.out)), 60.0, 1.0);
  // Without it, the value-only file is read at 48000 Hz: the tone lands 48 times higher.
  const CliRun without = run_cli("analyze " + csv);
  ASSERT_EQ(without.status, 0) << without.err;
  // 60 Hz * 48000 / 1000 = 2880 Hz, and the 1 Hz tolerance above grows by the same factor of 48.
  EXPECT_NEAR(loudest_tonal_freq(tonewell::core::parse_json(without.out)), 2880.0, 48.0);

  const CliRun design = run_cli("design --fs 1000 " + csv);
  ASSERT_EQ(design.status, 0) << design.err;
  const Value rec = tonewell::core::parse_json(design.out);
  EXPECT_EQ(rec["design_notes"]["sampling_rate_hz"], 1000.0);
  EXPECT_NEAR(rec["metrics"]["tonal_freq_hz"].get<double>(), 60.0, 1.0);

  // --fs takes the path as its value, which is not a number and leaves no input file. That is bad
  // usage (2), not a failed run (1).
  EXPECT_EQ(run_cli("analyze --fs " + csv).status, 2);
  EXPECT_EQ(run_cli("design --fs fast " + csv).status, 2);
}

// Three commands must refuse the same input with the same message, and print no record.
TEST(Cli, OneChannelCheckNamesTheShapeForEveryCommandThatAnalyses) {
  // The same 4000 values fit the three shapes: 4000 * 1, 2000 * 2 and 1000 * 2 * 2. Even the
  // single column is refused, so the check concerns the array's dimensions and not just its
  // channel count; the note about channels appears only for the stereo case.
  std::vector<float> values(4000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::sin(0.1 * i));
  const struct {
    const char* name;
    std::string shape;
    const char* message;
  } cases[] = {
      {"column", "(4000, 1)", "got an array of shape (4000, 1)"},
      {"stereo", "(2000, 2)", "got an array of shape (2000, 2) (2 channels)"},
      {"cube", "(1000, 2, 2)", "got an array of shape (1000, 2, 2)"},
  };
  for (const auto& c : cases) {
    const std::string path =
        files().write(std::string(c.name) + ".npz", zip_bytes({{"waveform.npy", npy("<f4", c.shape, raw(values))}}));
    for (const std::string& args : {"analyze " + path, "design " + path,
                                    "auto-design " + path + " " + files().file("auto_out")}) {
      const CliRun r = run_cli(args);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_TRUE(r.out.empty()) << args;
      EXPECT_EQ(r.err, std::string("ValueError: analyze_noise needs one channel of samples; ") + c.message + "\n")
          << args;
    }
  }
}

}  // namespace
