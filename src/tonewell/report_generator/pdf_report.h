#pragma once
// The PDF engineering report: the stored analysis and design records and the
// figure files of one run laid out as report.pdf on numbered Letter pages.
//
// The report recomputes no performance figure: everything it states comes
// from noise_analysis.json and design_result.json (their `metrics` and
// `spec_evaluation`); from the samples it computes only the signal health
// checks. The figures are used by file name; a missing one leaves its title
// and caption without the image.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/pdf/story.h"

namespace tonewell::report_generator::pdf_report {

// Writes the report to `out_file` and returns `out_file` unchanged.
//   analysis_path, design_path  the stored NoiseAnalysis and DesignResult
//   out_dir      the folder that holds the figure files
//   fs           sampling rate in Hz (none: no rate line, no health checks)
//   raw_signal   the samples, used only for the health checks
//   source_file  the input file's name to show (none or empty: not shown)
// Nothing is caught: an unreadable record, a value a section cannot convert,
// an unreadable image or a failed write raises, and no file is written.
std::filesystem::path generate_pdf(const std::filesystem::path& analysis_path,
                                   const std::filesystem::path& design_path,
                                   const std::filesystem::path& out_file,
                                   const std::filesystem::path& out_dir,
                                   std::optional<double> fs = std::nullopt,
                                   std::optional<std::span<const float>> raw_signal = std::nullopt,
                                   std::optional<std::string> source_file = std::nullopt);

namespace detail {

using Story = pdf::Story;
using Samples = std::optional<std::span<const float>>;

// ---- Building blocks ----
// A spacer 1 point wide and `height` high.
void add_spacer(Story& story, double height = 12);
// A "Heading1" paragraph at `size` points (its leading and space after stay
// those of the style), then a 6-point spacer.
void add_title(Story& story, std::string_view text, double size = 18);
// A paragraph of mark-up in the sample style `style_name`, then a spacer.
void add_paragraph(Story& story, std::string_view text, std::string_view style_name = "BodyText",
                   double space = 8);
// The figure at `path` if a file exists there (scaled down to `max_width`,
// centred, then an 8-point spacer); then, whether or not it existed, the
// italic caption `explanation` with a 16-point spacer when it is given and
// not empty.
void add_image(Story& story, const std::filesystem::path& path, double max_width = 450,
               const std::optional<std::string>& explanation = std::nullopt);
// The page footer ("Page N", Helvetica 9, right end 36 points from the right
// edge, baseline 20 points above the bottom) is drawn by the story engine on
// every page.

// ---- Inputs and health checks ----
// DesignSummary: iir_notches_hz, iir_Q_factors, fir_cutoff_hz (none without
// a FIR stage), fir_taps (a count; none without a FIR stage).
Value extract_design_metrics(const Value& design);
// ReportMetrics: the six dB figures as finite reals or NaN, tonal_freq_hz a
// finite real or none.
Value compute_performance_metrics(const Value& design);
// The samples as doubles, or none when there are none.
std::optional<std::vector<double>> as_1d_array(Samples raw_signal);

struct HealthCheck {
  std::string status;   // "Warn" or "Info"
  std::string comment;  // one sentence
};
// None, or exactly three checks: clipping, DC offset, duration.
// None when there are no samples or the rate is missing, not finite or not
// above 0.
std::vector<HealthCheck> compute_health_checks(Samples raw_signal, std::optional<double> fs);
void add_system_health_check(Story& story, const std::vector<HealthCheck>& checks);

// ---- Specification and compliance tables ----
struct SpecRule {
  std::string symbol;  // the target as the table shows it
  double target = 0;   // dB
  std::string kind;    // "min" or "max"
};
// The fallback targets, in table order.
const std::vector<std::pair<std::string, SpecRule>>& USER_SPECS();

struct SpecJudgement {
  double margin = 0;
  bool pass = false;
  std::string margin_text;
};
SpecJudgement evaluate_spec(const Value& measured, const SpecRule& spec);
// Fixed-point text with `digits` decimals, or `default_text` for none, a
// value that does not convert, or one that is not finite.
std::string format_float(const Value& val, int digits = 2, std::string_view default_text = "N/A");
void add_user_specifications(Story& story, const Value& design);
// Returns the evaluation it showed (the design's own `spec_evaluation`) or
// the fallback result {summary, items: []}.
Value add_performance_summary(Story& story, const Value& design);

// ---- Executive summary and notes ----
// The user specification value of `key`, or none when it is missing, none
// or the empty text.
Value pick(const Value& user_spec, std::string_view key);
std::string make_executive_summary(const Value& analysis, const Value& metrics, std::optional<double> fs,
                                   const std::optional<std::string>& source_file, const Value& design,
                                   const Value& perf_metrics, const Value& perf_eval);
void add_measurement_notes(Story& story);
void add_user_spec_interpretation(Story& story);

// ---- Gap analysis and recommendations ----
struct ItemLookup {
  Value measured, spec_value, margin, pass;
  bool found = false;
};
// The first item of `spec_evaluation` whose `metric` or `name` equals `key`
// (missing fields NaN, NaN, NaN, false); no match gives NaN, NaN, NaN, true.
ItemLookup find_item(const Value& spec_evaluation, std::string_view key);
std::vector<std::string> analyze_gap(const Value& analysis, const Value& design, const Value& perf_eval,
                                     const Value& perf_metrics, std::optional<double> fs);
std::vector<std::string> build_recommendations(const Value& analysis, const Value& design, const Value& perf_eval,
                                               const Value& perf_metrics, std::optional<double> fs);
void add_gap_analysis(Story& story, const std::vector<std::string>& gap_lines);
void add_recommendations(Story& story, const std::vector<std::string>& recommendations);

// ---- Filter design detail sections (`metrics` is the DesignSummary) ----
void add_filter_summary(Story& story, const Value& metrics, const std::optional<std::string>& source_file,
                        std::optional<double> fs);
void add_notch_detail_table(Story& story, const Value& metrics);
void add_implementation_notes(Story& story, const Value& metrics, std::optional<double> fs);

// ---- Tonal detection section ----
void add_tonal_debug_analysis(Story& story, const Value& analysis, const std::filesystem::path& out_dir);

// ---- Assembly ----
// The JSON file at `path` (NaN and the infinities accepted); a file that does
// not hold a map raises TypeError.
Value load_json(const std::filesystem::path& path);
// The whole story of the report, in page order.
Story build_story(const Value& analysis, const Value& design, const std::filesystem::path& out_dir,
                  std::optional<double> fs, Samples raw_signal, const std::optional<std::string>& source_file);

}  // namespace detail
}  // namespace tonewell::report_generator::pdf_report
