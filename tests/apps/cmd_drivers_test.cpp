// The driver subcommands run, batch, files and tooltips, run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/driver_fixtures.h"
#include "tonewell/core/json.h"
#include "tonewell/ui/tooltips.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace tonewell::testing::drivers;
using tonewell::Value;
using tonewell::testing::CliRun;
using tonewell::testing::read_file;
using tonewell::testing::run_cli;
using tonewell::testing::TempDir;

// The path quoted for the shell (and as the error messages quote it).
std::string q(const fs::path& p) {
  // The count and character form of the constructor makes a string of one quotation mark, to which
  // the path and the closing mark are appended.
  std::string s(1, '\'');
  s += p.string();
  s += '\'';
  return s;
}

// Use this only for runs that are expected to print a record, as it looks at the last character of
// the output. Failed runs qualify when they print one too. The final newline is part of what is
// checked.
Value record_of(const CliRun& r) {
  EXPECT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  return tonewell::core::parse_json(r.out);
}

TEST(RunCommand, PrintsTheRecordAndExitsByItsSuccess) {
  const TempDir dir("cmdrun");
  const fs::path in = write_wav(dir.path() / "t.wav", 600);
  const CliRun ok = run_cli("run " + q(in) + " " + q(dir.path() / "out") + " --no-pdf");
  ASSERT_EQ(ok.status, 0) << ok.err;
  const Value r = record_of(ok);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["output_dir"], (dir.path() / "out").string());
  // Writing the parsed record out again must reproduce the printed bytes, so the output is exactly
  // the library's JSON text plus one newline.
  EXPECT_EQ(ok.out, tonewell::core::to_json_text(r) + "\n");
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "filter_coeffs.h"));
  // The header above is written by default, while --no-pdf suppresses only the report.
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "report.pdf"));

  // A failed run still prints a full record on standard output, so a caller can read the cause
  // without parsing the error stream.
  const CliRun bad = run_cli("run " + q(dir.path() / "none.wav") + " " + q(dir.path() / "o2") +
                             " --detection-mode sensitive --no-c-code");
  EXPECT_EQ(bad.status, 1);
  const Value f = record_of(bad);
  EXPECT_EQ(f["success"], false);
  EXPECT_EQ(f["error"], "File not found: " + (dir.path() / "none.wav").string());
  // The failed record still repeats the options it was started with.
  EXPECT_EQ(f["detection_mode"], "sensitive");
  // The failure is also told on standard error, as "Kind: message".
  EXPECT_EQ(bad.err, "FileNotFoundError: File not found: " + (dir.path() / "none.wav").string() + "\n");

  // -o writes the record instead of printing it.
  const CliRun written =
      run_cli("run " + q(in) + " " + q(dir.path() / "o3") + " --no-pdf --no-c-code -o " + q(dir.path() / "r.json"));
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(tonewell::core::read_json_file(dir.path() / "r.json")["success"], true);
}

TEST(RunCommand, UserSpecIsReadBeforeAnyRun) {
  const TempDir dir("cmdspec");
  const fs::path in = write_wav(dir.path() / "t.wav", 600);
  // The value after the colon is missing, so the file is not valid JSON.
  write_bytes(dir.path() / "bad.json", "{\"max_notch_count\": }");
  // The note is not a target, and its last letter is the two-byte UTF-8 form of an accented e. It
  // must reach design_result.json unchanged.
  write_bytes(dir.path() / "spec.json", "{\"max_notch_count\": 0, \"note\": \"caf\xc3\xa9\"}");
  const CliRun bad = run_cli("run " + q(in) + " " + q(dir.path() / "out") + " --user-spec " + q(dir.path() / "bad.json"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("ValueError: ", 0), 0u) << bad.err;
  // The input itself is good, so the absent folder shows that the spec was refused before the run
  // wrote anything.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));

  const CliRun ok =
      run_cli("run " + q(in) + " " + q(dir.path() / "o2") + " --no-pdf --user-spec " + q(dir.path() / "spec.json"));
  ASSERT_EQ(ok.status, 0) << ok.err;
  const Value d = tonewell::core::read_json_file(dir.path() / "o2" / "design_result.json");
  EXPECT_EQ(d["design_notes"]["user_spec"]["note"], "caf\xc3\xa9");
  // A limit of 0 counts as a target that was set. If zero were taken for "not given", this item
  // would be absent.
  EXPECT_EQ(d["spec_evaluation"]["items"].back()["metric"], "notch_count");
}

TEST(RunCommand, BadUsageExitsTwo) {
  // The four lines cover a missing output folder, no arguments at all, an output folder with no
  // input files, and an unknown flag.
  EXPECT_EQ(run_cli("run only-one-argument").status, 2);
  EXPECT_EQ(run_cli("batch").status, 2);
  EXPECT_EQ(run_cli("files outdir").status, 2);
  EXPECT_EQ(run_cli("run a.wav out --no-such-flag").status, 2);
}

TEST(BatchCommand, ProgressOnStandardErrorAndExitStatus) {
  const TempDir dir("cmdbatch");
  write_wav(dir.path() / "in" / "a.wav", 600);
  write_wav(dir.path() / "in" / "b.wav", 100);  // fails: too short
  const CliRun r = run_cli("batch " + q(dir.path() / "in") + " " + q(dir.path() / "out") + " --no-pdf --no-c-code");
  EXPECT_EQ(r.status, 0) << r.err;  // a completed batch, one input failed
  const Value b = record_of(r);
  EXPECT_EQ(b["processed_count"], 1);
  EXPECT_EQ(b["failed_count"], 1);
  // Only the counters are searched for, so the wording around them may change. The failed input
  // counts as a step like the other. Progress stays on standard error so that standard output
  // holds just the record.
  EXPECT_NE(r.err.find("[1/2]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[2/2]"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "batch_summary.json"));

  // A folder that does not exist gives the same answer as one without audio files. The message
  // appears on standard error without an error kind in front.
  const CliRun none = run_cli("batch " + q(dir.path() / "missing") + " " + q(dir.path() / "o2"));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(record_of(none)["error"], "No supported audio files found (.wav, .csv, .npz)");
  EXPECT_EQ(none.err, "No supported audio files found (.wav, .csv, .npz)\n");
}

TEST(FilesCommand, RunsTheListAndRefusesFolders) {
  const TempDir dir("cmdfiles");
  const fs::path a = write_wav(dir.path() / "a.wav", 600);
  // One of the two listed files does not exist. It is left out of the total, which is 1, and the
  // command still succeeds.
  const CliRun ok = run_cli("files " + q(dir.path() / "out") + " " + q(a) + " " + q(dir.path() / "missing.wav") +
                            " --no-pdf --no-c-code");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(record_of(ok)["total_files_found"], 1);

  // The name ends in .wav, so a look at the extension alone would let this folder through.
  fs::create_directories(dir.path() / "folder.wav");
  const CliRun bad = run_cli("files " + q(dir.path() / "o2") + " " + q(a) + " " + q(dir.path() / "folder.wav"));
  EXPECT_EQ(bad.status, 1);
  // One folder in the list stops the whole command: the good file beside it yields no record.
  EXPECT_EQ(bad.out, "");
  // Error 21 is the Linux number for "is a directory". q() supplies the quotation marks that
  // belong to the message.
  EXPECT_EQ(bad.err, "OSError: [Errno 21] Is a directory: " + q(dir.path() / "folder.wav") + "\n");
}

TEST(TooltipsCommand, PrintsTheTableInOrder) {
  const CliRun r = run_cli("tooltips");
  ASSERT_EQ(r.status, 0) << r.err;
  const Value t = record_of(r);
  // The sizes must match first, because the loop uses `i` to index the table.
  ASSERT_EQ(t.size(), tonewell::ui::tooltips::TOOLTIPS.size());
  std::size_t i = 0;
  for (const auto& [key, text] : t.items()) {
    // Comparing by position checks the order of the keys as well as their texts.
    EXPECT_EQ(key, tonewell::ui::tooltips::TOOLTIPS[i].first);
    EXPECT_EQ(text, std::string(tonewell::ui::tooltips::TOOLTIPS[i].second));
    ++i;
  }
}

}  // namespace
