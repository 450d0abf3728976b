/*
 * Exercises a guard that reads a JSON profile at construction and then judges signal levels at two
 * points: gate 1 looks at the input levels, and gate 2 compares a peak before and after
 * processing. A profile that can't be read or parsed gives one printed warning and the built-in
 * profile, while one that parses but lacks a required section makes the constructor throw. Both
 * gates answer with a record of passed, status, reason and metric, and the payload methods build
 * the reply used when processing is bypassed. Most tests write a profile into a temporary folder,
 * build a guard over it and compare whole records. Standard output and the working folder belong
 * to the whole process, so the helpers here swap them and put them back on scope exit.
 */
#include "tonewell/logic/safety_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "support/files.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"

namespace tonewell::logic::safety_guard {
namespace {

namespace fs = std::filesystem;
using testing::J;
using testing::keys_of;
using testing::TempDir;

// Collects what is printed on standard output while it lives.
class CaptureStdout {
 public:
  CaptureStdout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // The body of a destructor runs before the members are destroyed, so std::cout gets its own
  // buffer back while buf_ still exists.
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and old_'s
  // initialiser already hands this stream's buffer to std::cout.
  std::ostringstream buf_;
  std::streambuf* old_;
};

// Runs in `dir` as the working folder.
class InFolder {
 public:
  // The previous folder is saved by the member initialiser before the body changes it. Where a
  // test declares this after its TempDir, it is destroyed first, so the process has left the
  // folder by the time TempDir's destructor runs.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The warning is this head, a description of the failure, and then the tail. Tests fix both ends
// exactly and look for only a fragment of the description in between.
const std::string kWarningHead = "[SafetyGuard] Warning: Config load failed (";
const std::string kWarningTail = "). Using hardcoded safety defaults.\n";

// A guard over the profile text `profile`, and what its construction printed.
std::pair<SafetyGuard, std::string> guard_from(const TempDir& dir, const std::string& profile) {
  const std::string path = dir.write("profile.json", profile);
  // Has to start before the guard is built, because the warning is printed by the constructor.
  CaptureStdout out;
  SafetyGuard g(path);
  return {std::move(g), out.text()};
}

// Builds the expected record for one gate call. In the cases below the metric is a level
// difference in dB, 0.0 for a disabled gate or a non-finite output peak, and -1.0 for an error
// bypass.
Value result(bool passed, const char* status, const std::string& reason, double metric) {
  Value r = Value::object();
  r["passed"] = passed;
  r["status"] = status;
  r["reason"] = reason;
  r["metric"] = metric;
  return r;
}

TEST(SafetyGuardProfile, ShippedProfileHoldsTheBuiltInValues) {
  const Value shipped = core::read_json_file(fs::path(TONEWELL_SOURCE_DIR) / "configs" / "safety_profile.json");
  EXPECT_EQ(core::to_json_text(shipped), core::to_json_text(builtin_profile()));
  // Read from the working folder by default, without a warning.
  InFolder here(TONEWELL_SOURCE_DIR);
  CaptureStdout out;
  SafetyGuard g;
  // The fallback would give the same config as the shipped file, so the comparison below can't
  // tell a real load from a failed one. The empty output is what shows that the file was read.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(g.config(), builtin_profile());
}

TEST(SafetyGuardProfile, UnreadableProfilesGiveOneWarningAndTheBuiltInProfile) {
  TempDir dir("guard");
  fs::create_directory(dir.path() / "a_folder.json");
  struct Case {
    const char* name;
    std::string file;  // written as profile.json unless empty
    std::string path;
    const char* middle;  // part of the message
  };
  // Every path is relative and resolves against the folder entered in the loop. The first two rows
  // write no file. The malformed text stops after a colon, the byte 0xFF never occurs in UTF-8,
  // and the 600 brackets are balanced, so only their depth can be at fault.
  const Case cases[] = {
      {"missing", "", "configs/safety_profile.json", "[Errno 2] No such file or directory"},
      {"a folder", "", "a_folder.json", "[Errno 21]"},
      {"malformed", "{\"gates\": ", "profile.json", "line 1"},
      {"invalid UTF-8", "{\"gates\": \"\xff\"}", "profile.json", "encoding"},
      {"deeper than the reader's limit", std::string(600, '[') + std::string(600, ']'), "profile.json", "nesting"},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) dir.write("profile.json", c.file);
    InFolder here(dir.path());
    CaptureStdout out;
    SafetyGuard g(c.path);
    const std::string text = out.text();
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    EXPECT_EQ(text.rfind(kWarningHead, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.middle), std::string::npos) << c.name << ": " << text;
    // Stops the test before the subtraction below, which is unsigned and would wrap to a huge
    // position if the text were shorter than the tail.
    ASSERT_GE(text.size(), kWarningTail.size());
    EXPECT_EQ(text.substr(text.size() - kWarningTail.size()), kWarningTail) << c.name;
    // The tail holds the one newline, so this also shows that the failure description stays on a
    // single line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name;
    EXPECT_EQ(g.config(), builtin_profile()) << c.name;
    // The built-in thresholds and statuses are in force.
    EXPECT_EQ(g.gate_1_input_check(J("[0.0, 1.0, 2.0, 2.5]")),
              result(false, "CLEAN", "Low Prominence (1.00dB < 3.0dB)", 1.0));
    EXPECT_EQ(g.gate_2_output_check(40.0, 39.5).at("status"), "PROTECTED");
    EXPECT_EQ(g.get_fallback_payload_shell("CLEAN").at("metrics").at("message"), "Safety Default");
  }
  // The missing file's message names the full path under the working folder.
  InFolder here(dir.path());
  CaptureStdout out;
  SafetyGuard g("configs/safety_profile.json");
  // The expected path starts from current_path() and not dir.path(), since the two can be spelled
  // differently when the temporary folder is reached through a symbolic link.
  EXPECT_NE(out.text().find((fs::current_path() / "configs/safety_profile.json").string()), std::string::npos);
}

TEST(SafetyGuardProfile, ByteOrderMarkIsSkipped) {
  TempDir dir("bom");
  auto [g, printed] = guard_from(dir, "\xEF\xBB\xBF{\"gates\": {\"gate_1_input\": {\"enabled\": false}, "
                                      "\"gate_2_output\": {}}, \"reporting\": {}}");
  EXPECT_EQ(printed, "");
  // Gate 1 is enabled in the built-in profile, so the disabled answer proves that the text after
  // the mark was parsed and is in force.
  EXPECT_EQ(g.gate_1_input_check(Value::array()).at("reason"), "Gate 1 Disabled");
}

TEST(SafetyGuardProfile, LoadedProfileReplacesTheBuiltInWhole) {
  TempDir dir("whole");
  struct Case {
    const char* name;
    const char* profile;
    const char* kind;
  };
  // A missing key gives KeyError, and looking up a key in something that isn't a map gives
  // TypeError. Both come from the constructor, as the body of each try block does nothing else
  // with the guard.
  const Case cases[] = {
      {"no gates", R"({"reporting": {}})", "KeyError"},
      {"no gate 1", R"({"gates": {"gate_2_output": {}}, "reporting": {}})", "KeyError"},
      {"no gate 2", R"({"gates": {"gate_1_input": {}}, "reporting": {}})", "KeyError"},
      {"no reporting", R"({"gates": {"gate_1_input": {}, "gate_2_output": {}}})", "KeyError"},
      {"document a list", R"([1, 2])", "TypeError"},
      {"document none", R"(null)", "TypeError"},
      {"gates a list", R"({"gates": [], "reporting": {}})", "TypeError"},
      {"gates a text", R"({"gates": "on", "reporting": {}})", "TypeError"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("p.json", c.profile);
    CaptureStdout out;
    try {
      SafetyGuard g(path);
      ADD_FAILURE() << c.name << ": constructed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
    // A profile of the wrong shape is an error for the caller, not a reason to fall back, so no
    // warning may appear.
    EXPECT_EQ(out.text(), "") << c.name;
  }
  // Sections present but empty: no built-in value is filled in.
  auto [g, printed] = guard_from(dir, R"({"gates": {"gate_1_input": {}, "gate_2_output": {}}, "reporting": {}})");
  // The gates treat a gap in the profile differently: gate 1 turns the missing threshold into an
  // ERROR_BYPASS record, while gate 2 lets the KeyError out to its caller.
  EXPECT_EQ(g.gate_1_input_check(J("[1, 2]")).at("status"), "ERROR_BYPASS");
  EXPECT_THROW(g.gate_2_output_check(40.0, 30.0), KeyError);
  EXPECT_THROW(g.gate_2_output_check(40.0, NAN), KeyError);  // its failure needs action_on_fail
  EXPECT_THROW(g.get_fallback_payload_shell("CLEAN"), KeyError);
}

TEST(SafetyGuardGate1, ExamplesAndErrors) {
  TempDir dir("gate1");
  // The text isn't JSON, so loading fails and the guard runs on the built-in thresholds. The
  // warning lands in printed, which this test ignores.
  auto [g, printed] = guard_from(dir, "missing, so the built-in profile");
  struct Case {
    const char* name;
    const char* values;
    Value expected;
  };
  // The threshold is inclusive: for 0, 0 and 3 the median is 0, the metric is 3.0, and that
  // passes. Nested rows are pooled before measuring, so 0, 10, 0 and 0 have median 0 and metric
  // 10.0.
  const Case cases[] = {
      {"below the threshold", "[0.0, 1.0, 2.0, 2.5]", result(false, "CLEAN", "Low Prominence (1.00dB < 3.0dB)", 1.0)},
      {"exactly the threshold", "[0.0, 0.0, 3.0]", result(true, "PASS", "Signal meets noise criteria", 3.0)},
      {"nested rows, all values", "[[0.0, 10.0], [0.0, 0.0]]", result(true, "PASS", "Signal meets noise criteria", 10.0)},
      {"booleans are 1 and 0", "[true, false, false]", result(false, "CLEAN", "Low Prominence (1.00dB < 3.0dB)", 1.0)},
      {"empty", "[]", result(false, "ERROR_BYPASS", "Check Error: Empty signal", -1.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(g.gate_1_input_check(J(c.values)), c.expected) << c.name;

  // NaN passes.
  const Value nan_result = g.gate_1_input_check(J("[1.0, NaN, 2.0]"));
  EXPECT_EQ(nan_result.at("passed"), true);
  EXPECT_EQ(nan_result.at("reason"), "Signal meets noise criteria");
  // NaN is unequal to itself, so this record can't be compared whole against result() and is
  // checked field by field.
  EXPECT_TRUE(std::isnan(nan_result.at("metric").get<double>()));
  const std::vector<double> with_nan = {1.0, std::nan(""), 2.0};
  EXPECT_EQ(g.gate_1_input_check(std::span<const double>(with_nan)).at("passed"), true);

  // Inputs that are not levels: the error bypass, never a NaN that would pass.
  for (const char* bad : {"[[]]", "[[1, 2], [3]]", "[1, [2, 3]]", "[[1, 2], 3]", "[\"1\", \"2\"]", "[1, null]",
                          "[1, {}]", "5", "\"abc\"", "{}", "null"}) {
    const Value r = g.gate_1_input_check(J(bad));
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"passed", "status", "reason", "metric"})) << bad;
    EXPECT_EQ(r.at("passed"), false) << bad;
    EXPECT_EQ(r.at("status"), "ERROR_BYPASS") << bad;
    // Only the prefix is fixed here, since the text after it depends on what was wrong with the
    // input.
    EXPECT_EQ(r.at("reason").get<std::string>().rfind("Check Error: ", 0), 0u) << bad;
    EXPECT_EQ(r.at("metric"), -1.0) << bad;
  }
  const std::vector<double> none;
  EXPECT_EQ(g.gate_1_input_check(std::span<const double>(none)).at("reason"), "Check Error: Empty signal");
}

TEST(SafetyGuardGate1, ThresholdAsWrittenAndProfileGaps) {
  TempDir dir("thr");
  struct Case {
    const char* name;
    const char* gate_1;
    // Null skips the status comparison. The row whose action is the number 7 needs this, as its
    // status is no text.
    const char* status;
    const char* reason_prefix;
  };
  // The threshold appears in the reason as the profile wrote it: 3 gives "3dB", 2.5 gives "2.5dB"
  // and 1e20 gives "1e+20dB". The enabled flag goes by truthiness, so the text "false" and NaN
  // leave the gate on, while null, 0 and false turn it off. The rows that are off carry no
  // thresholds, so the flag must be tested before those are read.
  const Case cases[] = {
      {"integer threshold", R"({"thresholds": {"min_prominence_db": 3}, "action_on_fail": "CLEAN"})", "CLEAN",
       "Low Prominence (1.00dB < 3dB)"},
      {"real threshold", R"({"thresholds": {"min_prominence_db": 2.5}, "action_on_fail": "CLEAN"})", "CLEAN",
       "Low Prominence (1.00dB < 2.5dB)"},
      {"large threshold, any action", R"({"thresholds": {"min_prominence_db": 1e20}, "action_on_fail": 7})", nullptr,
       "Low Prominence (1.00dB < 1e+20dB)"},
      {"text threshold", R"({"thresholds": {"min_prominence_db": "3"}, "action_on_fail": "CLEAN"})", "ERROR_BYPASS",
       "Check Error: "},
      {"no thresholds", R"({"action_on_fail": "CLEAN"})", "ERROR_BYPASS", "Check Error: "},
      {"no action", R"({"thresholds": {"min_prominence_db": 3.0}})", "ERROR_BYPASS", "Check Error: "},
      {"enabled text false is on", R"({"enabled": "false", "thresholds": {"min_prominence_db": 3.0}, "action_on_fail": "CLEAN"})",
       "CLEAN", "Low Prominence"},
      {"enabled NaN is on", R"({"enabled": NaN, "thresholds": {"min_prominence_db": 3.0}, "action_on_fail": "CLEAN"})",
       "CLEAN", "Low Prominence"},
      {"enabled none is off", R"({"enabled": null})", "PASS", "Gate 1 Disabled"},
      {"enabled 0 is off", R"({"enabled": 0})", "PASS", "Gate 1 Disabled"},
      {"enabled false is off", R"({"enabled": false})", "PASS", "Gate 1 Disabled"},
  };
  for (const auto& c : cases) {
    auto [g, printed] = guard_from(
        dir, std::string(R"({"gates": {"gate_1_input": )") + c.gate_1 + R"(, "gate_2_output": {}}, "reporting": {}})");
    const Value r = g.gate_1_input_check(J("[0.0, 1.0, 2.0, 2.5]"));
    if (c.status != nullptr) {
      EXPECT_EQ(r.at("status"), c.status) << c.name;
    }
    EXPECT_EQ(r.at("reason").get<std::string>().rfind(c.reason_prefix, 0), 0u) << c.name << ": " << r.dump();
  }
  // The action is copied as it stands.
  auto [g, printed] = guard_from(
      dir, R"({"gates": {"gate_1_input": {"thresholds": {"min_prominence_db": 3.0}, "action_on_fail": [1]},
               "gate_2_output": {}}, "reporting": {}})");
  EXPECT_EQ(g.gate_1_input_check(J("[0, 1]")).at("status"), J("[1]"));
  // A disabled gate never looks at the input.
  auto [off, p2] = guard_from(dir, R"({"gates": {"gate_1_input": {"enabled": false}, "gate_2_output": {}}, "reporting": {}})");
  EXPECT_EQ(off.gate_1_input_check(J("\"garbage\"")), result(true, "PASS", "Gate 1 Disabled", 0.0));
  // A gate section that is not a map raises at the enabled test.
  auto [odd, p3] = guard_from(dir, R"({"gates": {"gate_1_input": [], "gate_2_output": []}, "reporting": []})");
  // Construction succeeded because the sections exist; their types matter only on use. The enabled
  // test lies outside gate 1's error bypass, so even gate 1 throws here.
  EXPECT_THROW(odd.gate_1_input_check(J("[1]")), TypeError);
  EXPECT_THROW(odd.gate_2_output_check(1.0, 0.0), TypeError);
  EXPECT_THROW(odd.get_fallback_payload_shell("X"), TypeError);
}

TEST(SafetyGuardGate2, ExamplesAndErrors) {
  TempDir dir("gate2");
  auto [g, printed] = guard_from(dir, "not JSON");
  // The metric is the original peak minus the processed one: 40.0 - 39.5 = 0.5 is under 1.0 and
  // fails, while the next call gives exactly 1.0 and passes, so this limit is inclusive too.
  EXPECT_EQ(g.gate_2_output_check(40.0, 39.5), result(false, "PROTECTED", "Ineffective Result (0.50dB < 1.0dB)", 0.5));
  EXPECT_EQ(g.gate_2_output_check(40.0, 39.0), result(true, "PASS", "Optimization successful", 1.0));
  EXPECT_EQ(g.gate_2_output_check(40.0, INFINITY), result(false, "PROTECTED", "Algorithm produced NaN/Inf", 0.0));
  EXPECT_EQ(g.gate_2_output_check(40.0, NAN), result(false, "PROTECTED", "Algorithm produced NaN/Inf", 0.0));
  // A NaN original peak passes.
  const Value nan_original = g.gate_2_output_check(NAN, 39.0);
  EXPECT_EQ(nan_original.at("passed"), true);
  EXPECT_EQ(nan_original.at("reason"), "Optimization successful");
  EXPECT_TRUE(std::isnan(nan_original.at("metric").get<double>()));

  // Arguments as record values: numbers and booleans only.
  EXPECT_EQ(g.gate_2_output_check(Value(40), Value(true)).at("metric"), 39.0);
  EXPECT_THROW(g.gate_2_output_check(Value("40"), Value(39.0)), TypeError);
  EXPECT_THROW(g.gate_2_output_check(Value(40.0), Value()), TypeError);
  // The processed peak is examined first, so a text in place of the original peak goes unnoticed
  // when the processed one is NaN.
  EXPECT_EQ(g.gate_2_output_check(Value("not tested"), Value(NAN)).at("reason"), "Algorithm produced NaN/Inf");

  auto [text_thr, p2] = guard_from(
      dir, R"({"gates": {"gate_1_input": {}, "gate_2_output": {"thresholds": {"min_suppression_db": "1"},
               "action_on_fail": "P"}}, "reporting": {}})");
  // Unlike gate 1, which reports a text threshold as ERROR_BYPASS, gate 2 throws.
  EXPECT_THROW(text_thr.gate_2_output_check(40.0, 39.0), TypeError);
  auto [int_thr, p3] = guard_from(
      dir, R"({"gates": {"gate_1_input": {}, "gate_2_output": {"thresholds": {"min_suppression_db": 2},
               "action_on_fail": "P"}}, "reporting": {}})");
  EXPECT_EQ(int_thr.gate_2_output_check(40.0, 39.0).at("reason"), "Ineffective Result (1.00dB < 2dB)");
  auto [off, p4] = guard_from(dir, R"({"gates": {"gate_1_input": {}, "gate_2_output": {"enabled": null}}, "reporting": {}})");
  // Texts are accepted here because a disabled gate returns before it looks at either argument.
  EXPECT_EQ(off.gate_2_output_check(Value("x"), Value("y")), result(true, "PASS", "Gate 2 Disabled", 0.0));
}

TEST(SafetyGuardPayload, ReasonMapAndShape) {
  TempDir dir("payload");
  auto [g, printed] = guard_from(
      dir, R"({"gates": {"gate_1_input": {}, "gate_2_output": {}},
               "reporting": {"fallback_message": "Kept as recorded", "bypass_reason_map": {"CLEAN": "Input already clean"}}})");
  const Value samples = J("[0.5, -0.25]");
  const Value p = g.get_fallback_payload("CLEAN", samples);
  // Compared as text so that the order of the keys counts as well as their values.
  EXPECT_EQ(core::to_json_text(p), core::to_json_text(J(R"({"processed_data": [0.5, -0.25], "filters_used": [],
      "metrics": {"suppression": 0.0, "status": "CLEAN", "message": "Kept as recorded"},
      "logs": ["SafetyNet: Input already clean"]})")));
  // The map has no entry for this status, so the log line takes the general wording. The status
  // itself still goes into the metrics unchanged.
  EXPECT_EQ(g.get_fallback_payload("PROTECTED", samples).at("logs"), J(R"(["SafetyNet: Safety Bypass Engaged."])"));
  EXPECT_EQ(g.get_fallback_payload(Value(5), samples).at("metrics").at("status"), 5);  // as given
  // The shell holds the place of the caller's own object.
  const Value shell = g.get_fallback_payload_shell("CLEAN");
  EXPECT_EQ(keys_of(shell), (std::vector<std::string>{"processed_data", "filters_used", "metrics", "logs"}));
  EXPECT_TRUE(shell.at("processed_data").is_null());

  auto [builtin, p2] = guard_from(dir, "");
  // With the built-in profile even CLEAN gets the general wording.
  EXPECT_EQ(builtin.get_fallback_payload("CLEAN", samples).at("logs"), J(R"(["SafetyNet: Safety Bypass Engaged."])"));
  // A map that is present but null, a list or a text is an error and isn't treated as an empty
  // map.
  for (const char* map : {"null", "[]", "\"CLEAN\""}) {
    auto [bad, p3] = guard_from(dir, std::string(R"({"gates": {"gate_1_input": {}, "gate_2_output": {}},
        "reporting": {"fallback_message": "m", "bypass_reason_map": )") + map + "}}");
    EXPECT_THROW(bad.get_fallback_payload("CLEAN", samples), TypeError) << map;
  }
}

TEST(SafetyGuard, CopiesAndMovesKeepTheirOwnViews) {
  TempDir dir("copy");
  auto [g, printed] = guard_from(dir, "");
  SafetyGuard copy = g;
  // The section accessors return references into the guard's own config. Comparing addresses
  // catches a copy whose sections still refer to the source guard, which equal values would hide.
  EXPECT_EQ(&copy.gate_1_config(), &copy.config().at("gates").at("gate_1_input"));
  EXPECT_NE(&copy.gate_1_config(), &g.gate_1_config());
  SafetyGuard moved = std::move(copy);
  // The same rule after a move: the sections must lie inside the new guard's config. The
  // moved-from copy isn't touched again.
  EXPECT_EQ(&moved.gate_2_config(), &moved.config().at("gates").at("gate_2_output"));
  EXPECT_EQ(&moved.reporting_config(), &moved.config().at("reporting"));
  EXPECT_EQ(moved.gate_2_output_check(40.0, 39.5).at("status"), "PROTECTED");
}

}  // namespace
}  // namespace tonewell::logic::safety_guard
