// batch_process and process_direct_files end to end on small signal files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/driver_fixtures.h"
#include "tonewell/api/cli.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace cli = tonewell::api::cli;
using namespace tonewell::testing::drivers;
using tonewell::Value;
using tonewell::testing::read_file;
using tonewell::testing::TempDir;

const std::string kNothing = "No supported audio files found (.wav, .csv, .npz)";
const std::vector<std::string> kCompletedKeys{"success",     "processed_count", "failed_count",  "failed_files",
                                              "total_time",  "summary_path",    "detection_mode", "total_files_found"};

// One stream serves all calls and is emptied each time, so text from earlier runs does not pile
// up.
std::ostringstream& quiet() {
  static std::ostringstream s;
  s.str("");
  return s;
}

Value batch(const fs::path& in, const fs::path& out, const cli::ProgressCallback& cb = {},
            const std::string& mode = "high_precision") {
  return cli::batch_process(in, out, false, false, mode, Value(), cb, quiet());
}

Value files(const std::vector<fs::path>& paths, const fs::path& out) {
  return cli::process_direct_files(paths, out, false, false, "high_precision", Value(), quiet());
}

// The names a folder lists, in its own order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Not sorted: the order in which directory_iterator gives the entries is unspecified, so the
  // tests compare with this order and not with an alphabetical one.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Leading dots do not start an extension, so "..wav" stays whole, where std::filesystem's stem()
// would give ".". After them only the last dot counts: "a.b.wav" gives "a.b" and ".a.b" gives
// ".a".
TEST(BatchProcess, StemRule) {
  const std::pair<const char*, const char*> cases[] = {
      {".wav", ".wav"}, {"..wav", "..wav"}, {"...csv", "...csv"}, {"a.b.wav", "a.b"},
      {".a.b", ".a"},   {"X.WAV", "X"},     {"noext", "noext"},   {"x.", "x"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(cli::detail::stem_of(name), stem) << name;
}

// A folder with no supported file, a missing folder and a path that is itself a .wav file all end
// the same way: an error record with no further keys, no summary and no callback, though the
// output folder is still created.
TEST(BatchProcess, NothingFound) {
  const TempDir dir("none");
  write_bytes(dir.path() / "empty" / "notes.txt", "x");
  write_bytes(dir.path() / "plain.wav", "x");
  const fs::path cases[] = {dir.path() / "empty", dir.path() / "missing", dir.path() / "plain.wav"};
  int k = 0;
  for (const fs::path& in : cases) {
    SCOPED_TRACE(in.string());
    const fs::path out = dir.path() / ("out" + std::to_string(k++));
    int calls = 0;
    const Value r = batch(in, out, [&](std::int64_t, std::int64_t) { ++calls; });
    Value want = Value::object();
    want["success"] = false;
    want["error"] = kNothing;
    EXPECT_EQ(r, want);
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(out / "batch_summary.json"));
    EXPECT_EQ(calls, 0);
  }
}

// Eight inputs are taken, of which X.WAV and the dangling link fail, leaving six. The test walks
// the folder itself to get the expected order and checks the summary entry by entry against it.
TEST(BatchProcess, WalkOrderEntriesAndSummary) {
  const TempDir dir("walk");
  const fs::path in = dir.path() / "in";
  write_wav(in / "a.wav", 600);
  write_wav(in / "X.WAV", 600);        // taken, refused by the loader
  write_csv(in / "x.csv", 700);        // shares the subfolder x with sub/x.wav
  write_wav(in / ".wav", 600);         // subfolder ".wav"
  write_bytes(in / "notes.txt", "x");  // not taken
  write_wav(in / "sub" / "x.wav", 800);
  write_wav(in / "sub" / "deeper" / "d.wav", 512);
  write_wav(in / "zz" / "z.wav", 512);
  fs::create_directory_symlink(in / "zz", in / "link_to_zz");  // neither walked nor taken
  fs::create_symlink(in / "gone", in / "dangling.wav");        // taken, a missing file

  const fs::path out = dir.path() / "out";
  const Value r = batch(in, out, {}, "sensitive");
  ASSERT_EQ(keys_of(r), kCompletedKeys) << r.dump(2);

  // Expected order: the folder's files in listing order, then each subfolder.
  std::vector<std::string> want;
  std::vector<fs::path> subs;
  std::function<void(const fs::path&)> walk = [&](const fs::path& d) {
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(d)) {
      // is_directory() follows links, so link_to_zz counts as a folder here and is left out of
      // both lists; dangling.wav has no target, is no directory, and goes on as a file.
      if (e.is_directory()) {
        if (!e.is_symlink()) folders.push_back(e.path());
        continue;
      }
      const std::string n = e.path().filename().string();
      if (n != "notes.txt") want.push_back(n);
    }
    // Subfolders are visited only after the folder's own files are all listed, so a file in sub
    // comes after those of its parent even if sub is listed first.
    for (const auto& f : folders) walk(f);
  };
  walk(in);
  ASSERT_EQ(want.size(), 8u);

  const Value summary = tonewell::core::read_json_file(out / "batch_summary.json");
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"total_files", "processed_files", "detection_mode", "timestamp",
                                      "processed_count", "failed_count", "total_time", "average_analysis_time"}));
  EXPECT_EQ(summary["total_files"], 8);
  EXPECT_EQ(summary["detection_mode"], "sensitive");
  EXPECT_TRUE(std::regex_match(summary["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
  const Value& entries = summary["processed_files"];
  ASSERT_EQ(entries.size(), 8u);
  double sum = 0;
  int ok = 0;
  // Rebuilt from the summary's entries, so that the comparison further down ties the returned
  // failed_files to the file on disk, in content and order.
  Value failed = Value::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& e = entries[i];
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(e["file"], want[i]);
    if (e["success"].get<bool>()) {
      EXPECT_EQ(keys_of(e), (std::vector<std::string>{"file", "success", "output_dir", "sampling_rate",
                                                     "signal_length", "analysis_time"}));
      EXPECT_EQ(e["output_dir"], cli::detail::stem_of(want[i]));
      EXPECT_TRUE(fs::exists(out / e["output_dir"].get<std::string>() / "design_result.json"));
      // Adds up the printed times and not exact ones, because the average is formed from the
      // rounded texts too.
      sum += std::stod(e["analysis_time"].get<std::string>());
      ++ok;
    } else {
      EXPECT_EQ(keys_of(e), (std::vector<std::string>{"file", "success", "error"}));
      Value f = Value::object();
      f["file"] = e["file"];
      f["error"] = e["error"];
      failed.push_back(f);
    }
  }
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(summary["processed_count"], 6);
  EXPECT_EQ(summary["failed_count"], 2);
  // The mean of the two-decimal texts.
  EXPECT_EQ(summary["average_analysis_time"], cli::detail::time_text(sum / ok));
  EXPECT_EQ(r["failed_files"], failed);
  for (const Value& f : failed) {
    if (f["file"] == "X.WAV") {
      EXPECT_EQ(f["error"], "不支持的格式！只支持 .wav, .csv, .npz");
    }
    if (f["file"] == "dangling.wav") {
      EXPECT_EQ(f["error"], "File not found: " + (in / "dangling.wav").string());
    }
  }
  EXPECT_EQ(r["processed_count"], 6);
  EXPECT_EQ(r["failed_count"], 2);
  EXPECT_EQ(r["summary_path"], (out / "batch_summary.json").string());
  EXPECT_EQ(r["detection_mode"], "sensitive");
  EXPECT_EQ(r["total_files_found"], 8);
  EXPECT_TRUE(fs::exists(out / ".wav" / "noise_analysis.json"));
  EXPECT_FALSE(fs::exists(out / "z" / "z"));
  // x.csv and sub/x.wav share the subfolder x: the later run's record stays.
  const Value x_analysis = tonewell::core::read_json_file(out / "x" / "design_result.json");
  EXPECT_TRUE(x_analysis.is_object());
  // The error text for X.WAV is Chinese, so this holds only if the writer escapes what is not
  // ASCII.
  EXPECT_TRUE(tonewell::testing::drivers::is_ascii(read_file(out / "batch_summary.json")));
}

// The plain file out/a stands where the subfolder for a.wav has to go. In the first run the clash
// costs one input; when the same file is named as the output folder of the whole batch, the result
// is an error record in place of the counts.
TEST(BatchProcess, FileInTheWayFailsOnlyThatInput) {
  const TempDir dir("inway");
  write_wav(dir.path() / "in" / "a.wav", 600);
  write_wav(dir.path() / "in" / "b.wav", 600);
  write_bytes(dir.path() / "out" / "a", "plain file");
  const Value r = batch(dir.path() / "in", dir.path() / "out");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["processed_count"], 1);
  ASSERT_EQ(r["failed_files"].size(), 1u);
  EXPECT_EQ(r["failed_files"][0]["file"], "a.wav");
  const std::string error = "[Errno 17] File exists: '" + (dir.path() / "out" / "a").string() + "'";
  EXPECT_EQ(r["failed_files"][0]["error"], error);
  EXPECT_EQ(read_file(dir.path() / "out" / "a"), "plain file");

  // A batch output folder that names a file ends the batch.
  const Value whole = batch(dir.path() / "in", dir.path() / "out" / "a");
  EXPECT_EQ(keys_of(whole), (std::vector<std::string>{"success", "error", "details", "detection_mode"}));
  EXPECT_EQ(whole["error"], error);
}

TEST(BatchProcess, ProgressCallbackBeforeEachInput) {
  const TempDir dir("cb");
  for (const char* n : {"a.wav", "b.wav", "c.wav"}) write_wav(dir.path() / "in" / n, 512);
  const fs::path out = dir.path() / "out";
  // Taken before the run, since call i has to speak of the i-th name in listing order.
  const std::vector<std::string> order = listing(dir.path() / "in");
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const Value r = batch(dir.path() / "in", out, [&](std::int64_t i, std::int64_t n) {
    // i counts from 1: at i = 2 the current input is order[1], whose subfolder must not exist yet,
    // and order[0] must already have its design_result.json.
    calls.emplace_back(i, n);
    // Nothing of this input yet, everything of the one before.
    const std::string stem = cli::detail::stem_of(order[static_cast<std::size_t>(i - 1)]);
    EXPECT_FALSE(fs::exists(out / stem)) << i;
    if (i > 1) {
      EXPECT_TRUE(fs::exists(out / cli::detail::stem_of(order[static_cast<std::size_t>(i - 2)]) /
                             "design_result.json"));
    }
  });
  ASSERT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(BatchProcess, RaisingCallbackEndsTheBatch) {
  const TempDir dir("raise");
  write_wav(dir.path() / "in" / "a.wav", 512);
  write_wav(dir.path() / "in" / "b.wav", 512);
  const fs::path out = dir.path() / "out";
  // Throws on the first call, before any input is worked on, so the output folder exists but stays
  // empty.
  const Value r = batch(dir.path() / "in", out, [](std::int64_t, std::int64_t) { throw std::runtime_error("stop"); });
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "error", "details", "detection_mode"}));
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["error"], "stop");
  const std::string details = r["details"].get<std::string>();
  EXPECT_NE(details.find("progress_callback"), std::string::npos) << details;
  // The last line of the text names the error, as a traceback does. Without a line break rfind
  // gives npos, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(details.substr(details.rfind('\n') + 1), "RuntimeError: stop");
  EXPECT_EQ(listing(out), std::vector<std::string>{});
}

TEST(BatchProcess, InterruptFromTheCallbackPassesThrough) {
  // Not derived from std::exception, so it stands for an interrupt that the batch must not turn
  // into an error record as it does with runtime_error.
  struct Interrupt {};
  const TempDir dir("intr");
  write_wav(dir.path() / "in" / "a.wav", 512);
  write_wav(dir.path() / "in" / "b.wav", 512);
  const fs::path out = dir.path() / "out";
  bool caught = false;
  try {
    batch(dir.path() / "in", out, [](std::int64_t i, std::int64_t) {
      if (i == 2) throw Interrupt{};
    });
  } catch (const Interrupt&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_FALSE(fs::exists(out / "batch_summary.json"));
  EXPECT_EQ(listing(out).size(), 1u);  // the first input's subfolder stays
}

// success means that the batch ran through, even with no input processed. A wav of 100 samples and
// an empty csv both fail, and the average is left out because there is nothing to divide by.
TEST(BatchProcess, EveryInputFailing) {
  const TempDir dir("allfail");
  write_wav(dir.path() / "in" / "a.wav", 100);
  write_bytes(dir.path() / "in" / "b.csv", "");
  const Value r = batch(dir.path() / "in", dir.path() / "out");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["processed_count"], 0);
  EXPECT_EQ(r["failed_count"], 2);
  const Value summary = tonewell::core::read_json_file(dir.path() / "out" / "batch_summary.json");
  EXPECT_FALSE(summary.contains("average_analysis_time"));
  EXPECT_EQ(summary["failed_count"], 2);
}

// The bytes e9 and ff are not valid UTF-8 in these names. In JSON each becomes a lone surrogate,
// 0xdc00 plus the byte, so e9 is written as udce9, while the subfolder on disk keeps the raw byte.
// The csv fails because it is empty, not because of its name.
TEST(BatchProcess, UndecodableNameFailsOrSucceedsAlone) {
  const TempDir dir("bytes");
  write_wav(dir.path() / "in" / "caf\xe9.wav", 600);
  write_wav(dir.path() / "in" / "plain.wav", 600);
  write_bytes(dir.path() / "in" / "bad\xff.csv", "");
  const fs::path out = dir.path() / "out";
  const Value r = batch(dir.path() / "in", out);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["processed_count"], 2);
  EXPECT_EQ(r["failed_count"], 1);
  const std::string text = read_file(out / "batch_summary.json");
  EXPECT_TRUE(is_ascii(text));
  EXPECT_NE(text.find("\"file\": \"caf\\udce9.wav\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"output_dir\": \"caf\\udce9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"file\": \"bad\\udcff.csv\""), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(out / "caf\xe9" / "design_result.json"));
  // The record itself can be printed.
  EXPECT_NO_THROW(tonewell::core::to_json_text(r));
}

TEST(BatchProcess, SpecialFilesAndUnreadableFolders) {
  const TempDir dir("special");
  const fs::path in = dir.path() / "in";
  write_wav(in / "a.wav", 600);
  // Opening a pipe for reading normally blocks until someone opens it for writing, so the batch
  // has to refuse it by type before opening it.
  ASSERT_EQ(::mkfifo((in / "pipe.wav").c_str(), 0600), 0);
  const Value r = batch(in, dir.path() / "out");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  ASSERT_EQ(r["failed_files"].size(), 1u);
  EXPECT_EQ(r["failed_files"][0]["error"], "not a regular file: " + (in / "pipe.wav").string());

  // Root is not bound by permission bits, so the locked folder would be read and the count below
  // would be 3.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_wav(in / "locked" / "l.wav", 600);
  fs::permissions(in / "locked", fs::perms::none);
  const Value r2 = batch(in, dir.path() / "out2");
  // Restored before the check, so that the folder can be removed even if the check fails.
  fs::permissions(in / "locked", fs::perms::owner_all);
  // a.wav and pipe.wav are counted; the unreadable folder is passed over without ending the batch.
  EXPECT_EQ(r2["total_files_found"], 2);
}

// ---------------------------------------------------------------- file lists

// Points the system's temporary area at a folder of the test's own.
class TempArea {
 public:
  TempArea() : dir_("area") {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempArea() {
    // An empty old_ stands for a variable that was not set. This body runs before dir_ is
    // destroyed, so TMPDIR is put back while the folder still exists.
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  // True when the code under test has left nothing in the temporary area, which the tests check
  // after a return and after an error alike.
  bool empty() const { return fs::is_empty(dir_.path()); }

 private:
  TempDir dir_;
  std::string old_;
};

// Four paths give one input: missing.wav is skipped, note.txt is not a supported type, and the
// second x.wav replaces the first, which the length of 700 and not 600 shows.
TEST(ProcessDirectFiles, MissingPathsAreSkippedAndEqualNamesReplaced) {
  const TempDir dir("direct");
  const fs::path a = write_wav(dir.path() / "one" / "x.wav", 600);
  const fs::path b = write_wav(dir.path() / "two" / "x.wav", 700);
  const fs::path note = dir.path() / "note.txt";
  write_bytes(note, "x");
  const TempArea area;
  const Value r = files({dir.path() / "missing.wav", a, b, note}, dir.path() / "out");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["total_files_found"], 1);
  const Value summary = tonewell::core::read_json_file(dir.path() / "out" / "batch_summary.json");
  ASSERT_EQ(summary["processed_files"].size(), 1u);
  EXPECT_EQ(summary["processed_files"][0]["signal_length"], 700);  // the later file
  EXPECT_TRUE(area.empty());

  const Value none = files({note, dir.path() / "missing.wav"}, dir.path() / "out2");
  EXPECT_EQ(none["error"], kNothing);
  EXPECT_TRUE(area.empty());
}

// Unlike batch_process, where a pipe becomes one failed entry, a folder or pipe in the list throws
// out of the call. The good a.wav comes first in the list, so the test also shows that nothing of
// it is left in the temporary area and that no output folder has been created by then.
TEST(ProcessDirectFiles, WhatIsNoRegularFileEndsTheCall) {
  const TempDir dir("directbad");
  const fs::path a = write_wav(dir.path() / "a.wav", 600);
  const fs::path folder = dir.path() / "folder.wav";
  fs::create_directories(folder);
  const fs::path pipe = dir.path() / "p.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const TempArea area;
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {folder, "[Errno 21] Is a directory: '" + folder.string() + "'"},
      {pipe, "not a regular file: " + pipe.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      files({a, c.path}, dir.path() / "out");
      ADD_FAILURE() << "no error";
    } catch (const tonewell::OSError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(area.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
}

TEST(ProcessDirectFiles, CopiesKeepTimesAndPermissionBits) {
  const TempDir dir("keep");
  const fs::path a = write_wav(dir.path() / "a.wav", 600);
  // Mode 0444 differs from the usual mode of a new file, so equal bits have to come from copying
  // them.
  fs::permissions(a, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // 400 days back, so that a copy stamped with the current time cannot match.
  const auto when = fs::last_write_time(a) - std::chrono::hours(24 * 400);
  fs::last_write_time(a, when);
  cli::detail::copy_regular_file(a, dir.path() / "copy.wav");
  EXPECT_EQ(read_file(dir.path() / "copy.wav"), read_file(a));
  EXPECT_EQ(fs::status(dir.path() / "copy.wav").permissions(), fs::status(a).permissions());
  EXPECT_EQ(fs::last_write_time(dir.path() / "copy.wav"), when);
}

}  // namespace
