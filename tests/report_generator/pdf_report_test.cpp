// The report's sections as data: which elements each builder appends, with
// which texts, for the cases the report must tell apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "png_fixtures.h"
#include "story_view.h"
#include "support/files.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/report_generator/pdf_report.h"

namespace tonewell::report_generator::pdf_report {
namespace {

using testing::view_of;
using V = std::vector<std::string>;
namespace d = detail;

// Records are written as JSON text because the parser tells 3 from 3.0 and accepts bare NaN and
// Infinity. Several tests below depend on both, so a stricter parser would break them at this
// point.
Value J(const std::string& text) { return core::parse_json(text); }

// ---- Building blocks ----

TEST(ReportBlocks, ImagesScaleDownOnlyAndMissingFiguresKeepTheirCaption) {
  // The three widths lie above, on and below the default limit of 450. The wide figure shrinks by
  // 450/960, so its height becomes 600 * 450 / 960 = 281.25. The other two keep their pixel size,
  // since a figure is not enlarged to fill the limit.
  testing::TempDir dir("blocks");
  testing::write_png(dir.path() / "wide.png", 960, 600);
  testing::write_png(dir.path() / "exact.png", 450, 100);
  testing::write_png(dir.path() / "narrow.png", 300, 200);
  d::Story s;
  d::add_image(s, dir.path() / "wide.png");
  d::add_image(s, dir.path() / "exact.png");
  d::add_image(s, dir.path() / "narrow.png", 450, std::string("A caption."));
  // Each figure is followed by a spacer of 8. A caption comes after that spacer, set in italics,
  // and brings its own spacer of 16.
  EXPECT_EQ(view_of(s), (V{"I wide.png 450x281.25", "S 8", "I exact.png 450x100", "S 8", "I narrow.png 300x200",
                           "S 8", "P BodyText: <i>A caption.</i>", "S 16"}));
  // With the file absent, the image and its spacer of 8 drop out while a real caption stays. No
  // caption and an empty caption both add nothing, so the three calls leave two elements.
  d::Story missing;
  d::add_image(missing, dir.path() / "absent.png", 450, std::string("Still here."));
  d::add_image(missing, dir.path() / "absent.png");
  d::add_image(missing, dir.path() / "absent.png", 450, std::string(""));
  EXPECT_EQ(view_of(missing), (V{"P BodyText: <i>Still here.</i>", "S 16"}));
}

// A title is a paragraph followed by a spacer, which is why the two titles sit at indices 0 and 2.
// Without a size argument the size is 18.
TEST(ReportBlocks, TitlesChangeOnlyTheFontSize) {
  d::Story s;
  d::add_title(s, "Big", 22);
  d::add_title(s, "Default");
  const auto& big = std::get<pdf::Paragraph>(s[0]).style;
  const auto& normal = std::get<pdf::Paragraph>(s[2]).style;
  EXPECT_EQ(big.font_size, 22);
  EXPECT_EQ(big.leading, 22);
  EXPECT_EQ(big.space_after, 6);
  EXPECT_EQ(normal.font_size, 18);
  EXPECT_EQ(view_of(s[1]), "S 6");
  // Both errors come from the call that adds the paragraph, so an unknown style name or an
  // unsupported tag is reported while the story is being built and not later during layout.
  EXPECT_THROW(d::add_paragraph(s, "x", "Heading9"), KeyError);
  EXPECT_THROW(d::add_paragraph(s, "<font>x</font>"), ValueError);
}

// ---- Inputs and health checks ----

TEST(ReportInputs, DesignSummaryFromThePipeline) {
  // An empty record still yields all four keys, with empty lists and nulls. The section builders
  // look these keys up directly: add_implementation_notes raises KeyError when one is missing, as
  // a later test shows.
  EXPECT_EQ(d::extract_design_metrics(J("{}")),
            J(R"({"iir_notches_hz": [], "iir_Q_factors": [], "fir_cutoff_hz": null, "fir_taps": null})"));
  // Stages of other types, such as despike, are passed over. A notch without center or Q adds 0.0
  // to both lists, which keeps them the same length. With several fir_lpf stages the last one
  // decides: it has neither cutoff nor taps, so 0.0 and 0 replace the 9000.0 and the three taps
  // seen earlier.
  EXPECT_EQ(d::extract_design_metrics(J(R"({"pipeline": [
      {"type": "despike", "params": {"kernel": 5}},
      {"type": "iir_notch", "center": 50.0, "Q": 30.0},
      {"type": "iir_notch"},
      {"type": "fir_lpf", "cutoff": 9000.0, "taps": [1, 2, 3]},
      {"type": "fir_lpf", "taps": 7},
      {"type": "fir_lpf"}]})")),
            J(R"({"iir_notches_hz": [50.0, 0.0], "iir_Q_factors": [30.0, 0.0], "fir_cutoff_hz": 0.0, "fir_taps": 0})"));
  // An absent center falls back to 0.0, but one that is present and null cannot be converted and
  // raises ValueError.
  EXPECT_THROW(d::extract_design_metrics(J(R"({"pipeline": [{"type": "iir_notch", "center": null}]})")), ValueError);
}

TEST(ReportInputs, PerformanceMetricsAreSanitised) {
  // The expected block for a design without usable metrics: the six dB values are NaN, while the
  // frequency is null. Later code tests the frequency for null, so the two kinds of "missing" must
  // not be swapped.
  const Value nan_block = J(R"({"tonal_suppression_db": NaN, "snr_before_db": NaN, "snr_after_db": NaN,
      "snr_improvement_db": NaN, "fir_passband_ripple_db": NaN, "fir_stopband_att_db": NaN, "tonal_freq_hz": null})");
  // The comparison goes through JSON text because NaN is unequal to itself, so comparing the
  // values directly would fail even for identical blocks.
  for (const char* design : {R"({})", R"({"metrics": null})", R"({"metrics": {}})"})
    EXPECT_EQ(core::to_json_text(d::compute_performance_metrics(J(design))), core::to_json_text(nan_block)) << design;
  // One input for each conversion rule. tonal_suppression_db is absent, so notch_depth_db stands
  // in with its sign dropped: -23.5 becomes 23.5. Numeric text is parsed and true counts as 1.0.
  // Infinity and unparsable text become NaN in the dB fields, and a NaN frequency becomes null.
  const Value m = d::compute_performance_metrics(J(R"({"metrics": {"notch_depth_db": -23.5, "snr_before_db": Infinity,
      "snr_after_db": "12.5", "snr_improvement_db": true, "fir_stopband_att_db": "abc", "tonal_freq_hz": NaN}})"));
  EXPECT_EQ(m["tonal_suppression_db"], 23.5);
  EXPECT_TRUE(std::isnan(m["snr_before_db"].get<double>()));
  EXPECT_EQ(m["snr_after_db"], 12.5);
  EXPECT_EQ(m["snr_improvement_db"], 1.0);
  EXPECT_TRUE(std::isnan(m["fir_stopband_att_db"].get<double>()));
  EXPECT_TRUE(m["tonal_freq_hz"].is_null());
  EXPECT_EQ(d::compute_performance_metrics(J(R"({"metrics": {"tonal_freq_hz": 50}})"))["tonal_freq_hz"], 50.0);
}

TEST(ReportInputs, HealthChecksAtTheirBoundaries) {
  // Values of plus and minus 0.25 stay well below full scale, and 48000 samples at 48000 Hz last
  // exactly 1.000 s. The duration check therefore sits on its limit and has to accept it.
  std::vector<float> quiet(48000, 0.25f);
  for (std::size_t i = 0; i < quiet.size(); i += 2) quiet[i] = -0.25f;  // mean 0
  // Flattens each check to "status: comment", so one comparison covers the severity, the wording
  // and the order: clipping, DC offset, duration.
  auto comments = [](const std::vector<d::HealthCheck>& c) {
    V out;
    for (const auto& h : c) out.push_back(h.status + ": " + h.comment);
    return out;
  };
  EXPECT_EQ(comments(d::compute_health_checks(std::span<const float>(quiet), 48000.0)),
            (V{"Info: No obvious full-scale clipping observed.", "Info: DC offset is within normal range.",
               "Info: Signal duration >= 1.000 s (sufficient)."}));
  // 47999 / 48000 is just under one second, and a constant signal has a mean about equal to its
  // RMS, so the last two checks warn. The single sample of 0.995 set next is enough for the
  // clipping warning, which shows that the peak is used and not an average.
  std::vector<float> loud(47999, 0.5f);  // all DC, one sample short of a second
  loud[10] = 0.995f;
  EXPECT_EQ(comments(d::compute_health_checks(std::span<const float>(loud), 48000.0)),
            (V{"Warn: Signal is close to full-scale; clipping may occur.",
               "Warn: DC offset is relatively high compared to RMS.",
               "Warn: Signal duration is short (<1 s); spectral estimates may be noisy."}));
  // Silence has an RMS of zero, so a ratio of offset to RMS would be undefined. The expected
  // result is the normal DC message. The duration is 100000 / 40000 = 2.500 s.
  std::vector<float> zeros(100000, 0.0f);
  EXPECT_EQ(comments(d::compute_health_checks(std::span<const float>(zeros), 40000.0))[1],
            "Info: DC offset is within normal range.");
  EXPECT_EQ(comments(d::compute_health_checks(std::span<const float>(zeros), 40000.0))[2],
            "Info: Signal duration >= 2.500 s (sufficient).");
  // Without samples or a finite positive rate the result is an empty list, not a partial one. The
  // cases cover an absent signal, an empty one, and rates that are zero, missing, NaN or negative.
  const std::vector<float> none;
  EXPECT_TRUE(d::compute_health_checks(std::nullopt, 48000.0).empty());
  EXPECT_TRUE(d::compute_health_checks(std::span<const float>(none), 48000.0).empty());
  EXPECT_TRUE(d::compute_health_checks(std::span<const float>(quiet), 0.0).empty());
  EXPECT_TRUE(d::compute_health_checks(std::span<const float>(quiet), std::nullopt).empty());
  EXPECT_TRUE(d::compute_health_checks(std::span<const float>(quiet), std::nan("")).empty());
  EXPECT_TRUE(d::compute_health_checks(std::span<const float>(quiet), -8000.0).empty());
  // An empty span is turned into "no value", so the health checks have one condition to test for
  // both an absent and an empty signal.
  EXPECT_FALSE(d::as_1d_array(std::span<const float>(none)).has_value());
  EXPECT_EQ(d::as_1d_array(std::span<const float>(quiet))->size(), 48000u);

  // The empty list from compute_health_checks is what selects this sentence in place of the table.
  // A check list with partial results would hide the explanation from the reader.
  d::Story s;
  d::add_system_health_check(s, {});
  EXPECT_EQ(view_of(s), (V{"P Heading1: System Health Check", "S 6",
                           "P BodyText: Health checks could not be evaluated because raw signal or sampling rate "
                           "information was not available.",
                           "S 8"}));
  d::Story t;
  // The elements are heading, spacer, table, spacer, so the table is at index 2. Its column widths
  // add up to 70 + 430 = 500.
  d::add_system_health_check(t, d::compute_health_checks(std::span<const float>(quiet), 48000.0));
  EXPECT_EQ(view_of(t[2]),
            "T Status | Comment / Info | No obvious full-scale clipping observed. / Info | DC offset is within normal "
            "range. / Info | Signal duration >= 1.000 s (sufficient).");
  EXPECT_EQ(testing::table_at(t, 2).col_widths, (std::vector<double>{70, 430}));
  EXPECT_EQ(view_of(t[3]), "S 16");
}

// ---- Specification and compliance tables ----

TEST(ReportSpecs, NumberTextsOfTheTables) {
  // Two decimals are the default. The sign survives rounding, so -0.0004 reads "-0.00"; the margin
  // of a narrowly missed limit relies on this.
  EXPECT_EQ(d::format_float(Value(3.4567)), "3.46");
  EXPECT_EQ(d::format_float(Value(0.0)), "0.00");
  EXPECT_EQ(d::format_float(Value(-0.0004)), "-0.00");
  EXPECT_EQ(d::format_float(Value(10.0), 1), "10.0");
  // Null, text that is not a number, NaN and Infinity share one fallback text. It is "N/A" unless
  // the caller passes another as the third argument.
  for (const Value& v : {Value(nullptr), Value("abc"), J("NaN"), J("Infinity")}) EXPECT_EQ(d::format_float(v), "N/A");
  EXPECT_EQ(d::format_float(Value(nullptr), 2, "-"), "-");
  // The targets are an ordered list that is read by position here, and the fallback table prints
  // its rows in the same order. Reordering them changes both.
  const d::SpecRule& ripple = d::USER_SPECS()[2].second;
  EXPECT_EQ(d::USER_SPECS()[2].first, "fir_passband_ripple_db");
  // The verdict uses the unrounded value. The ripple limit is 0.10, so 0.1004 fails although it
  // prints as 0.1, and its margin of 0.1 - 0.1004 = -0.0004 is shown as "-0.00".
  const auto j = d::evaluate_spec(Value(0.1004), ripple);
  EXPECT_FALSE(j.pass);
  EXPECT_EQ(j.margin_text, "-0.00");
  // A value equal to its limit passes: 20.0 meets ">= 20.0".
  EXPECT_TRUE(d::evaluate_spec(Value(20.0), d::USER_SPECS()[0].second).pass);
  EXPECT_EQ(d::evaluate_spec(Value("x"), ripple).margin_text, "N/A");
}

// Runs the builder on a fresh story, so the positions are fixed: the table is at index 2 and the
// closing note at index 4.
pdf::Story user_specs(const Value& design) {
  d::Story s;
  d::add_user_specifications(s, design);
  return s;
}

// Checks which source fills the table. Evaluation items take precedence over
// design_notes.user_spec: in the last row the entry "x" does not appear, because items are
// present.
TEST(ReportSpecs, UserSpecificationTable) {
  // In the user spec, null and empty text are skipped, while false and NaN are kept. Values print
  // in Python notation, such as False, 'x' and nan. A table with nothing left says "(all)" if
  // entries existed and were skipped, and "(none)" if there were no entries.
  struct Row {
    const char* name;
    const char* design;
    const char* table;
  } rows[] = {
      {"nothing", "{}", "T Metric | Specification / (none) | N/A"},
      {"user spec values", R"({"design_notes": {"user_spec": {"min_prominence_db": 10.0, "harmonic_reject": false,
          "sensitivity": "", "main_tone_hz": null, "max_notch_count": 3, "bands": [1, 2.5, "x"],
          "opts": {"a": true}, "tiny": 1e-05, "off": NaN}}})",
       "T Metric | Specification / min_prominence_db | 10.0 / harmonic_reject | False / max_notch_count | 3 / bands | "
       "[1, 2.5, 'x'] / opts | {'a': True} / tiny | 1e-05 / off | nan"},
      {"all skipped", R"({"design_notes": {"user_spec": {"a": null, "b": ""}}})", "T Metric | Specification / (all) | N/A"},
      {"items win over the user spec", R"({"design_notes": {"user_spec": {"x": 1}}, "spec_evaluation": {"items": [
          {"name": "Tonal Suppression", "spec_value": 20.0, "relation": ">=", "unit": "dB"},
          {"name": "IIR Notch Count", "spec_value": 3, "relation": "<=", "unit": "count"},
          {"name": "Stopband", "spec_value": 60.0, "relation": ">="},
          {"spec_value": null, "relation": ">="}]}})",
       "T Metric | Specification / Tonal Suppression | >= 20 dB / IIR Notch Count | <= 3 count / Stopband | >= 60 / "
       "N/A | N/A"},
  };
  // Items use a shorter number form than the user spec: 20.0 prints as "20" here, whereas 10.0
  // keeps its ".0" there. A null spec_value gives "N/A" without its relation, a missing name also
  // reads "N/A", and a missing unit is left off.
  for (const auto& r : rows) {
    const auto s = user_specs(J(r.design));
    EXPECT_EQ(view_of(s[2]), r.table) << r.name;
    EXPECT_EQ(view_of(s[4]),
              "P BodyText: This table is rendered from design_result.json (verify output). Undefined specifications "
              "are shown as N/A.")
        << r.name;
  }
  // Text is not converted for an item's spec_value, unlike the metrics, where "12.5" is accepted.
  // The string "20" raises ValueError.
  EXPECT_THROW(user_specs(J(R"({"spec_evaluation": {"items": [{"spec_value": "20", "relation": ">="}]}})")), ValueError);
}

// Goes through a real file to show that load_json keeps the number type. If 3.0 were read as an
// integer, the table would print "3" and no longer match what the record holds.
TEST(ReportSpecs, UserSpecIntegersAndRealsAsStoredInTheFile) {
  testing::TempDir dir("spec");
  const auto path = dir.write("design_result.json", R"({"design_notes": {"user_spec": {"a": 3, "b": 3.0, "c": 48000.0}}})");
  const auto s = user_specs(d::load_json(path));
  EXPECT_EQ(view_of(s[2]), "T Metric | Specification / a | 3 / b | 3.0 / c | 48000.0");
  // The top level has to be a map. A list is valid JSON and still raises TypeError, and an absent
  // file has its own error type so that callers can tell the two apart.
  EXPECT_THROW(d::load_json(dir.write("list.json", "[1, 2]")), TypeError);
  EXPECT_THROW(d::load_json(dir.file("absent.json")), FileNotFoundError);
}

// add_performance_summary appends to the story and also returns the evaluation it used. Both are
// kept from a single call, so a test can check that the table and the returned verdict agree.
struct Compliance {
  pdf::Story story;
  Value result;
};
Compliance compliance(const Value& design) {
  Compliance c;
  c.result = d::add_performance_summary(c.story, design);
  return c;
}
// A row counts as shaded only if each of its cells has the background; one plain cell makes it
// false. The row index must be within styles, where row 0 is the header.
bool shaded(const pdf::Table& t, std::size_t row) {
  for (const auto& cell : t.styles[row])
    if (cell.background != pdf::kWhiteSmoke) return false;
  return true;
}

TEST(ReportSpecs, ComplianceTableFromTheStoredEvaluation) {
  // Margin and verdict disagree on purpose in two items: SNR has a margin of -0.0005 with pass
  // true, and the stopband has 939.5 with pass false. This shows that the stored verdict is
  // printed and not worked out again.
  const Value design = J(R"({"spec_evaluation": {"summary": "fail", "items": [
      {"name": "Tonal Suppression", "spec_value": 20.0, "relation": ">=", "unit": "dB", "measured": 25.678, "margin": 5.678, "pass": true},
      {"name": "SNR After Filtering", "spec_value": 30.0, "relation": ">=", "unit": "dB", "measured": 29.9995, "margin": -0.0005, "pass": true},
      {"name": "FIR Stopband Attenuation", "spec_value": 60.0, "relation": ">=", "unit": "dB", "measured": 999.5, "margin": 939.5, "pass": false},
      {"name": "FIR Passband Ripple", "spec_value": 0.1, "relation": "<=", "unit": "dB", "measured": null, "margin": null, "pass": null},
      {"name": "IIR Notch Count", "spec_value": 3, "relation": "<=", "unit": "count", "measured": 2, "margin": 1, "pass": true}]}})");
  const Compliance c = compliance(design);
  // Measured values and margins are rounded to three significant digits, so 25.678 reads 25.7,
  // 29.9995 reads 30 and 999.5 turns into 1e+03. Null values lose their unit and read "N/A".
  EXPECT_EQ(view_of(c.story[2]),
            "T Metric | Specification | Measured | Margin | Pass? / Tonal Suppression | >= 20 dB | 25.7 dB | 5.68 dB | PASS / "
            "SNR After Filtering | >= 30 dB | 30 dB | -0.0005 dB | PASS / FIR Stopband Attenuation | >= 60 dB | 1e+03 dB | "
            "940 dB | FAIL / FIR Passband Ripple | <= 0.1 dB | N/A | N/A | N/A / IIR Notch Count | <= 3 count | 2 count | "
            "1 count | PASS");
  const auto& table = testing::table_at(c.story, 2);
  EXPECT_EQ(table.col_widths, (std::vector<double>{160, 110, 90, 60, 48}));
  // Shading marks a stored failure and nothing else. Row 2 passes in spite of its negative margin
  // and row 4 has a null verdict, so both stay plain.
  EXPECT_FALSE(shaded(table, 2));
  EXPECT_TRUE(shaded(table, 3));
  EXPECT_FALSE(shaded(table, 4));
  EXPECT_EQ(view_of(c.story[4]),
            "P BodyText: One or more user specifications are not satisfied. See the Gap Analysis and Engineering "
            "Recommendations sections for details.");
  // The stored evaluation is handed back unchanged, so whatever uses the returned value sees the
  // same verdicts as the table.
  EXPECT_EQ(c.result, design["spec_evaluation"]);

  // Each summary is given as a quoted JSON string because it is pasted straight into the record.
  // With no items the table is reduced to its header, and "no_spec" and "inconclusive" lead to the
  // same sentence.
  for (const auto& [summary, sentence] :
       std::vector<std::pair<std::string, std::string>>{
           {R"("pass")", "All defined user specifications are satisfied by the current filter design."},
           {R"("no_spec")", "User specifications were provided but could not be fully evaluated."},
           {R"("inconclusive")", "User specifications were provided but could not be fully evaluated."}}) {
    const Compliance e = compliance(J(R"({"spec_evaluation": {"summary": )" + summary + "}}"));
    EXPECT_EQ(view_of(e.story[2]), "T Metric | Specification | Measured | Margin | Pass?");
    EXPECT_EQ(view_of(e.story[4]), "P BodyText: " + sentence) << summary;
  }
  // An empty evaluation object still counts as a stored one and gets the "could not be fully
  // evaluated" sentence. An evaluation that is null or absent goes to the fallback targets, as the
  // next test shows.
  EXPECT_EQ(view_of(compliance(J(R"({"spec_evaluation": {}})")).story[4]),
            "P BodyText: User specifications were provided but could not be fully evaluated.");
}

TEST(ReportSpecs, FallbackComplianceAgainstTheFixedTargets) {
  // One design with the expected table, sentence and returned summary. shaded_row counts from 1,
  // since row 0 is the header, and -1 means that no row is shaded.
  struct Row {
    const char* name;
    const char* design;
    const char* table;
    const char* sentence;
    const char* summary;
    int shaded_row;
  } rows[] = {
      {"nothing measured", R"({"metrics": {"tonal_suppression_db": NaN}})",
       "T Metric | Specification | Measured | Margin | Pass? / tonal_suppression_db | >= 20.0 | N/A | N/A | N/A / "
       "snr_improvement_db | >= 6.0 | N/A | N/A | N/A / fir_passband_ripple_db | <= 0.10 | N/A | N/A | N/A / "
       "fir_stopband_att_db | >= 60.0 | N/A | N/A | N/A",
       "Compliance table shown as N/A because metrics are not available.", "no_spec", -1},
      {"ripple just over", R"({"metrics": {"fir_passband_ripple_db": 0.1004, "snr_improvement_db": NaN}, "spec_evaluation": null})",
       "T Metric | Specification | Measured | Margin | Pass? / tonal_suppression_db | >= 20.0 | N/A | N/A | N/A / "
       "snr_improvement_db | >= 6.0 | N/A | N/A | N/A / fir_passband_ripple_db | <= 0.10 | 0.1 | -0.00 | FAIL / "
       "fir_stopband_att_db | >= 60.0 | N/A | N/A | N/A",
       "Compliance shown via report-side fallback evaluation (verify output not available).", "fail", 3},
      {"exactly on target", R"({"metrics": {"tonal_suppression_db": 20.0}})",
       "T Metric | Specification | Measured | Margin | Pass? / tonal_suppression_db | >= 20.0 | 20 | 0.00 | PASS / "
       "snr_improvement_db | >= 6.0 | N/A | N/A | N/A / fir_passband_ripple_db | <= 0.10 | N/A | N/A | N/A / "
       "fir_stopband_att_db | >= 60.0 | N/A | N/A | N/A",
       "All listed specifications pass via report-side fallback evaluation (verify output not available).", "pass", -1},
      {"one pass", R"({"metrics": {"tonal_suppression_db": 23.4567}})",
       "T Metric | Specification | Measured | Margin | Pass? / tonal_suppression_db | >= 20.0 | 23.5 | 3.46 | PASS / "
       "snr_improvement_db | >= 6.0 | N/A | N/A | N/A / fir_passband_ripple_db | <= 0.10 | N/A | N/A | N/A / "
       "fir_stopband_att_db | >= 60.0 | N/A | N/A | N/A",
       "All listed specifications pass via report-side fallback evaluation (verify output not available).", "pass", -1},
  };
  // Targets without a measurement do not stand in the way of a pass: a single suppression of
  // 23.4567 against 20.0 gives "pass" with a margin of 3.46, while the other three rows read
  // "N/A". Only when nothing was measured is the summary "no_spec".
  for (const auto& r : rows) {
    const Compliance c = compliance(J(r.design));
    EXPECT_EQ(view_of(c.story[2]), r.table) << r.name;
    EXPECT_EQ(view_of(c.story[4]), std::string("P BodyText: ") + r.sentence) << r.name;
    // The fallback returns its summary with an empty item list, although the table shows four
    // rows. Code that reads the result must not expect per-metric items in this case.
    EXPECT_EQ(c.result, J(std::string(R"({"summary": ")") + r.summary + R"(", "items": []})")) << r.name;
    const auto& t = testing::table_at(c.story, 2);
    // The loop starts behind the header. As row is at least 1, a shaded_row of -1 matches none of
    // them and each row has to be plain.
    for (std::size_t row = 1; row < t.rows.size(); ++row)
      EXPECT_EQ(shaded(t, row), static_cast<int>(row) == r.shaded_row) << r.name << " row " << row;
  }
}

// ---- Executive summary ----

std::string summary(const Value& analysis, const Value& design, std::optional<double> fs = std::nullopt,
                    std::optional<std::string> source = std::nullopt) {
  // The design and performance metrics are derived from the same design record that is passed
  // along, so the lines about filters and those about the verdict cannot describe different
  // designs.
  return d::make_executive_summary(analysis, d::extract_design_metrics(design), fs, source, design,
                                   d::compute_performance_metrics(design), Value::object());
}

// Gives one record that triggers nearly all lines, to fix their order, and then a set of small
// records that each switch some of them off.
TEST(ReportSummary, LinesInOrderWithTheirConditions) {
  const Value peaks = J(R"({"tonal_peaks": [{"freq": 50}, {"freq": 1000.04}]})");
  // The tap count in the text comes from the length of the list, so a list of 101 zeros is
  // generated. The 200 blanks in front are JSON whitespace and do not count.
  const Value design = J(R"({"pipeline": [{"type": "iir_notch", "center": 50.0, "Q": 30.0},
      {"type": "fir_lpf", "cutoff": 9000.0, "taps": [)" + std::string(200, ' ') + [] {
    std::string t;
    for (int i = 0; i < 101; ++i) t += (i ? ",0" : "0");
    return t;
  }() + R"(]}], "design_notes": {"user_spec": {"detection_mode": "", "detection_sensitivity": "Standard",
      "min_prominence_db": 0, "max_notch_filters": 0, "max_notch_count": 3, "max_bandwidth_hz": 8000.0}},
      "spec_evaluation": {"summary": "fail"}})");
  // The constraints line shows how settings fall through. The empty detection_mode gives way to
  // detection_sensitivity, and max_notch_filters of 0 gives way to max_notch_count of 3, yet
  // min_prominence_db of 0 is printed. The file name is escaped for markup and its UTF-8 bytes are
  // left alone.
  EXPECT_EQ(summary(peaks, design, 48000.0, std::string("a<b>&c \xC3\xA9.wav")),
            "- This report analyzes <b>a&lt;b&gt;&amp;c \xC3\xA9.wav</b>.<br/>"
            "- Sampling rate: <b>48000.0 Hz</b>.<br/>"
            "- This report was generated strictly under the user-specified constraints: <b>detection=Standard, "
            "min_prominence=0 dB, max_notches=3, max_bandwidth=8000.0 Hz</b>.<br/>"
            "- Tonal components were detected near <b>50.0, 1000.0 Hz</b>.<br/>"
            "- Note: detection may identify multiple candidates; notch placement is constrained by user settings "
            "(e.g., max notch count, prominence thresholds, and protected bands).<br/>"
            "- The filter pipeline includes <b>1</b> IIR notch filter(s) at 50.0 Hz.<br/>"
            "- A FIR low-pass filter is applied with cutoff <b>9000.00 Hz</b> and <b>101</b> taps (approx <b>2.104 "
            "ms</b> latency).<br/>"
            "- <b>One or more user specifications are not satisfied.</b> Refer to the compliance table for details.<br/>"
            "- This design reflects the best achievable result under the current user constraints (e.g., notch "
            "budget, protected bands, and thresholds).<br/>"
            "- Note: For tone-dominant or intermittent tonal signals, broadband PSD-based SNR may be less "
            "representative; tonal suppression and PSD before/after should be prioritized.<br/>"
            "- Note: PSD-based SNR may decrease after tonal removal in mixed-tonal signals; interpret SNR alongside "
            "tonal suppression.");

  // Each row isolates a condition. A rate of 0.0 is treated as missing, so the rate line and the
  // latency text both vanish. An empty tap list counts as no FIR stage even with a cutoff present.
  // The drift flag has an effect only with "fail", and an unknown verdict adds no line. Settings
  // are escaped too, so "<5k>" cannot be taken for a tag.
  struct Row {
    const char* name;
    const char* analysis;
    const char* design;
    std::optional<double> fs;
    const char* expected;
  } rows[] = {
      {"bare", "{}", "{}", std::nullopt,
       "- No tonal components were detected.<br/>- The filter pipeline includes no IIR notch stages.<br/>- No FIR "
       "low-pass stage is included in the filter pipeline."},
      {"fir without a rate, pass", "{}",
       R"({"pipeline": [{"type": "fir_lpf", "cutoff": 100.0, "taps": [1, 2]}], "spec_evaluation": {"summary": "pass"},
           "design_notes": {"user_spec": {"sensitivity": 2, "max_notch_filters": 0}}})",
       0.0,
       "- No tonal components were detected.<br/>- The filter pipeline includes no IIR notch stages.<br/>- A FIR "
       "low-pass filter is applied with cutoff <b>100.00 Hz</b> and <b>2</b> taps.<br/>- <b>All user specifications "
       "are satisfied.</b>"},
      {"no taps, inconclusive, detection mode", R"({"tonal_peaks": null})",
       R"({"pipeline": [{"type": "fir_lpf", "cutoff": 100.0, "taps": []}], "spec_evaluation": {"summary": "inconclusive"},
           "design_notes": {"user_spec": {"detection_mode": "sensitive", "max_bandwidth_hz": "<5k>"}}})",
       std::nullopt,
       "- This report was generated strictly under the user-specified constraints: <b>detection=sensitive, "
       "max_bandwidth=&lt;5k&gt; Hz</b>.<br/>- No tonal components were detected.<br/>- The filter pipeline includes "
       "no IIR notch stages.<br/>- No FIR low-pass stage is included in the filter pipeline.<br/>- User specifications "
       "were defined but could not be fully evaluated (inconclusive)."},
      {"no spec, drift flag ignored without fail", R"({"psd": {"meta": {"is_drifting": true}}})",
       R"({"spec_evaluation": {"summary": "no_spec"}})", std::nullopt,
       "- No tonal components were detected.<br/>- The filter pipeline includes no IIR notch stages.<br/>- No FIR "
       "low-pass stage is included in the filter pipeline.<br/>- No user specifications were defined; performance is "
       "reported without pass/fail evaluation."},
      {"fail with drift, no peaks", R"({"psd": {"meta": {"is_drifting": true}}})",
       R"({"spec_evaluation": {"summary": "fail"}, "design_notes": {"user_spec": {"x": null}}})", std::nullopt,
       "- No tonal components were detected.<br/>- The filter pipeline includes no IIR notch stages.<br/>- No FIR "
       "low-pass stage is included in the filter pipeline.<br/>- <b>One or more user specifications are not "
       "satisfied.</b> Refer to the compliance table for details.<br/>- This design reflects the best achievable "
       "result under the current user constraints (e.g., notch budget, protected bands, and thresholds).<br/>- Note: "
       "For tone-dominant or intermittent tonal signals, broadband PSD-based SNR may be less representative; tonal "
       "suppression and PSD before/after should be prioritized.<br/>- The dominant tonal behavior is drifting/spread; "
       "a fixed-frequency notch may not reach deep suppression unless constraints are relaxed."},
      {"unknown verdict", "{}", R"({"spec_evaluation": {"summary": "maybe"}})", std::nullopt,
       "- No tonal components were detected.<br/>- The filter pipeline includes no IIR notch stages.<br/>- No FIR "
       "low-pass stage is included in the filter pipeline."},
  };
  for (const auto& r : rows) EXPECT_EQ(summary(J(r.analysis), J(r.design), r.fs), r.expected) << r.name;
  // Wrong types are reported and not skipped: a peak frequency that is text raises ValueError, and
  // an analysis that is a list raises TypeError.
  EXPECT_THROW(summary(J(R"({"tonal_peaks": [{"freq": "x"}]})"), J("{}")), ValueError);
  EXPECT_THROW(summary(J("[]"), J("{}")), TypeError);
}

TEST(ReportSummary, PickDropsOnlyNoneAndEmptyText) {
  // Zero and false are real settings, so a plain truth test would lose them. Null, empty text and
  // a missing key all come back as null, which leaves callers one case to check.
  const Value us = J(R"({"a": 0, "b": false, "c": "", "d": null, "e": "x"})");
  EXPECT_EQ(d::pick(us, "a"), 0);
  EXPECT_EQ(d::pick(us, "b"), false);
  EXPECT_TRUE(d::pick(us, "c").is_null());
  EXPECT_TRUE(d::pick(us, "d").is_null());
  EXPECT_TRUE(d::pick(us, "z").is_null());
  EXPECT_EQ(d::pick(us, "e"), "x");
}

TEST(ReportSummary, FixedNotesParseAndKeepTheirLiteralSymbols) {
  // Each of the two builders appends four elements, ending with a spacer, so the second heading is
  // at index 4 and the last spacer at index 7.
  d::Story s;
  d::add_measurement_notes(s);
  d::add_user_spec_interpretation(s);
  EXPECT_EQ(view_of(s[0]), "P Heading1: Measurement Notes");
  EXPECT_EQ(view_of(s[3]), "S 16");
  EXPECT_EQ(view_of(s[4]), "P Heading1: User Specification Interpretation");
  EXPECT_EQ(view_of(s[7]), "S 12");
  // A parsed paragraph is split into runs, so they are joined first; otherwise a phrase that spans
  // two runs would not be found.
  std::string text;
  for (const auto& r : std::get<pdf::Paragraph>(s[2]).runs) text += r.text;
  // Searching the parsed text and not the markup shows that "<=" reaches the reader as a symbol
  // and is not taken for the start of a tag.
  EXPECT_NE(text.find("If signal_power <= 0 under this estimator"), std::string::npos);
}

// ---- Gap analysis and recommendations ----

struct GapCase {
  // One input with the expected results of both analyze_gap and build_recommendations. The JSON
  // members are plain pointers, so the strings behind them have to outlive the rows.
  const char* name;
  const char* analysis;
  const char* design;
  std::optional<double> tonal_freq;
  V gap;
  V recs;
};

TEST(ReportGap, SentencesForEachOutcome) {
  const char* kTonalFail = R"({"metric": "tonal_suppression_db", "name": "Tonal Suppression", "measured": 12.0, "pass": false})";
  const char* kSnrFail = R"({"metric": "snr_after_db", "name": "SNR After Filtering", "measured": 10.0, "pass": false})";
  // Wraps item texts in an evaluation whose summary is "fail". That summary is what opens the
  // detailed analysis; with the others the gap list is empty and there is a single recommendation.
  auto fail = [](std::vector<std::string> items) {
    std::string s = R"({"spec_evaluation": {"summary": "fail", "items": [)";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
    return s + "]}}";
  };
  // These strings are named locals because the rows below keep only their c_str() pointers.
  // Passing the result of fail() directly would leave a row pointing at a destroyed temporary.
  const std::string tonal_only = fail({kTonalFail});
  const std::string snr_only = fail({kSnrFail});
  const std::string count_only = fail({R"({"metric": "notch_count", "name": "IIR Notch Count", "measured": 4, "pass": false})"});
  // The stopband item has no measurement and a null verdict, so it must produce no sentence of its
  // own. Only the SNR failure next to it does.
  const std::string unmeasured = fail({R"({"metric": "fir_stopband_att_db", "measured": null, "pass": null})", kSnrFail});
  // The ripple item has no "pass" key, which counts as failed. The first stopband item is matched
  // by its name, as its metric is "x", and it wins over the passing one after it, because the
  // lookup stops at the first match.
  const std::string all_fail =
      fail({kTonalFail, kSnrFail, R"({"metric": "fir_passband_ripple_db", "measured": 0.5})",
            R"({"metric": "x", "name": "fir_stopband_att_db", "measured": 40.0, "pass": false})",
            R"({"metric": "fir_stopband_att_db", "measured": 80.0, "pass": true})"});
  // snr_improvement_db is preferred to snr_after_db wherever it stands in the list. Here it passes
  // in second place, so the failed SNR after filtering leads to no sentence.
  const std::string improvement_first =
      fail({kSnrFail, R"({"metric": "snr_improvement_db", "measured": 8.0, "pass": true})"});
  // Drift is the highest minus the lowest tracked frequency: 50.6 - 49.8 = 0.80 Hz. The second
  // series spans exactly 0.5 Hz, which does not count as drift yet, and both of its values are
  // exact in binary, so rounding cannot tip the result. A single value has no spread.
  const char* drift = R"({"diagnostics": {"tonal_tracking": {"freq_series": [49.8, 50.6]}}})";
  const char* half = R"({"diagnostics": {"tonal_tracking": {"freq_series": [50.0, 50.5]}}})";
  const char* single = R"({"diagnostics": {"tonal_tracking": {"freq_series": [50.0]}}})";
  // This closes a failed evaluation for which no recommendation applies, for example when only the
  // notch count failed.
  const std::string kClosing =
      "The current filter design meets all specifications; no immediate changes are required from a performance "
      "standpoint.";
  const std::string kNoGaps = "No significant performance gaps were identified relative to the current specifications.";
  const std::string kPlainTonal =
      "Tonal suppression is below spec at ~50.0 Hz; the designed notch may be too shallow or not perfectly aligned "
      "with the dominant tonal component.";
  // This advice needs a known frequency. Without one the gap sentence still appears with 0.0 Hz,
  // while the recommendation is left out and the closing sentence takes its place.
  const std::string kQ = "Consider increasing the notch Q-factor or using a slightly deeper notch near 50.0 Hz to improve tonal suppression.";
  const std::string kSnrGap =
      "Overall SNR improvement is below the requested target; a combination of residual tonal components and "
      "broadband noise limits the achievable gain.";
  const std::string kSnrRec =
      "To improve SNR further, increase the FIR order or tighten the stopband attenuation in regions dominated by "
      "broadband noise.";
  // Drift is advised on independently of the tonal verdict: it appears even when only the notch
  // count failed and no gap is listed.
  const std::string kDriftRec =
      "The dominant tonal component exhibits non-negligible frequency drift; consider a tracking or adaptive notch "
      "filter to follow the drift.";
  const GapCase rows[] = {
      {"pass", "{}", R"({"spec_evaluation": {"summary": "pass"}})", 50.0, {},
       {"The current filter design meets all user specifications; no corrective actions are required."}},
      {"no evaluation", "{}", "{}", 50.0, {}, {"No verification results are available; recommendations are not generated."}},
      {"no spec", "{}", R"({"spec_evaluation": {"summary": "no_spec"}})", 50.0, {},
       {"No user specifications were defined; recommendations are not applicable."}},
      {"inconclusive", "{}", R"({"spec_evaluation": {"summary": "inconclusive"}})", 50.0, {},
       {"User specifications were provided but could not be fully evaluated; recommendations are deferred."}},
      {"unknown summary", "{}", R"({"spec_evaluation": {"items": []}})", 50.0, {},
       {"Verification summary is unavailable; recommendations are deferred."}},
      {"only the notch count failed", "{}", count_only.c_str(), 50.0, {kNoGaps}, {kClosing}},
      {"tonal failed", "{}", tonal_only.c_str(), 50.0, {kPlainTonal}, {kQ}},
      {"tonal failed without a frequency", "{}", tonal_only.c_str(), std::nullopt,
       {"Tonal suppression is below spec at ~0.0 Hz; the designed notch may be too shallow or not perfectly aligned "
        "with the dominant tonal component."},
       {kClosing}},
      {"tonal failed with drift", drift, tonal_only.c_str(), 50.0,
       {"Tonal suppression is below spec at ~50.0 Hz; the interference exhibits drift of approximately 0.80 Hz "
        "peak-to-peak, reducing the effective depth of a fixed-frequency notch."},
       {kQ, kDriftRec}},
      {"drift of exactly 0.5 Hz", half, tonal_only.c_str(), 50.0, {kPlainTonal}, {kQ}},
      {"a single tracked value", single, tonal_only.c_str(), 50.0, {kPlainTonal}, {kQ}},
      {"drift without a tonal item", drift, count_only.c_str(), 50.0, {kNoGaps}, {kDriftRec}},
      {"SNR after filtering failed", "{}", snr_only.c_str(), 50.0, {kSnrGap}, {kSnrRec}},
      {"an unmeasured item beside a failed one", "{}", unmeasured.c_str(), 50.0, {kSnrGap}, {kSnrRec}},
      {"an improvement item comes first", "{}", improvement_first.c_str(), 50.0, {kNoGaps}, {kClosing}},
      {"everything failed", "{}", all_fail.c_str(), 50.0, {kPlainTonal, kSnrGap},
       {kQ, kSnrRec,
        "FIR passband ripple exceeds the specified limit; consider using a different window or increasing the filter order.",
        "FIR stopband attenuation is lower than requested; increase the order or use a more aggressive design (e.g., "
        "equiripple)."}},
  };
  for (const auto& r : rows) {
    const Value analysis = J(r.analysis), design = J(r.design);
    // A missing frequency is passed as an explicit null, the same form that
    // compute_performance_metrics produces, and not by leaving the key out.
    Value pm = J(R"({"tonal_freq_hz": null})");
    if (r.tonal_freq) pm["tonal_freq_hz"] = *r.tonal_freq;
    // Both functions get identical inputs in each row. They look at the evaluation separately, so
    // a change to a condition in one usually has to be matched in the other.
    EXPECT_EQ(d::analyze_gap(analysis, design, Value::object(), pm, 48000.0), r.gap) << r.name;
    EXPECT_EQ(d::build_recommendations(analysis, design, Value::object(), pm, 48000.0), r.recs) << r.name;
  }
}

TEST(ReportGap, LookupDefaultsAndSectionLayout) {
  // The first item is found by its name although it has no "metric" key, and the search ends
  // there. The measured value is therefore 1.0, and the pass flag of the second item is not picked
  // up.
  const Value ev = J(R"({"items": [{"name": "snr_improvement_db", "measured": 1.0}, {"metric": "snr_improvement_db", "pass": true}]})");
  const auto hit = d::find_item(ev, "snr_improvement_db");
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.measured, 1.0);
  // The defaults point in opposite directions. A found item without a verdict counts as failed,
  // whereas a metric that is not listed reports pass as true, so it raises no gap or advice of its
  // own.
  EXPECT_EQ(hit.pass, false);
  EXPECT_TRUE(std::isnan(hit.spec_value.get<double>()));
  const auto miss = d::find_item(ev, "fir_stopband_att_db");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.pass, true);

  // An empty gap list still gives the heading and the closing paragraph. Each recommendation
  // becomes its own paragraph with "- " in front and a spacer of 4 after it.
  d::Story s;
  d::add_gap_analysis(s, {});
  d::add_recommendations(s, {"One.", "Two."});
  EXPECT_EQ(view_of(s), (V{"P Heading1: Performance Gap Analysis", "S 6", "S 12",
                           "P BodyText: This section provides an engineering interpretation of why certain metrics may "
                           "not fully meet the requested specifications, based on tonal behavior, filter alignment, and "
                           "residual noise characteristics.",
                           "S 8", "P Heading1: Engineering Recommendations", "S 6", "P BodyText: - One.", "S 4",
                           "P BodyText: - Two.", "S 4", "S 12",
                           "P BodyText: These recommendations provide practical options for further optimizing the "
                           "filter design with respect to tonal rejection, SNR, and implementation constraints.",
                           "S 8"}));
  // The tracked frequencies are converted while drift is worked out, so text among them raises
  // ValueError even though the evaluation lists no items.
  EXPECT_THROW(d::analyze_gap(J(R"({"diagnostics": {"tonal_tracking": {"freq_series": ["x", 1]}}})"),
                              J(R"({"spec_evaluation": {"summary": "fail"}})"), Value::object(),
                              J(R"({"tonal_freq_hz": null})"), std::nullopt),
               ValueError);
}

// ---- Filter design detail sections ----

TEST(ReportDetails, FilterSummaryNotchTableAndNotes) {
  const Value two = d::extract_design_metrics(J(R"({"pipeline": [{"type": "iir_notch", "center": 50, "Q": 30},
      {"type": "iir_notch", "center": 100.0, "Q": 35.0}, {"type": "fir_lpf", "cutoff": 9000.0, "taps": [)" +
                                                 std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") +
                                                 "]}]}"));
  d::Story s;
  // Three builders append to one story, so the comparison also shows that each leaves its own
  // closing spacer and that the next section follows directly.
  d::add_filter_summary(s, two, std::string("x.wav"), 48000.0);
  d::add_notch_detail_table(s, two);
  d::add_implementation_notes(s, two, 48000.0);
  // The approximate bandwidth is the center divided by Q: 50 / 30 = 1.667 Hz and 100 / 35 = 2.857
  // Hz.
  EXPECT_EQ(view_of(s),
            (V{"P Heading1: Filter Design Summary", "S 6",
               "T Parameter | Value / Source File | x.wav / Sampling Rate (Hz) | 48000.0 / FIR Cutoff (Hz) | 9000.00 / "
               "FIR Tap Count | 101 / IIR Notches | 50.00 Hz (Q=30.0), 100.00 Hz (Q=35.0)",
               "S 16",
               "P BodyText: This summary captures the key parameters of the automatically designed filter pipeline, "
               "including FIR low-pass characteristics and IIR notch frequencies with their Q-factors.",
               "S 8", "P Heading1: IIR Notch Detail Table", "S 6",
               "T # | Center (Hz) | Q | Approx BW (Hz) / 1 | 50.00 | 30.0 | 1.667 / 2 | 100.00 | 35.0 | 2.857", "S 16",
               "P BodyText: Each notch section is implemented as a biquad (second-order IIR) with a pair of "
               "complex-conjugate zeros on the unit circle and poles slightly inside the unit circle to control "
               "bandwidth and stability.",
               "S 8", "P Heading1: Implementation Notes", "S 6",
               "P BodyText: <b>Pipeline Notes:</b><br/>- The filter cascade is stable and suitable for real-time "
               "use.<br/>- IIR notch sections introduce negligible additional latency.<br/>- FIR stage length is "
               "<b>101</b> taps, giving approximately <b>2.104 ms</b> of group delay at the center of the "
               "passband.<br/>- The exported C header and runtime implementation can be integrated into embedded "
               "systems, DSPs, or microcontrollers without modification.<br/>",
               "S 8"}));

  // Three ways for a Q to be unusable: zero, null and missing because the list is shorter than the
  // frequencies. Dividing the center by Q is impossible in all three, and reading the list by
  // index alone would run past its end.
  const Value odd = J(R"({"iir_notches_hz": [60.0, 120.0, 180.0], "iir_Q_factors": [0.0, null], "fir_cutoff_hz": null,
      "fir_taps": null})");
  d::Story t;
  d::add_filter_summary(t, odd, std::nullopt, 0.0);
  d::add_notch_detail_table(t, odd);
  d::add_implementation_notes(t, odd, 48000.0);
  // The summary prints a Q of 0.0 as it stands and drops the bracket only for null and missing
  // entries. The source and sampling rate rows disappear when there is no name and the rate is
  // 0.0.
  EXPECT_EQ(view_of(t[2]),
            "T Parameter | Value / FIR Cutoff (Hz) | - / FIR Tap Count | - / IIR Notches | 60.00 Hz (Q=0.0), 120.00 Hz, "
            "180.00 Hz");
  // The filter summary takes up indices 0 to 5, so the notch table is at 8 and the implementation
  // text at 14. Here a zero Q is shown as "-", because no bandwidth can follow from it.
  EXPECT_EQ(view_of(t[8]), "T # | Center (Hz) | Q | Approx BW (Hz) / 1 | 60.00 | - | - / 2 | 120.00 | - | - / 3 | 180.00 | - | -");
  EXPECT_NE(view_of(t[14]).find("No dedicated FIR low-pass stage is configured"), std::string::npos);

  const Value none = d::extract_design_metrics(J(R"({"pipeline": [{"type": "fir_lpf", "cutoff": 1000.0, "taps": [1, 2]}]})"));
  d::Story u;
  d::add_notch_detail_table(u, none);
  d::add_implementation_notes(u, none, std::nullopt);
  EXPECT_EQ(view_of(u)[2],
            "P BodyText: No IIR notch filters were used in this design. The pipeline relies on the FIR stage and "
            "overall spectral shaping.");
  // Without notches a paragraph replaces the table and the section has four elements. With the
  // four implementation elements that makes eight.
  EXPECT_EQ(u.size(), 8u);
  EXPECT_NE(view_of(u[6]).find("No dedicated FIR low-pass stage is configured"), std::string::npos);
  // Null values are accepted, but the keys have to be there. Records should come from
  // extract_design_metrics, which fills in all of them.
  EXPECT_THROW(d::add_implementation_notes(u, J(R"({"iir_notches_hz": []})"), 48000.0), KeyError);
  d::Story w;
  // An empty source name is treated like an absent one and gets no row. An empty notch list, by
  // contrast, keeps its row and reads "None".
  d::add_filter_summary(w, none, std::string(""), std::nullopt);
  EXPECT_EQ(view_of(w[2]), "T Parameter | Value / FIR Cutoff (Hz) | 1000.00 / FIR Tap Count | 2 / IIR Notches | None");
}

TEST(ReportDetails, LongSummaryValuesBreakToFitTheFrame) {
  Value many = J(R"({"iir_notches_hz": [], "iir_Q_factors": [], "fir_cutoff_hz": 100.0, "fir_taps": 11})");
  // Frequencies and Q-factors are added in pairs, because the summary matches them by position.
  for (int i = 1; i <= 12; ++i) {
    many["iir_notches_hz"].push_back(50.0 * i);
    many["iir_Q_factors"].push_back(30.0);
  }
  d::Story s;
  // The 300 letters contain no blank, so breaking at spaces would not be enough to keep this cell
  // inside the frame.
  d::add_filter_summary(s, many, std::string(300, 'n') + ".wav", 48000.0);
  const auto& t = testing::table_at(s, 2);
  const pdf::TextMeasure m;
  // The real layout is run because column widths alone do not show how far the text reaches. The
  // loop then looks for the rightmost text edge on the first page.
  const auto layout = pdf::layout_story(s, m);
  double widest = 0;
  for (const auto& row : layout.pages[0].rows)
    for (const auto& c : row.cells) widest = std::max(widest, c.x + c.width);
  // The text has to end 6 units inside the right edge of the frame; the 1e-9 only absorbs
  // floating-point rounding.
  EXPECT_LE(widest, pdf::kFrameX + pdf::kFrameWidth - 6 + 1e-9);
  // The notch row is the last one. Its breaks fall after a comma, so the first 18 characters,
  // "50.00 Hz (Q=30.0),", show that an entry is not torn apart.
  const std::string& notches = t.rows.back()[1];
  EXPECT_NE(notches.find(",\n"), std::string::npos);
  EXPECT_EQ(notches.substr(0, 18), "50.00 Hz (Q=30.0),");
  // A short list stays on one line.
  d::Story short_one;
  d::add_filter_summary(short_one, d::extract_design_metrics(J(R"({"pipeline": [{"type": "iir_notch", "center": 50, "Q": 30}]})")),
                        std::string("x.wav"), 48000.0);
  EXPECT_EQ(testing::table_at(short_one, 2).rows.back()[1], "50.00 Hz (Q=30.0)");
}

// ---- Tonal detection section ----

TEST(ReportTonal, PeakTableAndTheNoPeakReasons) {
  testing::TempDir dir("tonal");
  d::Story s;
  // The threshold is applied to the unrounded value and must be exceeded: 5.04 gives "Yes" and 5.0
  // gives "No", although both print as 5.0. The last two peaks show the defaults, which are
  // frequency 0.0, prominence 0.0 and source "stft"; the text "7" is read as a number.
  d::add_tonal_debug_analysis(s, J(R"({"tonal_peaks": [
      {"freq": 49.96, "prominence": 5.04, "source": "stft_voting"},
      {"freq": 150.0, "prominence": 5.0, "source": "robust_whitening"},
      {"prominence": "7"}, {"freq": 300.0}]})"),
                              dir.path());
  // The folder holds no figure yet, and its caption is missing as well. That differs from a plain
  // add_image call, which keeps the caption of an absent file.
  EXPECT_EQ(view_of(s),
            (V{"P Heading1: Tonal Detection Debug Analysis", "S 6", "P Heading3: <b>Detection Summary:</b>", "S 8",
               "P BodyText: Detected 4 tonal component(s):", "S 4",
               "T # | Frequency (Hz) | Prominence (dB) | Source | Notch Recommended? / 1 | 50.0 | 5.0 | stft_voting | Yes / "
               "2 | 150.0 | 5.0 | robust_whitening | No (below 5 dB threshold) / 3 | 0.0 | 7.0 | stft | Yes / 4 | 300.0 | "
               "0.0 | stft | No (below 5 dB threshold)",
               "S 12"}));
  testing::write_png(dir.path() / "tonal_debug.png", 60, 40);
  d::Story e;
  // An empty analysis has no tonal_peaks key, which is treated as no peaks and gives the list of
  // reasons. The figure of 60x40 is below the width limit and keeps its size.
  d::add_tonal_debug_analysis(e, J("{}"), dir.path());
  EXPECT_EQ(view_of(e),
            (V{"P Heading1: Tonal Detection Debug Analysis", "S 6", "I tonal_debug.png 60x40", "S 8",
               "P BodyText: <i>Detailed breakdown of tonal detection showing thresholds, noise floors, and candidate "
               "evaluations.</i>",
               "S 16", "P Heading3: <b>Detection Summary:</b>", "S 8",
               "P BodyText: No tonal components were detected above thresholds. Possible reasons:", "S 4",
               "P BodyText: - Tonal amplitude below detection thresholds.", "S 2",
               "P BodyText: - Insufficient frame-to-frame presence (sporadic signal).", "S 2",
               "P BodyText: - Tonal energy merged with broadband noise.", "S 2",
               "P BodyText: - Prominence below minimum required levels.", "S 2"}));
  // A missing frequency is shown as 0.0, but one that is text raises ValueError, so a damaged
  // record does not end up as a plausible row.
  EXPECT_THROW(d::add_tonal_debug_analysis(e, J(R"({"tonal_peaks": [{"freq": "x"}]})"), dir.path()), ValueError);
}

// ---- Assembly ----

TEST(ReportAssembly, StoryOrderAndPageBreaks) {
  testing::TempDir dir("story");
  // Empty records, an empty folder and no signal are the barest input. Each section must still add
  // its heading, so the outline does not depend on the data.
  const auto story = d::build_story(J("{}"), J("{}"), dir.path(), std::nullopt, std::nullopt, std::nullopt);
  std::vector<std::string> outline;
  for (const auto& f : story) {
    // Titles and section headings share the style name Heading1, as a title changes only the size.
    // The size after "@" is what tells them apart: 22 for the report title, 18 for figures, 16 for
    // sections.
    if (const auto* p = std::get_if<pdf::Paragraph>(&f); p && p->style.name == "Heading1")
      outline.push_back(p->markup + "@" + core::format_general(p->style.font_size, 3));
    if (std::holds_alternative<pdf::PageBreak>(f)) outline.push_back("|");
  }
  EXPECT_EQ(outline,
            (V{"Tonewell Noise Analysis & Filter Design Report@22", "User Specifications@16",
               "Performance & Compliance Summary@16", "Executive Summary@16", "System Health Check@16",
               "Measurement Notes@16", "User Specification Interpretation@16", "Performance Gap Analysis@16",
               "Engineering Recommendations@16", "|", "Input Signal Waveform@18", "Power Spectral Density (Input)@18",
               "Tonal Detection Debug (Overview)@18", "Tonal Detection Debug Analysis@16", "|",
               "IIR Notch Cascade Response@18", "FIR Low-pass Response@18", "Phase Response (Pipeline)@18",
               "Group Delay (Pipeline)@18", "Impulse Response (Pipeline)@18", "Step Response (Pipeline)@18",
               "Cumulative Attenuation Mask@18", "Pole-Zero Plot (Overall Pipeline)@18",
               "PSD Before / After Filtering@18", "|", "Filter Design Summary@16", "|", "IIR Notch Detail Table@16", "|",
               "Implementation Notes@16"}));
  // The source and rate lines are optional and come right after the title and its spacer, at
  // indices 2 and 4. The name is escaped because it goes into markup, where "<b>" would otherwise
  // turn the rest bold.
  const auto with_source = d::build_story(J("{}"), J("{}"), dir.path(), 48000.0, std::nullopt, std::string("a<b>x&y.wav"));
  EXPECT_EQ(view_of(with_source[2]), "P BodyText: <b>Source File:</b> a&lt;b&gt;x&amp;y.wav");
  EXPECT_EQ(view_of(with_source[4]), "P BodyText: <b>Sampling Rate:</b> 48000.0 Hz");
}

TEST(ReportAssembly, FailuresLeaveNoFile) {
  testing::TempDir dir("fail");
  const auto analysis = dir.write("noise_analysis.json", "{}");
  const auto design = dir.write("design_result.json", R"({"metrics": {"snr_after_db": NaN}})");
  const auto out = dir.path() / "report.pdf";
  // This first run succeeds and returns the output path. It shows that the two records are usable,
  // so the failures below come from the one thing each step changes.
  EXPECT_EQ(generate_pdf(analysis, design, out, dir.path()), out);
  EXPECT_TRUE(std::filesystem::exists(out));
  // The report is removed so that the later checks for an absent file cannot be misled by the
  // successful run.
  std::filesystem::remove(out);

  // A truncated figure file.
  testing::write_png(dir.path() / "psd.png", 200, 100);
  const std::string bytes = testing::read_file(dir.path() / "psd.png");
  // Half of the bytes are written back under the same name. The figure then exists, so it is not
  // passed over like an absent one, but it cannot be read to the end.
  dir.write("psd.png", bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(generate_pdf(analysis, design, out, dir.path()), OSError);
  EXPECT_FALSE(std::filesystem::exists(out));
  // Each bad figure is deleted after use, since it would otherwise cause the next step to fail for
  // the wrong reason.
  std::filesystem::remove(dir.path() / "psd.png");

  // A figure taller than an empty frame.
  testing::write_png(dir.path() / "waveform.png", 300, 700);
  // At 300 wide the figure is under the width limit and is not scaled, so its full height of 700
  // remains. A new page does not help if even an empty frame is too low, and the layout has to
  // give up with an error.
  EXPECT_THROW(generate_pdf(analysis, design, out, dir.path()), RuntimeError);
  EXPECT_FALSE(std::filesystem::exists(out));
  std::filesystem::remove(dir.path() / "waveform.png");

  // Records that are not maps, a folder that does not exist.
  EXPECT_THROW(generate_pdf(dir.write("list.json", "[]"), design, out, dir.path()), TypeError);
  // The output folder is not created on demand; a missing one is an OSError.
  EXPECT_THROW(generate_pdf(analysis, design, dir.path() / "absent" / "report.pdf", dir.path()), OSError);
  EXPECT_FALSE(std::filesystem::exists(out));
  // After all these failures the folder must hold no file with ".tmp-" in its path, so an
  // abandoned partial report would be noticed. The whole path is searched, which means the name of
  // the test folder must not contain that text either.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tonewell::report_generator::pdf_report
