/*
 * Checks the automatic filter design flow from end to end: applying a pipeline, drawing the
 * report, rewriting the stored analysis and choosing a route. Expected numbers come either from a
 * stored reference or from calling the design, metrics and diagnosis functions directly on the
 * same input. The flow takes its analysis from a map, a stored file or the samples, writes it to
 * the output folder, then takes a smoothing route or the evaluation route. The evaluation route
 * measures SNR, may drop notches and draws a PNG. Tests that write files use a TempDir of their
 * own; the loaded reference is the one shared state.
 */
#include "tonewell/filter_designer/pipeline_auto.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "support/files.h"
#include "support/png.h"
#include "support/reference.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/core/format.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/filter_designer/auto_design.h"
#include "tonewell/filter_designer/metrics_engine.h"
#include "tonewell/logic/design_diagnosis.h"

namespace tonewell::filter_designer::pipeline_auto {
namespace {

namespace fs = std::filesystem;
using testing::as_doubles;
using testing::expect_doubles_near;
using testing::J;
using testing::keys_of;
using testing::load_reference;
using testing::max_abs;
using testing::TempDir;

// The function-local static loads the reference on first use and keeps it for the rest of the run,
// so returned references stay valid. A load that throws leaves it uninitialised, and the next
// caller tries again.
const Value& fixture() {
  static const Value data = load_reference("production.json").at("data");
  return data;
}

// Narrows the reference samples to float, the sample type the flow is called with. Tests that need
// doubles must widen these floats again instead of reading the reference directly, or the input
// would differ in its last digits.
std::vector<float> fixture_x() {
  std::vector<float> x;
  for (const auto& v : fixture().at("x")) x.push_back(static_cast<float>(v.get<double>()));
  return x;
}

// Broadband noise with a hum, reproducible.
std::vector<float> noisy_signal(std::size_t n, double fs, unsigned seed, double hum_amp = 0.5) {
  // The generator's sequence is fixed by the C++ standard, but the output of normal_distribution
  // is not. The samples repeat on one standard library and may differ on another, so tests should
  // compare with values computed from the same signal and not with hard-coded numbers.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    // The hum is at 50 Hz: at a rate of 8000 Hz one period is 160 samples, so 4096 samples hold
    // 25.6 periods.
    x[i] = static_cast<float>(hum_amp * std::sin(2 * M_PI * 50.0 * t) + noise(gen));
  }
  return x;
}

// The same values, as the flow converts them.
std::vector<double> as_double(const std::vector<float>& x) { return {x.begin(), x.end()}; }

// Passes only if f throws an E whose message contains text. The handler for E has to come before
// the one for std::exception, since the first matching handler wins and the general one would take
// every error.
template <class E>
void expect_error(const std::function<void()>& f, const std::string& text, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << what << ": " << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": wrong kind: " << error_line(e);
  }
}

// An analysis map whose spectrum peaks at `peak_hz` on a grid of n bins.
Value spectrum_analysis(std::size_t n, double step_hz, double peak_hz, const char* meta) {
  Value a = J(R"({"time_domain": {}, "psd": {"f": [], "psd": [], "meta": {}}, "tonal_peaks": []})");
  for (std::size_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) * step_hz;
    a["psd"]["f"].push_back(f);
    // The comparison is exact, so peak_hz must equal a bin index times step_hz to the last bit:
    // 790.0 is 79 * 10.0, and 0.5 is 5 * 0.1. A value that hits no bin, such as -1.0, gives a flat
    // spectrum of 1e-3.
    a["psd"]["psd"].push_back(f == peak_hz ? 1.0 : 1e-3);
  }
  a["psd"]["meta"] = J(meta);
  return a;
}

// ------------------------------------------------------------ apply_pipeline

TEST(ApplyPipeline, MatchesScipyForEveryStageType) {
  const std::vector<float> x = fixture_x();
  for (const auto& c : fixture().at("pipelines")) {
    const std::string name = c.at("name").get<std::string>();
    const std::vector<double> expected = as_doubles(c.at("y"));
    const std::vector<double> y = apply_pipeline(std::span<const float>(x), c.at("pipeline"));
    // The bound scales with the largest expected magnitude, so samples near a zero crossing are
    // not held to a tiny error of their own.
    expect_doubles_near(y, expected, 0.0, 1e-11 * max_abs(expected), name);
  }
}

// An empty list of stages hands the samples back unchanged, hence the exact comparison. An empty
// signal gives an empty result whatever the stages are; the despike stage here has no params at
// all, which is accepted, while a null params is an error in the test below.
TEST(ApplyPipeline, EmptyPipelineAndEmptySignal) {
  const std::vector<double> x = {1.5, -2.0, 0.25};
  EXPECT_EQ(apply_pipeline(std::span<const double>(x), Value::array()), x);
  const std::vector<double> none;
  EXPECT_TRUE(apply_pipeline(std::span<const double>(none),
                             J(R"([{"type": "despike"}, {"type": "fir_lpf", "taps": [0.5, 0.5]}])"))
                  .empty());
}

TEST(ApplyPipeline, PresentStagesThatCannotBeApplied) {
  struct Case {
    const char* name;
    const char* pipeline;
    const char* kind;  // "ValueError" or "TypeError"
    const char* text;
  };
  // Each row is a stage that is present but unusable. A wrong shape or value gives ValueError,
  // while a kernel that is not an integer, or a stage or params that is not a map, gives
  // TypeError. A boolean does not count as an integer, and neither does 5.0.
  const Case cases[] = {
      {"sos none", R"([{"type": "iir_notch", "sos": null}])", "ValueError", "sos array must be shape (n_sections, 6)"},
      {"sos empty", R"([{"type": "high_pass", "sos": []}])", "ValueError", "sos array must be shape (n_sections, 6)"},
      {"sos empty row", R"([{"type": "high_pass", "sos": [[]]}])", "ValueError", "sos array must be shape"},
      {"sos short row", R"([{"type": "iir_notch", "sos": [[1, 0, 0, 1, 0]]}])", "ValueError", "sos array must be shape"},
      {"sos flat of five", R"([{"type": "iir_notch", "sos": [1, 0, 0, 1, 0]}])", "ValueError", "sos array must be shape"},
      {"sos too deep", R"([{"type": "iir_notch", "sos": [[[1, 0, 0, 1, 0, 0]]]}])", "ValueError", "sos"},
      {"sos scalar", R"([{"type": "iir_notch", "sos": 1.0}])", "ValueError", "sos array must be shape"},
      {"sos a0 not one", R"([{"type": "iir_notch", "sos": [[1, 0, 0, 2, 0, 0]]}])", "ValueError", "sos[:, 3] should be all ones"},
      {"sos text entry", R"([{"type": "iir_notch", "sos": [[1, 0, "x", 1, 0, 0]]}])", "ValueError", "sos"},
      {"taps empty", R"([{"type": "fir_lpf", "taps": []}])", "ValueError", "v cannot be empty"},
      {"taps none", R"([{"type": "fir_lpf", "taps": null}])", "ValueError", "taps"},
      {"taps scalar", R"([{"type": "fir_lpf", "taps": 0.5}])", "ValueError", "taps"},
      {"taps nested", R"([{"type": "fir_lpf", "taps": [[0.5]]}])", "ValueError", "taps"},
      {"kernel even", R"([{"type": "despike", "params": {"kernel": 4}}])", "ValueError", "Each element of kernel_size should be odd."},
      {"kernel zero", R"([{"type": "despike", "params": {"kernel": 0}}])", "ValueError", "should be odd"},
      {"kernel negative", R"([{"type": "despike", "params": {"kernel": -3}}])", "ValueError", "positive odd integer"},
      {"kernel real", R"([{"type": "despike", "params": {"kernel": 5.0}}])", "TypeError", "kernel"},
      {"kernel text", R"([{"type": "despike", "params": {"kernel": "5"}}])", "TypeError", "kernel"},
      {"kernel boolean", R"([{"type": "despike", "params": {"kernel": true}}])", "TypeError", "kernel"},
      {"params none", R"([{"type": "despike", "params": null}])", "TypeError", "params"},
      {"stage not a map", R"([5])", "TypeError", "pipeline stage"},
      {"pipeline not a list", R"({"type": "despike"})", "TypeError", "pipeline"},
  };
  // The signal must not be empty: the stages return an empty result for an empty one, as the test
  // above shows, and no error would appear.
  const std::vector<double> x = {0.0, 1.0, 0.5, -0.5, 2.0, 0.0, 0.25};
  for (const auto& c : cases) {
    try {
      apply_pipeline(std::span<const double>(x), J(c.pipeline));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      // kind() is compared as C text, so STREQ is needed; EXPECT_EQ would compare pointers. An
      // exception outside the Error family is not caught here and fails the test as a whole.
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// ------------------------------------------------------------ the figure's data

TEST(DesignReportFigure, SpectraMatchScipyAndTextsFollowTheValues) {
  const std::vector<double> x = as_double(fixture_x());
  const double fs = fixture().at("fs").get<double>();
  // The whole signal is filtered once, and each case then takes the first n samples of both
  // signals. Filtering only the prefix would not be the same check for a stage that looks at later
  // samples.
  const std::vector<double> y =
      apply_pipeline(std::span<const double>(x), fixture().at("pipelines")[0].at("pipeline"));
  for (const auto& s : fixture().at("spectra")) {
    const std::size_t n = s.at("n").get<std::size_t>();
    const std::string name = "n = " + std::to_string(n);
    // The three SNR numbers are made up and have no link to the signals, which shows that the
    // texts are formatted from the arguments alone. One decimal goes into the labels, so 12.345
    // becomes 12.3 and -3.04 becomes -3.0, and two go into the title.
    const auto fig = detail::design_report_figure(std::span<const double>(x).first(n),
                                                  std::span<const double>(y).first(n), fs, 12.345, -3.04, 2.005);
    expect_doubles_near(fig.f_original, as_doubles(s.at("f")), 1e-12, 0.0, name + " f");
    expect_doubles_near(fig.f_filtered, as_doubles(s.at("f_filtered")), 1e-12, 0.0, name + " f");
    const auto po = as_doubles(s.at("p_original")), pf = as_doubles(s.at("p_filtered"));
    expect_doubles_near(fig.p_original, po, 1e-6, 1e-9 * max_abs(po), name + " original");
    expect_doubles_near(fig.p_filtered, pf, 1e-6, 1e-9 * max_abs(pf), name + " filtered");
    EXPECT_EQ(fig.original_label, "Original (SNR~12.3dB)");
    EXPECT_EQ(fig.filtered_label, "Filtered (SNR~-3.0dB)");
    EXPECT_EQ(fig.title, "Noise Cancellation Result (Improvement: 2.00dB)");  // 2.005 is below the half
  }
  // Values that are not finite are printed as nan, inf and -inf instead of raising, because an
  // unmeasurable SNR must not stop the report.
  const auto fig = detail::design_report_figure(x, y, fs, std::nan(""), INFINITY, -INFINITY);
  EXPECT_EQ(fig.original_label, "Original (SNR~nandB)");
  EXPECT_EQ(fig.filtered_label, "Filtered (SNR~infdB)");
  EXPECT_EQ(fig.title, "Noise Cancellation Result (Improvement: -infdB)");
  EXPECT_EQ(fig.xlabel, "Frequency (Hz)");
  EXPECT_EQ(fig.ylabel, "PSD (V**2/Hz)");
  // Inches times dots per inch gives the canvas of 1000 by 600 pixels that the PNG tests below
  // read back from the file.
  EXPECT_EQ(fig.width_in * fig.dpi, 1000.0);
  EXPECT_EQ(fig.height_in * fig.dpi, 600.0);
  EXPECT_EQ(fig.original_alpha, 0.7);
  EXPECT_EQ(fig.filtered_linewidth, 2.0);
  EXPECT_EQ(fig.grid_alpha, 0.3);
}

TEST(DesignReportFigure, SilentInputHasZeroSpectraAndRateZeroRaises) {
  const std::vector<double> zeros(5000, 0.0);
  const auto fig = detail::design_report_figure(zeros, zeros, 8000.0, 0.0, 0.0, 0.0);
  // 5000 samples give 2049 bins, which is 4096 / 2 + 1: the one-sided spectrum of a 4096-point
  // segment. The size is asserted first, since the loop would pass without checking anything on an
  // empty list.
  ASSERT_EQ(fig.p_original.size(), 2049u);
  for (double p : fig.p_original) EXPECT_EQ(p, 0.0);  // no floor
  EXPECT_THROW(detail::design_report_figure(zeros, zeros, 0.0, 0.0, 0.0, 0.0), ZeroDivisionError);
}

// ------------------------------------------------------------ the rewrite

TEST(WriteFileReplacing, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir("rewrite");
  const fs::path target = dir.path() / "noise_analysis.json";
  ASSERT_TRUE(detail::write_file_replacing(target, "first, a longer text"));
  // The mode is changed between the two writes, so the second one has to carry 0640 over. A
  // replacement made as a new file would otherwise come out with the default mode of new files.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(detail::write_file_replacing(target, "second"));
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"noise_analysis.json"});

  // A directory in the target's place: nothing replaced, no temporary left.
  fs::create_directory(dir.path() / "taken.json");
  // A file cannot take the place of a directory, and the call reports that with false and no
  // exception. The count of 2 afterwards is the first target and this directory; a forgotten
  // temporary would make it 3.
  EXPECT_FALSE(detail::write_file_replacing(dir.path() / "taken.json", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // No folder at all.
  EXPECT_FALSE(detail::write_file_replacing(dir.path() / "missing" / "a.json", "x"));
}

TEST(WriteFileReplacing, InPlaceGrowsOverwritesAndCuts) {
  TempDir dir("inplace");
  const fs::path target = dir.path() / "noise_analysis.json";
  struct Step {
    const char* name;
    std::string text;
  };
  // The order matters, because each step writes over the result of the one before. After 5000
  // characters, the text {} must leave a file of exactly 2 bytes, which fails if the old tail is
  // not cut off; the last step cuts the file to nothing.
  const Step steps[] = {{"new file", "{\"a\": 1}"},
                        {"longer", std::string(5000, 'x')},
                        {"shorter", "{}"},
                        {"empty", ""}};
  for (const auto& s : steps) {
    EXPECT_TRUE(detail::write_in_place(target, s.text)) << s.name;
    EXPECT_EQ(testing::read_file(target), s.text) << s.name;
  }
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_FALSE(detail::write_in_place(dir.path() / "folder.json", "x"));
  EXPECT_FALSE(detail::write_in_place(dir.path() / "missing" / "a.json", "x"));
}

// While it lives, no file can be opened: the soft limit on open files is
// the lowest free descriptor (calls by path, such as truncate, still work).
class NoFreeDescriptors {
 public:
  // open returns the lowest free descriptor, so every number below probe is in use. With probe 3
  // the soft limit becomes 3, and the next open would need descriptor 3, which is refused.
  // Descriptors that are already open go on working. The hard limit stays as it was, so the
  // destructor can raise the soft limit again without special rights.
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  // Not copyable: a copy would restore the limit when it is destroyed, while the first object is
  // still meant to hold it down.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  // The limits as they were before the constructor ran; the destructor puts them back.
  rlimit old_{};
};

TEST(WriteFileReplacing, NoFileCanBeOpenedLeavesThePreviousFileWhole) {
  TempDir dir("nofd");
  const fs::path target = dir.path() / "noise_analysis.json";
  const std::string before = "{\n  \"previous\": true\n}";
  struct Case {
    const char* name;
    std::string text;
    std::function<bool(const fs::path&, std::string_view)> write;
  };
  // Both writers get a text longer and a text shorter than the previous one. Cutting or growing a
  // file by its path still works without a descriptor, so a writer that changes the length before
  // it has the file open would damage it here.
  const Case cases[] = {
      {"replacing, longer text", std::string(5000, 'x'), detail::write_file_replacing},
      {"replacing, shorter text", "{}", detail::write_file_replacing},
      {"in place, longer text", std::string(5000, 'x'), detail::write_in_place},
      {"in place, shorter text", "{}", detail::write_in_place},
  };
  for (const auto& c : cases) {
    // Puts the previous text back, so that no case depends on what the one before it left.
    dir.write("noise_analysis.json", before);
    // Starts as true, so that only the writer's own answer can satisfy the check below.
    bool written = true;
    {
      // The inner block ends the object's life before the checks. Reading the file and listing the
      // folder need descriptors themselves and would fail while it is alive.
      NoFreeDescriptors no_fd;
      written = c.write(target, c.text);
    }
    EXPECT_FALSE(written) << c.name;
    const std::string after = testing::read_file(target);
    EXPECT_EQ(after.size(), before.size()) << c.name;
    // Equality is wrapped in EXPECT_TRUE, so a failure does not print thousands of characters; the
    // size check above tells how much was lost or added.
    EXPECT_TRUE(after == before) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

// ------------------------------------------------------------ the routes

TEST(AutoDesignRoutes, FlagsAndTheirTruthValues) {
  struct Case {
    const char* name;
    const char* meta;
    const char* reason;  // nullptr: the evaluation route
  };
  // The flags count as set by truthiness, not by type: any text that is not empty is set, even
  // "false", and so are NaN and 1. Null, 0, empty text and an empty list are not set. The type
  // flag must match "am" exactly, and drifting is tested before it.
  const Case cases[] = {
      {"drifting true", R"({"is_drifting": true})", "drifting_adaptive_smoothing_cutoff_0.15"},
      {"drifting text false is set", R"({"is_drifting": "false"})", "drifting_adaptive_smoothing_cutoff_0.15"},
      {"drifting NaN is set", R"({"is_drifting": NaN})", "drifting_adaptive_smoothing_cutoff_0.15"},
      {"drifting 1", R"({"is_drifting": 1})", "drifting_adaptive_smoothing_cutoff_0.15"},
      {"both flags: drifting first", R"({"is_drifting": true, "type": "am"})",
       "drifting_adaptive_smoothing_cutoff_0.15"},
      {"am", R"({"type": "am"})", "am_smoothing_pipeline"},
      {"am after a false drifting flag", R"({"is_drifting": 0, "type": "am"})", "am_smoothing_pipeline"},
      {"AM is another type", R"({"type": "AM"})", nullptr},
      {"drifting none", R"({"is_drifting": null})", nullptr},
      {"drifting empty text", R"({"is_drifting": ""})", nullptr},
      {"drifting empty list", R"({"is_drifting": []})", nullptr},
      {"no flags", R"({})", nullptr},
  };
  // This fs is the sampling rate and hides the namespace alias of the same name. Writing
  // fs::exists below still works, because the lookup of a name before :: skips variables.
  const double fs = 8000.0;
  const std::vector<float> x = noisy_signal(4096, fs, 3);
  for (const auto& c : cases) {
    TempDir dir("routes");
    // The map is made anew for each case, because auto_design adds keys to the one it is given.
    // The peak at 100 Hz is 0.025 of the 4000 Hz Nyquist frequency, which is below 0.2 and leads
    // to the cutoff 0.15.
    Value analysis = spectrum_analysis(64, 10.0, 100.0, c.meta);
    const Value r = auto_design(analysis, x, fs, dir.path());
    if (c.reason != nullptr) {
      EXPECT_EQ(r.value("routing_reason", ""), c.reason) << c.name;
      EXPECT_EQ(keys_of(r), (std::vector<std::string>{"pipeline", "design_notes", "routing_reason"})) << c.name;
      // The smoothing routes return before any figure is drawn, while the rewritten analysis is
      // there on every route.
      EXPECT_FALSE(fs::exists(dir.path() / "design_report.png")) << c.name;
    } else {
      EXPECT_FALSE(r.contains("routing_reason")) << c.name;
      EXPECT_TRUE(r.contains("guard")) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "noise_analysis.json")) << c.name;
  }
}

// The cutoff follows from the peak frequency divided by half the rate: below 0.2 it is 0.15, below
// 0.5 it is 0.25, and from 0.5 on it is 0.35. So 790 / 4000 = 0.1975 gives 0.15, and 800 / 4000 =
// 0.2 already gives 0.25. With ten bins or fewer the spectrum is not used and the cutoff is 0.20.
// A rate of 0 or below has no usable Nyquist frequency, so the peak frequency itself is compared
// with the limits.
TEST(AutoDesignRoutes, SmoothingTapsMatchScipyAtEveryCutoff) {
  struct Case {
    const char* name;
    std::size_t bins;
    double step_hz;
    double peak_hz;
    double fs;
    const char* cutoff;
  };
  // Nyquist 4000 Hz: 0.2 of it is 800 Hz, 0.5 of it 2000 Hz.
  const Case cases[] = {
      {"below 0.2", 401, 10.0, 790.0, 8000.0, "0.15"},
      {"exactly 0.2", 401, 10.0, 800.0, 8000.0, "0.25"},
      {"below 0.5", 401, 10.0, 1990.0, 8000.0, "0.25"},
      {"exactly 0.5", 401, 10.0, 2000.0, 8000.0, "0.35"},
      {"top", 401, 10.0, 4000.0, 8000.0, "0.35"},
      {"ten bins", 10, 10.0, 50.0, 8000.0, "0.20"},
      {"eleven bins", 11, 10.0, 50.0, 8000.0, "0.15"},
      {"rate 0: the peak frequency itself", 11, 0.1, 0.1, 0.0, "0.15"},
      {"rate 0 at 0.2", 11, 0.1, 0.2, 0.0, "0.25"},
      {"rate -1 at 0.5", 11, 0.1, 0.5, -1.0, "0.35"},
      {"rate -1 at 0.4", 11, 0.1, 0.4, -1.0, "0.25"},
  };
  const std::vector<float> x = noisy_signal(2048, 8000.0, 4);
  // Finds the reference taps by the cutoff written with two decimals, which avoids comparing
  // doubles. A cutoff that is not in the reference gives an empty list.
  auto taps_at = [](const std::string& cutoff) {
    for (const auto& r : fixture().at("routes").at("drifting"))
      if (core::format_fixed(r.at("cutoff").get<double>(), 2) == cutoff) return as_doubles(r.at("taps"));
    return std::vector<double>{};
  };
  for (const auto& c : cases) {
    TempDir dir("drift");
    Value analysis = spectrum_analysis(c.bins, c.step_hz, c.peak_hz, R"({"is_drifting": true})");
    const Value r = auto_design(analysis, x, c.fs, dir.path());
    EXPECT_EQ(r.at("routing_reason"), std::string("drifting_adaptive_smoothing_cutoff_") + c.cutoff) << c.name;
    // An assertion, not an expectation, because the next line takes element 0.
    ASSERT_EQ(r.at("pipeline").size(), 1u) << c.name;
    const Value& stage = r.at("pipeline")[0];
    EXPECT_EQ(keys_of(stage), (std::vector<std::string>{"type", "taps"})) << c.name;
    EXPECT_EQ(stage.at("type"), "fir_lpf");
    expect_doubles_near(as_doubles(stage.at("taps")), taps_at(c.cutoff), 1e-13, 1e-17, c.name);
  }
  // Lists of different lengths.
  Value analysis = spectrum_analysis(64, 10.0, 100.0, R"({"is_drifting": true})");
  // Now 63 levels stand against 64 bins. Lists that do not pair up are treated like a spectrum
  // that is too short, so the cutoff is the default 0.20 and not the 0.15 that the 100 Hz peak
  // would give.
  analysis["psd"]["psd"].erase(0);
  // The unnamed TempDir lives until the end of the whole statement, so its folder outlasts the
  // call.
  EXPECT_EQ(auto_design(analysis, x, 8000.0, TempDir("drift").path()).at("routing_reason"),
            "drifting_adaptive_smoothing_cutoff_0.20");

  TempDir dir("am");
  // The am route needs no spectrum: this map has neither bins nor levels, and the taps are the
  // same 41 values whatever the signal is.
  const Value am = auto_design(J(R"({"psd": {"meta": {"type": "am"}}})"), x, 8000.0, dir.path());
  const Value& stage = am.at("pipeline")[0];
  EXPECT_EQ(keys_of(stage), (std::vector<std::string>{"type", "taps"}));
  const auto expected = as_doubles(fixture().at("routes").at("am").at("taps"));
  ASSERT_EQ(expected.size(), 41u);
  expect_doubles_near(as_doubles(stage.at("taps")), expected, 1e-13, 1e-17, "am");
}

// When the peak search fails on a malformed spectrum, the route does not raise. It returns an
// empty pipeline with a reason of its own and keeps the notes of the design that was made before.
TEST(AutoDesignRoutes, DriftingRouteFailuresGiveTheEmptyPipeline) {
  const std::vector<float> x = noisy_signal(2048, 8000.0, 5);
  struct Case {
    const char* name;
    const char* psd;
  };
  const Case cases[] = {
      {"bins not a list", R"({"f": 5, "psd": [], "meta": {"is_drifting": true}})"},
      {"levels not a list", R"({"f": [], "psd": {}, "meta": {"is_drifting": true}})"},
      {"levels none", R"({"f": [1,2,3,4,5,6,7,8,9,10,11], "psd": null, "meta": {"is_drifting": true}})"},
      {"a none level", R"({"f": [1,2,3,4,5,6,7,8,9,10,11], "psd": [1,1,1,1,null,1,1,1,1,1,1],
                            "meta": {"is_drifting": true}})"},
      {"peak bin is text", R"({"f": [1,2,3,"x",5,6,7,8,9,10,11], "psd": [1,1,1,9,1,1,1,1,1,1,1],
                                 "meta": {"is_drifting": true}})"},
  };
  for (const auto& c : cases) {
    // A tonal peak keeps the design's own drifting-tone fallback away from the lists.
    Value analysis = J(R"({"tonal_peaks": [{"freq": 100.0, "prominence": 12.0}]})");
    analysis["psd"] = J(c.psd);
    // Computed before auto_design is called, since that call can add alias keys to the map and the
    // notes are compared with those of the map as given.
    const Value design = auto_design::auto_design_from_analysis(analysis, 8000.0);
    const Value r = auto_design(analysis, x, 8000.0, TempDir("fail").path());
    EXPECT_EQ(r.at("routing_reason"), "drifting_skip_fallback_failed") << c.name;
    EXPECT_EQ(r.at("pipeline"), Value::array()) << c.name;
    EXPECT_EQ(r.at("design_notes"), design.at("design_notes")) << c.name;  // still the design's notes
  }
  // A NaN level is the largest: its bin is the peak.
  Value analysis = spectrum_analysis(401, 10.0, -1.0, R"({"is_drifting": true})");
  // The other levels are all 1e-3, so nothing but the NaN marks bin 300. That bin is 3000 Hz, or
  // 0.75 of the Nyquist frequency, hence 0.35.
  analysis["psd"]["psd"][300] = std::nan("");
  EXPECT_EQ(auto_design(analysis, x, 8000.0, TempDir("nan").path()).at("routing_reason"),
            "drifting_adaptive_smoothing_cutoff_0.35");
}

// ------------------------------------------------------------ analysis sources

TEST(AutoDesignSources, StoredFileMapOrTheSamples) {
  const double fs = 8000.0;
  const std::vector<float> x = noisy_signal(8192, fs, 6);
  // Analysing the same samples directly gives the exact text that the flow must write when it has
  // no stored analysis to use.
  const Value computed = ai_noise_analyzer::infer::analyze_noise(x, fs);
  const std::string computed_text = core::to_json_text(computed);

  // No usable path: the samples are analysed.
  for (Value source : {Value(), Value("no/such/file.json"), Value(""), Value(5), Value::array()}) {
    TempDir dir("src");
    auto_design(source, x, fs, dir.path() / "made" / "here");
    EXPECT_EQ(testing::read_file(dir.path() / "made" / "here" / "noise_analysis.json"), computed_text)
        << source.dump();
  }

  // A stored file, rewritten into the output folder, also over itself.
  TempDir dir("stored");
  // The am type keeps these calls on the short route. The extra key shows that unknown entries,
  // NaN included, come through reading and writing unchanged.
  Value stored = J(R"({"psd": {"f": [0.0, 1.0], "psd": [1.0, 2.0], "meta": {"type": "am"}}, "extra": NaN})");
  const std::string path = dir.write("mine.json", core::to_json_text(stored));
  auto_design(Value(path), x, fs, dir.path() / "out");
  EXPECT_EQ(testing::read_file(dir.path() / "out" / "noise_analysis.json"), core::to_json_text(stored));
  // Input and output are the same file here, so it has to be read completely before it is
  // rewritten.
  const std::string self = dir.write("noise_analysis.json", core::to_json_text(stored));
  auto_design(Value(self), x, fs, dir.path());
  EXPECT_EQ(testing::read_file(self), core::to_json_text(stored));

  // The caller's map gains the aliases after the file was written without them.
  Value mine = stored;
  const Value r = auto_design(mine, x, fs, dir.path() / "map");
  EXPECT_EQ(testing::read_file(dir.path() / "map" / "noise_analysis.json"), core::to_json_text(stored));
  // The aliases freq and p are copies of f and psd, added at the end because the map keeps
  // insertion order. The file must not contain them, so the write has to come before they are
  // added.
  EXPECT_EQ(keys_of(mine.at("psd")), (std::vector<std::string>{"f", "psd", "meta", "freq", "p"}));
  EXPECT_EQ(mine["psd"]["freq"], stored["psd"]["f"]);
  EXPECT_EQ(mine["psd"]["p"], stored["psd"]["psd"]);
  EXPECT_EQ(r.at("routing_reason"), "am_smoothing_pipeline");
  // Aliases only for what is there.
  Value only_f = J(R"({"psd": {"f": [1.0], "meta": {"type": "am"}}})");
  auto_design(only_f, x, fs, dir.path() / "map2");
  EXPECT_EQ(keys_of(only_f.at("psd")), (std::vector<std::string>{"f", "meta", "freq"}));
}

TEST(AutoDesignSources, NoAnalysisOrAWrongShapeRaisesBeforeAnythingIsWritten) {
  const double fs = 8000.0;
  const std::vector<float> longer = noisy_signal(2048, fs, 7);
  // 511 samples is one short of the 512 that the analysis needs.
  const std::vector<float> short_x = noisy_signal(511, fs, 7);
  TempDir dir("noanalysis");
  const std::string null_file = dir.write("null.json", "null");
  const std::string list_file = dir.write("list.json", "[1, 2]");
  const std::string bad_file = dir.write("bad.json", "{\"psd\": ");
  struct Case {
    const char* name;
    Value source;
    const std::vector<float>* x;
    const char* kind;
  };
  // A null or a list in place of psd or meta is refused, whereas a missing entry is fine: later
  // tests run with an empty psd map. An existing path that is a folder raises OSError, unlike a
  // path that does not exist, which falls back to the samples.
  const Case cases[] = {
      {"fewer than 512 samples", Value(), &short_x, "ValueError"},
      {"stored none", Value(null_file), &longer, "ValueError"},
      {"stored list", Value(list_file), &longer, "TypeError"},
      {"stored malformed", Value(bad_file), &longer, "ValueError"},
      {"a folder", Value(dir.path().string()), &longer, "OSError"},
      {"psd not a map", J(R"({"psd": [1, 2]})"), &longer, "TypeError"},
      {"meta not a map", J(R"({"psd": {"meta": "am"}})"), &longer, "TypeError"},
      {"psd none", J(R"({"psd": null})"), &longer, "TypeError"},
      {"psd empty list", J(R"({"psd": []})"), &longer, "TypeError"},
      {"meta none", J(R"({"psd": {"meta": null}})"), &longer, "TypeError"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "out";
    // The table is const, and auto_design needs a source it may change.
    Value source = c.source;
    try {
      auto_design(source, *c.x, fs, out);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
    // The output folder itself must not exist, so every one of these checks has to run before the
    // folder is created.
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  // Two channels are refused with the analysis's own error, also with a map.
  const std::vector<float> stereo(4096, 0.1f);
  // 4096 values seen as 2048 rows of 2 channels. With a map given, the samples are not analysed,
  // so the channel check cannot be left to the analysis alone.
  const auto view = ai_noise_analyzer::infer::SampleView::matrix(stereo, 2048, 2);
  expect_error<ValueError>([&] { auto_design(Value(), view, fs, dir.path() / "out"); }, "2 channels", "analysed");
  expect_error<ValueError>([&] { auto_design(J(R"({"psd": {}})"), view, fs, dir.path() / "out"); }, "2 channels",
                           "given");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(AutoDesignRewrite, AFailedRewriteLeavesThePreviousFile) {
  const double fs = 8000.0;
  const std::vector<float> x = noisy_signal(2048, fs, 8);
  TempDir dir("rewrite");
  const std::string before = "{\n  \"previous\": true\n}";
  const std::string target = dir.write("noise_analysis.json", before);

  // Nested deeper than the writer allows: the text cannot be made.
  Value deep = J(R"({"psd": {"meta": {"type": "am"}}})");
  // Walks down the map: each turn adds an empty map under n and steps into it. Only the innermost
  // map is changed, so the pointer stays valid.
  Value* level = &deep;
  for (int i = 0; i < core::kMaxJsonDepth + 5; ++i) {
    (*level)["n"] = Value::object();
    level = &(*level)["n"];
  }
  const Value r = auto_design(deep, x, fs, dir.path());
  // The route is chosen from the map in memory, so a text that cannot be written does not stop the
  // design. The previous file stays and the caller gets no error.
  EXPECT_EQ(r.at("routing_reason"), "am_smoothing_pipeline");
  EXPECT_EQ(testing::read_file(target), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // An output folder below a regular file: nothing is written anywhere.
  const std::string file = dir.write("plain", "x");
  // The folder cannot be created below a regular file. The am route still returns normally,
  // because it draws no figure; on the evaluation route the same folder raises, as a test further
  // down shows.
  auto_design(J(R"({"psd": {"meta": {"type": "am"}}})"), x, fs, fs::path(file) / "sub");
  EXPECT_EQ(testing::read_file(file), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// ------------------------------------------------------------ the evaluation route

TEST(AutoDesignEvaluation, RecordMatchesTheDesignAndItsDiagnosis) {
  const double fs = 8000.0;
  const std::vector<float> x = noisy_signal(16384, fs, 9);
  const std::vector<double> xd = as_double(x);
  const Value spec = J(R"({"min_tonal_suppression_db": 20})");
  TempDir dir("eval");
  // An empty source has the samples analysed. The result is not handed back, so the test reads it
  // from the written file and repeats the design, metrics and diagnosis from it with the same
  // spec.
  Value source;
  const Value r = auto_design(source, x, fs, dir.path(), spec);
  const Value analysis = core::read_json_file(dir.path() / "noise_analysis.json");
  const Value design = auto_design::auto_design_from_analysis(analysis, fs, spec);

  EXPECT_EQ(r.at("pipeline"), design.at("pipeline"));
  EXPECT_EQ(r.at("design_notes"), design.at("design_notes"));
  // A rollback would add a key and change the diagnosis, so the comparisons below hold only
  // without one.
  ASSERT_FALSE(r.contains("partial_rollback"));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"pipeline", "design_notes", "metrics_summary", "guard",
                                                  "design_diagnosis"}));
  EXPECT_EQ(keys_of(r.at("metrics_summary")),
            (std::vector<std::string>{"snr_improvement_db", "snr_before_db", "snr_after_db"}));
  const Value after = metrics_engine::compute_all_metrics(design, analysis, xd, fs);
  // Compared as text, because NaN is never equal to NaN and a comparison of the values would fail
  // on equal records.
  EXPECT_EQ(core::to_json_text(r.at("design_diagnosis")),  // NaN included
            core::to_json_text(logic::design_diagnosis::build_design_diagnosis(analysis, design, after, spec)));
}

TEST(AutoDesignEvaluation, SummaryHoldsTheMeasuredValuesWhenTheGuardPasses) {
  const double fs = 8000.0;
  std::mt19937 gen(10);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<float> x(16384);
  for (float& v : x) v = static_cast<float>(noise(gen));
  const std::vector<double> xd = as_double(x);
  const Value analysis = J(R"({"psd": {}, "tonal_peaks": [{"freq": 300.0, "prominence": 12.0}]})");
  const Value design = auto_design::auto_design_from_analysis(analysis, fs);
  const Value before = metrics_engine::compute_all_metrics(J(R"({"pipeline": []})"), analysis, xd, fs);
  const Value after = metrics_engine::compute_all_metrics(design, analysis, xd, fs);
  const double b = before.at("snr_before_db").get<double>(), a = after.at("snr_after_db").get<double>();
  ASSERT_TRUE(std::isfinite(b) && std::isfinite(a));
  // The guard allows a loss of up to 0.2 dB. This assertion and the one before it check the
  // assumption on the signal, so a different noise sequence stops the test here and not in a
  // misleading check below.
  ASSERT_GE(a, b - 0.2) << "this signal is meant to pass the guard";

  const Value r = auto_design(Value(analysis), x, fs, TempDir("pass").path());
  EXPECT_EQ(r.at("guard"), J(R"({"pass": true})"));
  EXPECT_EQ(r.at("metrics_summary").at("snr_before_db").get<double>(), b);
  EXPECT_EQ(r.at("metrics_summary").at("snr_after_db").get<double>(), a);
  // The improvement as measured, which is not after - before (the bands differ).
  EXPECT_EQ(r.at("metrics_summary").at("snr_improvement_db"), after.at("snr_improvement_db"));
  // Guards against computing the summary's improvement as a plain difference of the two SNR values
  // beside it.
  EXPECT_NE(r.at("metrics_summary").at("snr_improvement_db").get<double>(), a - b);
}

// A strong noise band around 1.3 kHz over a weak floor: one wide notch on it
// lowers the SNR of the whole band, so the rollback drops it.
std::vector<float> band_noise(std::size_t n, double fs) {
  std::mt19937 gen(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> w(n);
  for (double& v : w) v = noise(gen);
  // The low-pass at 1600 Hz followed by the high-pass at 1000 Hz leaves the band between them. The
  // floor added below has a hundredth of the amplitude of the noise before filtering.
  const auto b = dsp::butter_ba(2, 1000.0, "highpass", fs);
  const auto l = dsp::butter_ba(2, 1600.0, "lowpass", fs);
  std::vector<double> band = dsp::lfilter(b.b, b.a, dsp::lfilter(l.b, l.a, w));
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(band[i] + 0.01 * noise(gen));
  return x;
}

TEST(AutoDesignEvaluation, RollbackDropsTheNotchOfTheCopyOnly) {
  const double fs = 8000.0;
  const std::vector<float> x = band_noise(32768, fs);
  const std::vector<double> xd = as_double(x);
  Value analysis = J(R"({"psd": {}, "tonal_peaks": [{"freq": 1300.0, "prominence": 15.0, "bandwidth": 200.0}]})");
  const Value design = auto_design::auto_design_from_analysis(analysis, fs);
  // Later lines rely on this order: index 0 is the notch, which is tried alone and then erased
  // from the copy.
  ASSERT_EQ(design.at("pipeline").size(), 2u);  // the notch and the FIR

  // The trigger, from the measured values.
  const Value before = metrics_engine::compute_all_metrics(J(R"({"pipeline": []})"), analysis, xd, fs);
  const Value after = metrics_engine::compute_all_metrics(design, analysis, xd, fs);
  const double b = before.at("snr_before_db").get<double>(), a = after.at("snr_after_db").get<double>();
  // Two conditions are needed for the rollback: the whole design loses more than 0.2 dB, and so
  // does the notch on its own, which is how the trial measures it.
  ASSERT_LT(a, b - 0.2);
  Value trial = J(R"({"pipeline": []})");
  trial["pipeline"].push_back(design.at("pipeline")[0]);
  ASSERT_LT(metrics_engine::compute_all_metrics(trial, analysis, xd, fs).at("snr_after_db").get<double>(), b - 0.2);

  TempDir dir("rollback");
  Value source = analysis;
  const Value r = auto_design(source, x, fs, dir.path());
  EXPECT_EQ(r.at("pipeline"), design.at("pipeline"));  // the returned pipeline keeps the notch
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"pipeline", "design_notes", "partial_rollback", "metrics_summary",
                                                  "guard", "design_diagnosis"}));
  EXPECT_EQ(r.at("partial_rollback"), true);
  // A failed guard reports the SNR before as both values, and the summary shows an improvement of
  // 0 to match. The numbers are spliced in with json_real, so the expected map holds the same
  // doubles as the record.
  const Value guard = J((R"({"pass": false, "reason": "snr_degradation", "before": )" + core::json_real(b) +
                         R"(, "after": )" + core::json_real(b) + "}")
                            .c_str());
  EXPECT_EQ(r.at("guard"), guard);
  EXPECT_EQ(r.at("metrics_summary"), J((R"({"snr_improvement_db": 0.0, "snr_before_db": )" + core::json_real(b) +
                                        R"(, "snr_after_db": )" + core::json_real(b) + "}")
                                           .c_str()));
  // The diagnosis describes the copy without the notch.
  Value copy = design;
  copy["pipeline"].erase(0);
  const Value m = metrics_engine::compute_all_metrics(copy, analysis, xd, fs);
  EXPECT_EQ(core::to_json_text(r.at("design_diagnosis")),
            core::to_json_text(logic::design_diagnosis::build_design_diagnosis(analysis, copy, m)));
}

// Without tonal peaks the design is a single stage. There is no notch to drop, so the
// partial_rollback key is absent, yet the guard still fails and the summary reports no
// improvement.
TEST(AutoDesignEvaluation, NoNotchNoRollbackButADegradedGuard) {
  const double fs = 8000.0;
  const std::vector<float> x = band_noise(32768, fs);
  const Value r = auto_design(J(R"({"psd": {}, "tonal_peaks": []})"), x, fs, TempDir("nonotch").path());
  ASSERT_EQ(r.at("pipeline").size(), 1u);
  EXPECT_FALSE(r.contains("partial_rollback"));
  EXPECT_EQ(r.at("guard").at("pass"), false);
  EXPECT_EQ(r.at("metrics_summary").at("snr_improvement_db"), 0.0);
  EXPECT_EQ(r.at("metrics_summary").at("snr_after_db"), r.at("metrics_summary").at("snr_before_db"));
}

// All-zero samples give an SNR of NaN. The guard passes with a reason, since a loss cannot be
// shown, and all values of the summary stay NaN instead of turning into 0.
TEST(AutoDesignEvaluation, SilentInputIsNotMeasurable) {
  const std::vector<float> x(8192, 0.0f);
  TempDir dir("silent");
  const Value r = auto_design(Value(), x, 8000.0, dir.path());
  EXPECT_EQ(r.at("guard"), J(R"({"pass": true, "reason": "snr_nan"})"));
  for (const auto& [k, v] : r.at("metrics_summary").items()) EXPECT_TRUE(std::isnan(v.get<double>())) << k;
  // The figure of all-zero spectra is still drawn.
  const auto size = testing::png_size(dir.path() / "design_report.png");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 1000);
  EXPECT_EQ(size->height, 600);
}

TEST(AutoDesignEvaluation, DesignReportIsAFullCanvasPng) {
  const double fs = 8000.0;
  const std::vector<float> x = noisy_signal(8192, fs, 12);
  TempDir dir("png");
  // The old content is not a PNG, so a size can be read afterwards only if the report has replaced
  // it.
  const std::string old = dir.write("design_report.png", "old");
  auto_design(Value(), x, fs, dir.path());
  const auto size = testing::png_size(old);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 1000);
  EXPECT_EQ(size->height, 600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no particular order, so the names are sorted before
  // the comparison. The exact list also shows that no temporary file is left.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"design_report.png", "noise_analysis.json"}));

  // Below a regular file the figure cannot be saved: that error reaches the caller.
  const std::string file = dir.write("plain", "x");
  EXPECT_THROW(auto_design(Value(), x, fs, fs::path(file) / "sub"), OSError);
}

TEST(PartialRollback, KeepsAtExactlyTheToleranceAndTrialsOnlyKeptStages) {
  // The empty sos and the single tap do not matter, because the stages are not applied here: the
  // callback stands in for the measurement. The center values just number the notches so that they
  // can be told apart.
  const Value pipeline = J(R"([{"type": "high_pass", "sos": []}, {"type": "iir_notch", "center": 1},
                               {"type": "iir_notch", "center": 2}, {"type": "iir_notch", "center": 3},
                               {"type": "fir_lpf", "taps": [1]}])");
  const double before = 10.0;
  struct Case {
    const char* name;
    std::vector<double> snrs;  // per notch trial, in order
    std::vector<int> kept_centres;
  };
  const Case cases[] = {
      {"all kept, one exactly at the tolerance", {10.0, before - 0.2, 12.0}, {1, 2, 3}},
      {"just below drops", {std::nextafter(before - 0.2, 0.0), 10.0, 10.0}, {2, 3}},
      {"NaN drops", {10.0, std::nan(""), 10.0}, {1, 3}},
      {"all dropped", {0.0, 0.0, 0.0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Value> trials;
    const Value kept = detail::partial_rollback(pipeline, before, [&](const Value& trial) {
      trials.push_back(trial);
      // The trial is stored first, so size() - 1 is the index of the current call and picks its
      // SNR from the list.
      return c.snrs[trials.size() - 1];
    });
    std::vector<int> centres;
    for (const auto& s : kept)
      if (s.at("type") == "iir_notch") centres.push_back(s.at("center").get<int>());
    EXPECT_EQ(centres, c.kept_centres) << c.name;
    // The first and last stages are not notches. They stay in place in every case, without a trial
    // of their own.
    EXPECT_EQ(kept.front(), pipeline.front()) << c.name;
    EXPECT_EQ(kept.back(), pipeline.back()) << c.name;
    ASSERT_EQ(trials.size(), 3u) << c.name;
    // Each trial: the stages kept so far, then the notch; no notes.
    for (std::size_t i = 0; i < trials.size(); ++i) {
      EXPECT_EQ(keys_of(trials[i]), std::vector<std::string>{"pipeline"}) << c.name;
      const Value& p = trials[i].at("pipeline");
      EXPECT_EQ(p.back().at("center").get<int>(), static_cast<int>(i) + 1) << c.name;
      std::vector<int> earlier;
      // Takes the notches between the high-pass at index 0 and the one on trial at the end. In the
      // NaN case the third trial is the high-pass, notch 1 and notch 3, so earlier is {1}: notch 2
      // was dropped and must not come back. Writing k + 1 < size avoids subtracting from an
      // unsigned size.
      for (std::size_t k = 1; k + 1 < p.size(); ++k) earlier.push_back(p[k].at("center").get<int>());
      std::vector<int> expected_earlier;
      for (int centre : c.kept_centres)
        if (centre < static_cast<int>(i) + 1) expected_earlier.push_back(centre);
      EXPECT_EQ(earlier, expected_earlier) << c.name << " trial " << i;
    }
  }
}

// A loss of exactly 0.2 dB passes and 0.3 dB fails. The failed form gives 10.0 for after although
// 9.7 was measured, because it reports the state without the filter. If either value is not
// finite, infinity included, the guard passes with the reason snr_nan.
TEST(SnrGuard, Forms) {
  EXPECT_EQ(detail::snr_guard(10.0, 10.0 - 0.2), J(R"({"pass": true})"));
  EXPECT_EQ(detail::snr_guard(10.0, 9.7), J(R"({"pass": false, "reason": "snr_degradation", "before": 10.0, "after": 10.0})"));
  EXPECT_EQ(keys_of(detail::snr_guard(10.0, 0.0)), (std::vector<std::string>{"pass", "reason", "before", "after"}));
  EXPECT_EQ(detail::snr_guard(std::nan(""), 1.0), J(R"({"pass": true, "reason": "snr_nan"})"));
  EXPECT_EQ(detail::snr_guard(1.0, INFINITY), J(R"({"pass": true, "reason": "snr_nan"})"));
}

}  // namespace
}  // namespace tonewell::filter_designer::pipeline_auto
