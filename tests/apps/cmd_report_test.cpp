// The `tonewell report` command, run as a program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using tonewell::testing::CliRun;
using tonewell::testing::read_file;
using tonewell::testing::TempDir;

// Texts joined by appending (one piece after another).
template <class... T>
std::string cat(const T&... parts) {
  // The fold over the comma operator below appends the parts strictly from left to right.
  std::string out;
  (out.append(parts), ...);
  return out;
}
// Single quotes make the shell pass blanks and special characters on unchanged. The text must not
// contain a single quote itself.
std::string sq(const std::string& s) { return cat(std::string("'"), s, std::string("'")); }

using tonewell::testing::write_pcm16_wav;

std::string text_of(const fs::path& pdf) {
  std::string out;
  // The "-" sends the extracted text to standard output, which is the pipe read here, and messages
  // from pdftotext are discarded. If the tool cannot run, the result is empty and the text
  // searches in the tests fail.
  FILE* p = ::popen(cat(std::string("pdftotext "), sq(pdf.string()), std::string(" - 2>/dev/null")).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are small inputs the command accepts: no peaks, no filter stages and no specification.
    analysis_ = dir_.write("noise_analysis.json", R"({"tonal_peaks": []})");
    design_ = dir_.write("design_result.json", R"({"pipeline": [], "spec_evaluation": {"summary": "no_spec", "items": []}})");
    // 16000 samples at 8000 Hz last exactly 2 seconds in one channel, the duration the report
    // calls sufficient. The same count over two channels lasts only 1 second.
    std::vector<std::int16_t> mono(16000), stereo(16000);
    // The sign changes at every sample, so the signal is neither silent nor constant.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[i] = static_cast<std::int16_t>(i % 2 ? 900 : -900);
    write_pcm16_wav(dir_.path() / "tone.wav", 8000, 1, mono);
    write_pcm16_wav(dir_.path() / "two.wav", 8000, 2, stereo);
  }
  // The three fixed paths are quoted here, but `extra` is appended as it is, so a caller must
  // quote the paths inside it.
  std::string args(const std::string& extra) const {
    return cat(std::string("report "), sq(analysis_), std::string(" "), sq(design_), std::string(" "), sq(out_.string()),
               std::string(" "), extra);
  }
  // This member must stay above `out_`, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempDir dir_{"report-cli"};
  std::string analysis_, design_;
  fs::path out_ = dir_.path() / "out" / "report.pdf";
};

TEST_F(ReportCommand, WritesTheReportAndPrintsItsPath) {
  // The fixture only names this folder. The command does not create it, as the "no folder" row in
  // the next test shows.
  fs::create_directories(out_.parent_path());
  const CliRun r = tonewell::testing::run_cli(args(cat(std::string("--signal "), sq(dir_.file("tone.wav")))));
  ASSERT_EQ(r.status, 0) << r.err;
  // The path is printed as a JSON string, which is why it is expected in double quotes.
  EXPECT_EQ(r.out, cat(std::string("\""), out_.string(), std::string("\"\n")));
  const std::string text = text_of(out_);
  EXPECT_NE(text.find("Source File: tone.wav"), std::string::npos);
  // No rate is passed on the command line, so this value has to come from the WAV file.
  EXPECT_NE(text.find("Sampling Rate: 8000.0 Hz"), std::string::npos);
  EXPECT_NE(text.find("Signal duration >= 2.000 s (sufficient)."), std::string::npos);

  // Without a signal the rate and name come from flags, and the health checks have nothing to work
  // on. The ampersand tests two layers: the quotes keep it from the shell, and the report must
  // show it as plain text. This run replaces the first report at the same path.
  const CliRun named = tonewell::testing::run_cli(args("--fs 48000 --source-name 'x&y.wav'"));
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string t2 = text_of(out_);
  EXPECT_NE(t2.find("Source File: x&y.wav"), std::string::npos);
  EXPECT_NE(t2.find("Sampling Rate: 48000.0 Hz"), std::string::npos);
  EXPECT_NE(t2.find("Health checks could not be evaluated"), std::string::npos);
}

TEST_F(ReportCommand, FailuresAndBadUsage) {
  fs::create_directories(out_.parent_path());
  struct Row {
    const char* name;
    std::string args;
    int status;
    std::string err;
  } rows[] = {
      {"missing arguments", cat(std::string("report "), sq(analysis_)), 2, ""},
      {"missing analysis",
       cat(std::string("report "), sq(dir_.file("absent.json")), std::string(" "), sq(design_), std::string(" "),
           sq(out_.string())),
       1, "FileNotFoundError: "},
      {"two channels", args(cat(std::string("--signal "), sq(dir_.file("two.wav")))), 1,
       "ValueError: the report needs one channel of samples; got a two-dimensional array with 2 channels"},
      {"no folder",
       cat(std::string("report "), sq(analysis_), std::string(" "), sq(design_), std::string(" "),
           sq(dir_.file("none/report.pdf"))),
       1, "OSError: "},
  };
  for (const auto& r : rows) {
    const CliRun run = tonewell::testing::run_cli(r.args);
    EXPECT_EQ(run.status, r.status) << r.name << ": " << run.err;
    // The search accepts the text anywhere, and an empty text is found in every string, so the
    // usage row is judged by its status and its empty standard output.
    EXPECT_NE(run.err.find(r.err), std::string::npos) << r.name << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << r.name;
  }
  // Two of the failing rows name this path, and neither may leave a report behind.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ReportCommand, RefusesToRunWithoutNimbusSans) {
  fs::create_directories(out_.parent_path());
  // This font configuration lists no font folders, so no installed font can be found through it.
  // Its cache goes into the test's own folder and leaves the user's cache alone.
  const std::string conf = dir_.write(
      "fonts.conf", cat(std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"),
                        std::string("<fontconfig><cachedir>"), dir_.file("cache"),
                        std::string("</cachedir></fontconfig>\n")));
  // The variable is set in front of the program, so it applies to this one process and not to the
  // test itself. That is why the command line is built here instead of going through run_cli.
  const std::string cmd = cat(std::string("FONTCONFIG_FILE="), sq(conf), std::string(" "), std::string(TONEWELL_CLI_PATH),
                              std::string(" "), args(""), std::string(" >"), sq(dir_.file("o.txt")), std::string(" 2>"),
                              sq(dir_.file("e.txt")));
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code. It must be known to be a normal exit
  // before the code is taken from it.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_NE(read_file(dir_.file("e.txt")).find("RuntimeError: font Nimbus Sans"), std::string::npos)
      << read_file(dir_.file("e.txt"));
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
