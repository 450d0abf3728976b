/*
 * Checks how stages, designs, specifications and tonal peaks held as JSON are read: what counts as
 * absent, what converts, and the exact text of the error when a value is refused. The inputs are
 * written as JSON text and parsed where they are used, so a case states its input, its result and
 * its error side by side. Calls that are expected to throw run through one helper that turns the
 * exception into a string, which is then compared whole. Much of the checking is about near misses
 * such as 0, null, empty text, [] and [[]], which one reading mode takes as absent and another
 * takes as a value.
 */
#include "tonewell/filter_designer/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "filter_designer/design_test_support.h"
#include "tonewell/core/error.h"

namespace tonewell::filter_designer::records {
namespace {

using testing::J;

// The error a call raises, as "Kind: message", or "" when it raises nothing.
std::string raised(const std::function<void()>& f) {
  // Only Error is caught, so an exception of another type leaves the helper and fails the test
  // instead of being compared as text.
  try {
    f();
  } catch (const Error& e) {
    // The kind goes in front so that the right message under the wrong error type still fails the
    // comparison.
    return std::string(e.kind()) + ": " + e.what();
  }
  return "";
}

// The presence mode decides whether the stage has sections at all, and the shape decides how they
// are then checked. The value [[]] shows the split: holds_a_value gives nullopt, while set and
// key_present let it through to the matrix check, which refuses it.
TEST(Records, NotchSectionsByShapeAndPresence) {
  struct Case {
    const char* name;
    const char* stage;
    SectionShape shape;
    SectionsPresent present;
    int rows;  // -1: none (nullopt)
    // When this is not empty the row count is not compared, so the 0 in those cases is a filler.
    // The 0 of "six: flat of seven" is real: a result that exists but has no rows.
    const char* error;
  };
  // The matrix shape takes a flat list of six numbers as one row and wants 1 as the fourth number,
  // so [1, 2, 3, 2, 5, 6] is refused. The rows_of_six shape filters instead: of the three rows in
  // "six: others skipped" it drops [1, 2] and keeps the one whose fourth number is 4, which leaves
  // 2. A flat list of seven numbers leaves no rows and raises nothing, but a bare 7 after a proper
  // row raises, because a number has no length.
  const Case cases[] = {
      {"matrix: one row", R"({"sos": [[1, 2, 3, 1, 5, 6]]})", SectionShape::matrix, SectionsPresent::holds_a_value, 1, ""},
      {"matrix: flat row", R"({"sos": [1, 2, 3, 1, 5, 6]})", SectionShape::matrix, SectionsPresent::holds_a_value, 1, ""},
      {"matrix: [[]] holds no value", R"({"sos": [[]]})", SectionShape::matrix, SectionsPresent::holds_a_value, -1, ""},
      {"matrix: [[]] is set", R"({"sos": [[]]})", SectionShape::matrix, SectionsPresent::set, 0,
       "ValueError: sos array must be shape (n_sections, 6)"},
      {"matrix: missing", R"({})", SectionShape::matrix, SectionsPresent::holds_a_value, -1, ""},
      {"matrix: ragged", R"({"sos": [[1, 2, 3, 1, 5, 6], [1, 2]]})", SectionShape::matrix,
       SectionsPresent::holds_a_value, 0, "ValueError: sos array must be shape (n_sections, 6)"},
      {"matrix: a0", R"({"sos": [[1, 2, 3, 2, 5, 6]]})", SectionShape::matrix, SectionsPresent::holds_a_value, 0,
       "ValueError: sos[:, 3] should be all ones"},
      {"matrix: value", R"({"sos": [[1, 2, "x", 1, 5, 6]]})", SectionShape::matrix, SectionsPresent::holds_a_value,
       0, "ValueError: sos: cannot convert 'x' to a number"},
      {"matrix: zero is a value", R"({"sos": 0})", SectionShape::matrix, SectionsPresent::holds_a_value, 0,
       "ValueError: sos array must be shape (n_sections, 6)"},
      {"key present: none", R"({"sos": null})", SectionShape::matrix, SectionsPresent::key_present, 0,
       "ValueError: sos array must be shape (n_sections, 6)"},
      {"key present: empty", R"({"sos": []})", SectionShape::matrix, SectionsPresent::key_present, 0,
       "ValueError: sos array must be shape (n_sections, 6)"},
      {"key present: [[]]", R"({"sos": [[]]})", SectionShape::matrix, SectionsPresent::key_present, 0,
       "ValueError: sos array must be shape (n_sections, 6)"},
      {"key present: flat row", R"({"sos": [1, 2, 3, 1, 5, 6]})", SectionShape::matrix, SectionsPresent::key_present,
       1, ""},
      {"key absent", R"({})", SectionShape::matrix, SectionsPresent::key_present, -1, ""},
      {"six: zero is not set", R"({"sos": 0})", SectionShape::rows_of_six, SectionsPresent::set, -1, ""},
      {"six: others skipped", R"({"sos": [[1, 2, 3, 1, 5, 6], [1, 2], [1, 2, 3, 4, 5, 6]]})",
       SectionShape::rows_of_six, SectionsPresent::set, 2, ""},
      {"six: flat of seven", R"({"sos": [1, 2, 3, 1, 5, 6, 7]})", SectionShape::rows_of_six, SectionsPresent::set, 0,
       ""},
      {"six: a map", R"({"sos": {"a": 1}})", SectionShape::rows_of_six, SectionsPresent::set, 0,
       "TypeError: the sos of stage 2 must be a list, not dict"},
      {"six: row without length", R"({"sos": [[1, 2, 3, 1, 5, 6], 7]})", SectionShape::rows_of_six,
       SectionsPresent::set, 0, "TypeError: object of type 'int' has no len(): sos row 1 of stage 2"},
  };
  for (const auto& c : cases) {
    const Value stage = J(c.stage);
    // Declared outside the lambda so that the result outlives the call; if the call throws, the
    // assignment does not happen and this stays empty.
    std::optional<Sections> got;
    // The last argument is the label that turns up in messages such as "the sos of stage 2".
    const std::string error = raised([&] { got = notch_sections(stage, c.shape, c.present, "stage 2"); });
    EXPECT_EQ(error, c.error) << c.name;
    // After an expected error there is no result to look at.
    if (!error.empty()) continue;
    // Mapping nullopt to -1 keeps "no sections" apart from a result with 0 rows.
    EXPECT_EQ(got ? static_cast<int>(got->rows.size()) : -1, c.rows) << c.name;
    // The rule of one entry in values for each row is checked for the matrix shape alone.
    if (got && c.shape == SectionShape::matrix) {
      EXPECT_EQ(got->values.size(), got->rows.size()) << c.name;
    }
  }
}

// The reading mode decides what the same taps mean. For [[]], numbers gives none, list gives one
// element, and numbers_when_present raises because [] is not a number.
TEST(Records, TapsAndCutoff) {
  struct Case {
    const char* name;
    const char* stage;
    TapsReading reading;
    int taps;  // -1: none
    // As in the sections test, the expected count is compared only when this is empty.
    const char* error;
  };
  // Under numbers_when_present a missing key alone means none: null, [] and [[]] each raise, with
  // three different messages. Under list, empty text is taken as not set, while "ab" is a type
  // error.
  const Case cases[] = {
      {"numbers", R"({"taps": [0.5, 0.5]})", TapsReading::numbers, 2, ""},
      {"numbers: [[]] holds none", R"({"taps": [[]]})", TapsReading::numbers, -1, ""},
      {"numbers: not a list", R"({"taps": 3})", TapsReading::numbers, 0, "ValueError: taps must be a list of numbers, got 3"},
      {"numbers: a value", R"({"taps": [1, "x"]})", TapsReading::numbers, 0, "ValueError: taps: cannot convert 'x' to a number"},
      {"list: [[]] is set", R"({"taps": [[]]})", TapsReading::list, 1, ""},
      {"when present: absent", R"({})", TapsReading::numbers_when_present, -1, ""},
      {"when present: one", R"({"taps": [0.5]})", TapsReading::numbers_when_present, 1, ""},
      {"when present: empty", R"({"taps": []})", TapsReading::numbers_when_present, 0, "ValueError: v cannot be empty"},
      {"when present: none", R"({"taps": null})", TapsReading::numbers_when_present, 0,
       "ValueError: taps must be a list of numbers, got None"},
      {"when present: [[]]", R"({"taps": [[]]})", TapsReading::numbers_when_present, 0,
       "ValueError: taps: cannot convert [] to a number"},
      {"list: empty text", R"({"taps": ""})", TapsReading::list, -1, ""},
      {"list: text", R"({"taps": "ab"})", TapsReading::list, 0,
       "TypeError: the taps of the fir_lpf stage must be a list of reals, not str"},
  };
  for (const auto& c : cases) {
    const Value stage = J(c.stage);
    std::optional<Taps> got;
    const std::string error = raised([&] { got = fir_taps(stage, c.reading); });
    EXPECT_EQ(error, c.error) << c.name;
    if (error.empty()) {
      EXPECT_EQ(got ? static_cast<int>(got->list->size()) : -1, c.taps) << c.name;
    }
  }
  // The default 7.0 is for a missing key. A cutoff that is present but null goes on to the
  // conversion and raises.
  EXPECT_EQ(fir_cutoff(J(R"({})"), 7.0), 7.0);
  EXPECT_EQ(raised([] { fir_cutoff(J(R"({"cutoff": null})"), 7.0); }), "ValueError: cutoff: cannot convert None to a number");
  // This reader is lenient where fir_cutoff is strict: text that is not a number falls back to the
  // default, and "300" still converts to 300.0.
  EXPECT_EQ(fir_band_edge(J(R"({"cutoff": "x"})"), 7.0), 7.0);
  EXPECT_EQ(fir_band_edge(J(R"({"cutoff": "300"})"), 7.0), 300.0);
  // A cutoff of 0 is taken as not set, not as a frequency of zero.
  EXPECT_EQ(fir_cutoff_value(J(R"({"cutoff": 0})")), nullptr);
  // Unreadable text gives no center instead of an error, while numeric text is converted.
  EXPECT_EQ(notch_center(J(R"({"center": "x"})")), std::nullopt);
  EXPECT_EQ(notch_center(J(R"({"center": "60"})")), 60.0);
  // Without a reading argument the kernel is 3 when the key is missing, and the real 5.0 passes as
  // 5. The strict reading in the table below refuses that same 5.0.
  EXPECT_EQ(despike_kernel(J(R"({"params": {}})")), 3);
  EXPECT_EQ(despike_kernel(J(R"({"params": {"kernel": 5}})")), 5);
  EXPECT_EQ(despike_kernel(J(R"({"params": {"kernel": 5.0}})")), 5);

  struct KernelCase {
    const char* name;
    const char* stage;
    std::int64_t kernel;
    const char* error;
  };
  // A missing params map, or a null kernel inside it, gives 3, but params that is itself null is
  // an error. Zero gets the message about odd sizes, while -3, which is odd, gets the one about
  // being positive. Text and true are refused by type, with no attempt to convert them.
  const KernelCase kernels[] = {
      {"no params", R"({})", 3, ""},
      {"none", R"({"params": {"kernel": null}})", 3, ""},
      {"seven", R"({"params": {"kernel": 7}})", 7, ""},
      {"even", R"({"params": {"kernel": 4}})", 0, "ValueError: Each element of kernel_size should be odd."},
      {"zero", R"({"params": {"kernel": 0}})", 0, "ValueError: Each element of kernel_size should be odd."},
      {"negative", R"({"params": {"kernel": -3}})", 0, "ValueError: kernel must be a positive odd integer, got -3"},
      {"real", R"({"params": {"kernel": 5.0}})", 0, "TypeError: kernel must be an integer, got 5.0"},
      {"text", R"({"params": {"kernel": "5"}})", 0, "TypeError: kernel must be an integer, got '5'"},
      {"truth value", R"({"params": {"kernel": true}})", 0, "TypeError: kernel must be an integer, got True"},
      {"params none", R"({"params": null})", 0, "TypeError: params must be a map, got None"},
  };
  for (const auto& c : kernels) {
    // Starts at 0, which no error-free case expects, so a 3 must have come from the call and not
    // from this line.
    std::int64_t got = 0;
    const std::string error =
        raised([&] { got = despike_kernel(J(c.stage), KernelReading::positive_odd_integer); });
    EXPECT_EQ(error, c.error) << c.name;
    if (error.empty()) {
      EXPECT_EQ(got, c.kernel) << c.name;
    }
  }
}

// The default wording quotes the offending value ("got 3"), while names_type gives its type ("not
// NoneType"). The defaults let a null pipeline pass as empty; the {names_type, true} options
// refuse it but still accept a design without the key.
TEST(Records, StageListsByWording) {
  struct Case {
    const char* name;
    const char* design;
    StageListOptions options;
    const char* error;
  };
  const Case cases[] = {
      {"value: none is empty", R"({"pipeline": null})", {}, ""},
      {"value: not a list", R"({"pipeline": 3})", {}, "TypeError: pipeline must be a list, got 3"},
      {"value: design", "[]", {}, "TypeError: design must be a map, got []"},
      {"type: none is refused", R"({"pipeline": null})", {Wording::names_type, true},
       "TypeError: the design's pipeline must be a list of stage maps, not NoneType"},
      {"type: design", "[]", {Wording::names_type, true}, "TypeError: the design must be a map, not list"},
      {"type: absent is empty", "{}", {Wording::names_type, true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value design = J(c.design);
    EXPECT_EQ(raised([&] { pipeline(design, c.options); }), c.error) << c.name;
  }
  // The trailing 5 shows how far each search looks. The search for the first match returns n = 1
  // without touching it, and the search for the last one meets it and raises.
  const Value stages = J(R"([{"type": "fir_lpf", "n": 1}, {"type": "fir_lpf", "n": 2}, 5])");
  EXPECT_EQ((*find_stage(stages, "fir_lpf", Which::first))["n"], 1);
  EXPECT_EQ(raised([&] { find_stage(stages, "fir_lpf", Which::last); }),
            "TypeError: pipeline stage must be a map, got 5");
  // Here the message carries the index as well, which the one from find_stage does not.
  EXPECT_EQ(raised([&] { stage(stages, 2, Wording::names_type); }), "TypeError: pipeline stage 2 must be a map, not int");
  // Type names are compared with regard to case.
  EXPECT_FALSE(is_type(J(R"({"type": "IIR_NOTCH"})"), "iir_notch"));
}

// The presence mode decides which values stand for "nothing given". Zero is a number under present
// and target but nothing under set; null under present and empty text under target are nothing
// too.
TEST(Records, SpecificationLookups) {
  const Value spec = J(R"({"a": 0, "b": "", "c": null, "d": "12", "e": "x",
                          "main_tone_tol_hz": null, "main_tone_tolerance_hz": 30})");
  struct Case {
    const char* name;
    const char* key;
    SpecPresence presence;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"present zero", "a", SpecPresence::present, 0.0}, {"set zero", "a", SpecPresence::set, std::nullopt},
      {"target zero", "a", SpecPresence::target, 0.0},   {"target empty text", "b", SpecPresence::target, std::nullopt},
      {"present none", "c", SpecPresence::present, std::nullopt}, {"text", "d", SpecPresence::set, 12.0},
      {"absent", "z", SpecPresence::present, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_number(spec, c.key, c.presence), c.expected) << c.name;
  // Text that cannot be converted raises instead of counting as absent, and the message tells
  // which reader refused it: "a number" here, "a whole number" for the count.
  EXPECT_EQ(raised([&] { spec_number(spec, "e", SpecPresence::target); }), "ValueError: e: cannot convert 'x' to a number");
  EXPECT_EQ(raised([&] { spec_count(spec, "e", SpecPresence::target); }),
            "ValueError: e: cannot convert 'x' to a whole number");
  // The picker goes by the first key's presence (none: 0.0); the designer
  // by the first key's value (not set: 1.0).
  EXPECT_EQ(main_tone_tolerance_hz(spec, MainToneTolerance::picker), 0.0);
  EXPECT_EQ(main_tone_tolerance_hz(spec, MainToneTolerance::designer), 1.0);
  // With neither key the picker uses 25.0, so the 0.0 above comes from main_tone_tol_hz being
  // there with null. That null also keeps the 30 under the second key from being read; without the
  // first key, as on the next line, the 30 is used.
  EXPECT_EQ(main_tone_tolerance_hz(J("{}"), MainToneTolerance::picker), 25.0);
  EXPECT_EQ(main_tone_tolerance_hz(J(R"({"main_tone_tolerance_hz": 30})"), MainToneTolerance::picker), 30.0);
  // Null design_notes give an empty map, but a user_spec that is there with the wrong type raises.
  EXPECT_EQ(design_user_spec(J(R"({"design_notes": {"user_spec": {"a": 1}}})")), J(R"({"a": 1})"));
  EXPECT_EQ(design_user_spec(J(R"({"design_notes": null})")), J("{}"));
  EXPECT_EQ(raised([] { design_user_spec(J(R"({"design_notes": {"user_spec": 3}})")); }),
            "TypeError: user_spec must be a map, got 3");
}

TEST(Records, TonalPeakEntries) {
  // The frequency keys disagree and the prominence is text, so each reader below shows which key
  // it follows and how it treats an unreadable number.
  const Value peak = J(R"({"freq": 0, "freq_hz": 60, "prominence": "x", "frames_present_ratio": 0.5})");
  // Reading freq alone keeps its 0, while freq_or_freq_hz passes over the 0 and takes 60.
  EXPECT_EQ(*peak_frequency_value(peak, PeakFrequencyKeys::freq), 0);
  EXPECT_EQ(*peak_frequency_value(peak, PeakFrequencyKeys::freq_or_freq_hz), 60);
  EXPECT_EQ(peak_coverage_value(peak), 0.5);
  // The fallback stands in for a missing key only: unreadable text gives nullopt although 0.0 was
  // offered, while the missing bandwidth gives the 2.0 passed in.
  EXPECT_EQ(readable_peak_number(peak, "prominence", 0.0), std::nullopt);
  EXPECT_EQ(readable_peak_number(peak, "bandwidth", 2.0), 2.0);
  EXPECT_EQ(readable_peak_number(peak, "bandwidth", std::nullopt), std::nullopt);
  // An entry that is not a map also gives nullopt here, while peak_entry below raises on one.
  EXPECT_EQ(readable_peak_number(J("[1]"), "freq", 0.0), std::nullopt);
  EXPECT_EQ(raised([] { peak_entry(J("5")); }), "TypeError: tonal peak must be a map, got 5");
  EXPECT_EQ(raised([] { tonal_peaks(J(R"({"tonal_peaks": 5})")); }), "TypeError: tonal_peaks must be a list, got 5");
  // The label built from index 3 is what makes the message point at one entry of the list.
  EXPECT_EQ(raised([&] { number(peak, "prominence", Missing::absent_only, 0.0, peak_value_name(3, "prominence")); }),
            "ValueError: tonal_peaks[3].prominence: cannot convert 'x' to a number");
  // The same freq of 0 is replaced by the fallback under unset and kept under absent_only. With
  // required there is no fallback, so the missing bandwidth raises a KeyError.
  EXPECT_EQ(number(peak, "freq", Missing::unset, 7.0), 7.0);
  EXPECT_EQ(number(peak, "freq", Missing::absent_only, 7.0), 0.0);
  EXPECT_EQ(raised([&] { number(peak, "bandwidth", Missing::required); }), "KeyError: bandwidth");
}

}  // namespace
}  // namespace tonewell::filter_designer::records
