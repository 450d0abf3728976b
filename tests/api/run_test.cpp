// run_analysis_and_design end to end on small generated signal files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/driver_fixtures.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/api/cli.h"
#include "tonewell/core/json.h"
#include "tonewell/utils/io.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace cli = tonewell::api::cli;
using namespace tonewell::testing::drivers;
using tonewell::Value;
using tonewell::testing::read_file;
using tonewell::testing::TempDir;

// Compared with keys_of as whole vectors, so a missing key, an extra key or a changed order fails
// the test.
const std::vector<std::string> kSuccessKeys{"success",        "input_file",    "output_dir",    "output_files",
                                            "analysis_time",  "detection_mode", "sampling_rate", "signal_length"};
const std::vector<std::string> kFailureKeys{"success", "error", "details", "detection_mode"};

// Looks for an exact name in the record's output_files list; being on disk is a separate matter
// that the tests check with fs::exists.
bool listed(const Value& r, const std::string& name) {
  const auto& files = r["output_files"];
  return std::find(files.begin(), files.end(), Value(name)) != files.end();
}

// Without a newline, rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
// Text ending in a newline gives "", so the checks on details also require that it has no final
// newline.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

// Calls the driver with the defaults most tests want. Whatever is written to plot_errors is
// dropped when this returns, so no test here can check it.
Value run(const fs::path& in, const fs::path& out, bool pdf = true, bool header = true,
          const std::string& mode = "high_precision", const Value& spec = Value()) {
  std::ostringstream plot_errors;
  return cli::run_analysis_and_design(in, out, pdf, header, mode, spec, plot_errors);
}

// Runs one file of each format with its own rate and length, so a rate that was assumed instead of
// read from the file would show up in the record.
TEST(RunAnalysisAndDesign, WritesEveryOutputAndTheSuccessRecord) {
  const TempDir dir("run");
  struct Case {
    const char* name;
    fs::path input;
    double rate;
  };
  const Case cases[] = {
      {"wav", write_wav(dir.path() / "in" / "tone.wav", 512), 8000.0},
      {"csv", write_csv(dir.path() / "in" / "tone.csv", 2048, 4000.0), 4000.0},
      {"npz", write_npz(dir.path() / "in" / "tone.npz", 1024, 16000.0), 16000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passed on exactly as given, not normalised.
    const std::string out = (dir.path() / "a" / ".." / c.name).string() + "/";
    const Value r = run(c.input, out);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
    EXPECT_EQ(keys_of(r), kSuccessKeys);
    // The record keeps the file name alone, although the driver was given a full path.
    EXPECT_EQ(r["input_file"], c.input.filename().string());
    EXPECT_EQ(r["output_dir"], out);
    EXPECT_TRUE(std::regex_match(r["analysis_time"].get<std::string>(), std::regex(R"(\d+\.\d\d seconds)")))
        << r["analysis_time"];
    EXPECT_EQ(r["detection_mode"], "high_precision");
    // The type is checked apart from the value, because get<double>() would also accept a rate
    // stored as an integer.
    ASSERT_TRUE(r["sampling_rate"].is_number_float());
    EXPECT_EQ(r["sampling_rate"].get<double>(), c.rate);
    ASSERT_TRUE(r["signal_length"].is_number_integer());
    for (const char* f : {"noise_analysis.json", "design_result.json", "report.pdf", "filter_coeffs.h"}) {
      EXPECT_TRUE(listed(r, f)) << f;
      EXPECT_TRUE(fs::exists(fs::path(out) / f)) << f;
    }

    // The stored analysis is the record of the loaded samples, byte for byte.
    const auto sig = tonewell::utils::io::load_signal(c.input.string());
    EXPECT_EQ(r["signal_length"], static_cast<std::int64_t>(sig.samples.n_samples()));
    // Analysed again in this process from the same file. The text comparison below therefore also
    // requires the analysis to be deterministic and the stored file to have no trailing newline.
    const Value analysis = tonewell::ai_noise_analyzer::infer::analyze_noise(sig.samples, sig.fs);
    EXPECT_EQ(read_file(fs::path(out) / "noise_analysis.json"), tonewell::core::to_json_text(analysis));
    const Value design = tonewell::core::read_json_file(fs::path(out) / "design_result.json");
    EXPECT_EQ(keys_of(design), (std::vector<std::string>{"pipeline", "design_notes", "metrics", "spec_evaluation"}));
  }
}

// Covers the four combinations of the two flags and checks that a switched-off output is absent
// from the folder, while the two JSON files are listed regardless.
TEST(RunAnalysisAndDesign, FlagsChooseTheReportAndTheHeader) {
  const TempDir dir("flags");
  const fs::path in = write_wav(dir.path() / "x.wav", 600);
  struct Case {
    bool pdf, header;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    // std::to_string turns a bool into 1 or 0, so Case{true, false} is traced as "10" and writes
    // to the folder out10. Separate folders keep one case's files from being seen by the next.
    SCOPED_TRACE(std::to_string(c.pdf) + std::to_string(c.header));
    const fs::path out = dir.path() / ("out" + std::to_string(c.pdf) + std::to_string(c.header));
    const Value r = run(in, out, c.pdf, c.header);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
    EXPECT_EQ(fs::exists(out / "report.pdf"), c.pdf);
    EXPECT_EQ(fs::exists(out / "filter_coeffs.h"), c.header);
    EXPECT_EQ(listed(r, "report.pdf"), c.pdf);
    EXPECT_TRUE(listed(r, "noise_analysis.json") && listed(r, "design_result.json"));
  }
}

// Pins the length limit from both sides: 511 samples fail and 512 succeed. The analysis of the
// short signal is stored as null before the design step raises its error, so that one file exists
// while the later outputs do not.
TEST(RunAnalysisAndDesign, ShortSignalStoresNullAndFails) {
  const TempDir dir("short");
  const fs::path in511 = write_wav(dir.path() / "s511.wav", 511);
  const fs::path out = dir.path() / "out511";
  const Value r = run(in511, out, true, true, "sensitive");
  EXPECT_EQ(keys_of(r), kFailureKeys);
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["detection_mode"], "sensitive");
  EXPECT_EQ(read_file(out / "noise_analysis.json"), "null");
  for (const char* f : {"design_result.json", "report.pdf", "filter_coeffs.h"}) EXPECT_FALSE(fs::exists(out / f)) << f;
  const std::string details = r["details"].get<std::string>();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(details.rfind("Traceback (most recent call last):\n", 0), 0u) << details;
  EXPECT_NE(details.find("auto_design_from_analysis"), std::string::npos) << details;
  // The closing line of details repeats the error field behind the exception's kind, so the two
  // fields cannot drift apart.
  EXPECT_EQ(last_line(details), "ValueError: " + r["error"].get<std::string>());

  const Value ok = run(write_wav(dir.path() / "s512.wav", 512), dir.path() / "out512");
  EXPECT_TRUE(ok["success"].get<bool>()) << ok.dump(2);
  EXPECT_EQ(ok["signal_length"], 512);
}

// Each case fails at a different point, yet has to come back as a record with the same four keys
// and not as an exception.
TEST(RunAnalysisAndDesign, FailuresBecomeTheFailureRecord) {
  const TempDir dir("fail");
  const std::string missing = (dir.path() / "nowhere" / "gone.wav").string();
  // A regular file that later serves as the parent of an output folder, so creating that folder
  // has to fail.
  write_bytes(dir.path() / "plain", "x");
  // A folder whose name ends in .wav gets past the extension check, so the failure comes from
  // reading it.
  fs::create_directories(dir.path() / "o1.wav");
  ::mkfifo((dir.path() / "p.wav").c_str(), 0600);
  struct Case {
    const char* name;
    fs::path input;
    fs::path out;
    // The exception name expected at the start of the last line of details.
    std::string kind;
    std::string error;  // "" : not checked
  };
  // The named pipe has no writer, and a plain blocking open for reading would wait forever. The
  // expected message shows that the input is refused for its file type.
  const Case cases[] = {
      {"missing wav", missing, dir.path() / "o1", "FileNotFoundError", "File not found: " + missing},
      {"upper-case extension", write_wav(dir.path() / "X.WAV", 600), dir.path() / "o2", "ValueError",
       "不支持的格式！只支持 .wav, .csv, .npz"},
      {"output folder is a file", write_wav(dir.path() / "y.wav", 600), dir.path() / "plain" / "sub", "OSError", ""},
      {"stereo", write_wav(dir.path() / "st.wav", 600, 8000, 2), dir.path() / "o4", "ValueError", ""},
      {"folder as input", dir.path() / "o1.wav", dir.path() / "o5", "OSError",
       "[Errno 21] Is a directory: '" + (dir.path() / "o1.wav").string() + "'"},
      {"named pipe as input", dir.path() / "p.wav", dir.path() / "o6", "OSError",
       "not a regular file: " + (dir.path() / "p.wav").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mode name the analyser does not know is echoed in failure records too.
    const Value r = run(c.input, c.out, true, true, "turbo");
    ASSERT_EQ(keys_of(r), kFailureKeys) << r.dump(2);
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(r["detection_mode"], "turbo");
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    const std::string details = r["details"].get<std::string>();
    // An empty expected error skips the comparison of the text above, but the kind is still
    // checked here, and the last line must agree with the record's own error.
    EXPECT_EQ(last_line(details), c.kind + ": " + r["error"].get<std::string>()) << details;
    EXPECT_NE(details.find("\n  in run_analysis_and_design\n"), std::string::npos) << details;
  }
  // The output folder was created before the loader failed.
  EXPECT_TRUE(fs::is_directory(dir.path() / "o1"));
  // The stereo input was refused before an analysis could be stored, unlike the short signal,
  // which leaves "null" behind.
  EXPECT_FALSE(fs::exists(dir.path() / "o4" / "noise_analysis.json"));
}

// The input is good here and both optional outputs are off, so the output path is the one thing
// that can fail. Messages are compared whole, including the error number and the path exactly as
// given.
TEST(RunAnalysisAndDesign, OutputFolderThatCannotBeMade) {
  const TempDir dir("outpath");
  const fs::path in = write_wav(dir.path() / "t.wav", 600);
  write_bytes(dir.path() / "plain", "x");
  // The link's target does not exist. A check that follows links would call the path absent, while
  // making a folder there fails because the link itself occupies the name; hence error 17 and not
  // 2.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  struct Case {
    const char* name;
    std::string out;
    std::string kind;
    std::string error;
  };
  const std::string plain = (dir.path() / "plain").string();
  const std::string dangling = (dir.path() / "dangling").string();
  // The number depends on where the obstacle sits: 17 when the last component is taken, 20 when a
  // parent is a regular file, and 2 for the empty path.
  const Case cases[] = {
      {"an existing file", plain, "OSError", "[Errno 17] File exists: '" + plain + "'"},
      {"a dangling link", dangling, "OSError", "[Errno 17] File exists: '" + dangling + "'"},
      {"below a file", plain + "/sub", "OSError", "[Errno 20] Not a directory: '" + plain + "/sub'"},
      {"empty", "", "FileNotFoundError", "[Errno 2] No such file or directory: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value r = run(in, c.out, false, false);
    ASSERT_EQ(keys_of(r), kFailureKeys) << r.dump(2);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(last_line(r["details"].get<std::string>()), c.kind + ": " + c.error);
  }
  // The file standing in the way must keep its content; it may not be replaced by a folder.
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

TEST(RunAnalysisAndDesign, UnknownModeIsEchoedAndAnalysedWithTheDefault) {
  const TempDir dir("mode");
  const fs::path in = write_wav(dir.path() / "m.wav", 4096);
  const Value r = run(in, dir.path() / "o", false, false, "turbo");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["detection_mode"], "turbo");
  // The unknown name is kept in the stored analysis as well as in the returned record.
  const Value a = tonewell::core::read_json_file(dir.path() / "o" / "noise_analysis.json");
  EXPECT_EQ(a["recommendations"]["detection_mode_used"], "turbo");
}

// Entries left by earlier runs are listed along with the new ones, in the order the directory
// yields them. That order is unspecified, so the expected list comes from iterating the same
// folder, not from a sorted list of names.
TEST(RunAnalysisAndDesign, ReusedFolderListsStaleEntriesInListingOrder) {
  const TempDir dir("reuse");
  const fs::path out = dir.path() / "out";
  // The first write also creates the output folder, since write_bytes makes missing parents.
  for (const char* f : {"pz_plot.png", "X.PNG", "notes.c", "keep.txt", "old.json.bak", "a.h"}) write_bytes(out / f, "");
  // A directory with a listed extension counts as an entry: the filter sees names, not file types.
  fs::create_directories(out / "figures.png");
  const Value r = run(write_wav(dir.path() / "n.wav", 600), out, false, false);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  // Starts as an explicit array, so that an empty result would compare as [] and not as null.
  Value want = Value::array();
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    // This is the driver's own filter, so a wrong rule would pass the comparison below. The two
    // loops after it pin the rule by hand: case matters (X.PNG is out) and the last extension
    // decides (old.json.bak is out).
    if (cli::detail::is_listed_output(name)) want.push_back(name);
  }
  EXPECT_EQ(r["output_files"], want);
  for (const char* f : {"pz_plot.png", "notes.c", "figures.png", "a.h"}) EXPECT_TRUE(listed(r, f)) << f;
  for (const char* f : {"X.PNG", "keep.txt", "old.json.bak"}) EXPECT_FALSE(listed(r, f)) << f;
}

// Non-ASCII text and an unmeasurable figure must both survive the trip through the stored JSON:
// the text as escapes, the figure as a bare NaN token.
TEST(RunAnalysisAndDesign, StoredRecordsStayAscii) {
  const TempDir dir("ascii");
  // White noise: no tone, so the SNR figures cannot be measured.
  std::vector<int> v(4096);
  std::uint32_t s = 7;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    // The top 12 bits give 0 to 4095, so samples run from -2048 to 2047 around zero.
    x = static_cast<int>(s >> 20) - 2048;
  }
  const fs::path in = dir.path() / "noise.wav";
  write_bytes(in, tonewell::testing::io_fixtures::wav16(v));
  Value spec = Value::object();
  // UTF-8 bytes for U+00E9 and U+2615. The space after \xa9 also ends that hex escape, which would
  // otherwise take in further hex digits.
  spec["note"] = "caf\xc3\xa9 \xe2\x98\x95";
  spec["snr_requirement_db"] = 10;
  const Value r = run(in, dir.path() / "o", false, false, "high_precision", spec);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  const std::string text = read_file(dir.path() / "o" / "design_result.json");
  EXPECT_TRUE(is_ascii(text));
  EXPECT_NE(text.find("\"note\": \"caf\\u00e9 \\u2615\""), std::string::npos);
  EXPECT_NE(text.find("\"snr_before_db\": NaN"), std::string::npos);
  const Value d = tonewell::core::parse_json(text);
  // NaN compares unequal to itself, so this needs isnan and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(d["metrics"]["snr_before_db"].get<double>()));
  // Parsing turns the escapes back into the original bytes, so the specification matches the one
  // passed in.
  EXPECT_EQ(d["design_notes"]["user_spec"], spec);
  EXPECT_TRUE(is_ascii(read_file(dir.path() / "o" / "noise_analysis.json")));
}

// Checks the rounding of durations and the form of timestamps. The time zone is set to UTC before
// the timestamp checks so that the expected texts do not depend on the machine; the setting then
// stays for the rest of the process.
TEST(DriverTexts, TimeTextsAndTimestamps) {
  EXPECT_EQ(cli::detail::time_text(0.004), "0.00 seconds");
  EXPECT_EQ(cli::detail::time_text(3.2), "3.20 seconds");
  // 1.625 is exact in binary, so this is a true tie: half-up rounding would give 1.63, and
  // half-to-even gives 1.62. The next line, 0.375, is a tie whose even neighbour lies above,
  // giving 0.38; together they rule out always rounding up or down.
  EXPECT_EQ(cli::detail::time_text((1.00 + 2.25) / 2), "1.62 seconds");  // the exact half goes to even
  EXPECT_EQ(cli::detail::time_text(0.375), "0.38 seconds");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1704164645)};
  // Whole seconds carry no fraction. Otherwise six digits are written with leading zeros, so 7
  // microseconds becomes .000007.
  EXPECT_EQ(cli::detail::iso_timestamp(t), "2024-01-02T03:04:05");
  EXPECT_EQ(cli::detail::iso_timestamp(t + microseconds(7)), "2024-01-02T03:04:05.000007");
  EXPECT_EQ(cli::detail::iso_timestamp(t + microseconds(999999)), "2024-01-02T03:04:05.999999");
}

}  // namespace
