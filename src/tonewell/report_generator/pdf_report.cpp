/*
 * Builds the PDF report from two JSON records, the analysis and the filter design. Both are loaded
 * first, then sections append paragraphs, tables, images and page breaks to one Story in reading
 * order, and the finished Story is laid out and written in a single last step. Two small maps are
 * derived from the design before any section runs: the filter parameters from its pipeline, and
 * the measured levels from its metrics. Pass or fail comes from the evaluation stored in the
 * design; when there is none, the compliance table judges the metrics against built-in targets,
 * while the gap and recommendation texts keep reading the stored one. Unusable numbers travel as
 * NaN or none and are printed as N/A or a dash.
 */
#include "tonewell/report_generator/pdf_report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/filter_designer/records.h"
#include "tonewell/pdf/markup.h"

namespace tonewell::report_generator::pdf_report {

namespace {

namespace records = filter_designer::records;
using core::find;
using core::format_fixed;
using core::format_general;
using core::is_truthy;
using core::py_repr;
using core::py_str;

// Stands for "no usable number". The cell formatters print it as N/A, and comparisons with it are
// false, which several tests below rely on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Record reading: the report's own levels (metrics, evaluation) ----

// `m.get(key) or {}`: a map, or an empty map when missing, none or empty.
const Value& map_or_empty(const Value& m, std::string_view key, std::string_view what) {
  // The result is a reference, either into the record or to the shared empty map, so the record
  // must outlive it.
  const Value* v = find(core::require_map(m, what), key);
  if (v == nullptr || !is_truthy(*v)) return core::empty_map();
  // A value that is present and not empty must be a map; the key serves as its label, where the
  // outer check uses `what`.
  return core::require_map(*v, key);
}

// `m.get(key) or []`.
const Value& list_or_empty(const Value& m, std::string_view key, std::string_view what) {
  const Value* v = find(core::require_map(m, what), key);
  if (v == nullptr || !is_truthy(*v)) return core::empty_list();
  // As with maps, a non-empty value of another type is not quietly replaced by the empty list but
  // goes through the type check.
  return core::require_list(*v, key);
}

// The user specification copy in the design notes (empty map when absent).
const Value& user_spec_of(const Value& design) {
  return records::design_user_spec(core::require_map(design, "design"));
}

// The stored evaluation's items (empty when absent, none or empty).
const Value& items_of(const Value& spec_eval) { return list_or_empty(spec_eval, "items", "spec_evaluation"); }

const Value& tonal_peaks_of(const Value& analysis) {
  return records::tonal_peaks(core::require_map(analysis, "analysis"));
}

// The reference returned can be `fallback` itself. A temporary such as Value("") is therefore good
// just within the same expression; callers that keep the reference pass a shared empty value or
// use the default.
const Value& get(const Value& m, std::string_view key, const Value& fallback = core::none_value()) {
  return core::get_or(m, key, fallback);
}

// `m[key]`: KeyError naming the key when it is absent.
const Value& required(const Value& m, std::string_view key) {
  const Value* v = find(core::require_map(m, "design summary"), key);
  // A key that is present with a none value does not end up here: it is returned, and the callers
  // print "-" for it.
  if (v == nullptr) throw KeyError("'" + std::string(key) + "'");
  return *v;
}

// The type test comes first because get_ref needs a value that really holds a string; a number or
// none simply compares as false.
bool is_text(const Value& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// A value that is none or the empty text.
bool none_or_empty_text(const Value& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// Folds infinities into NaN, so that later code has one kind of bad number to deal with.
double finite_or_nan(const Value& v) {
  const double d = core::to_double_or_nan(v);
  return std::isfinite(d) ? d : kNaN;
}

// Infinity counts as not finite here too, so an infinite measurement is treated like a missing
// one.
bool is_finite_number(const Value& v) { return std::isfinite(core::to_double_or_nan(v)); }

// Trims ASCII white space at both ends. The cell builders append the unit after a blank without
// checking it and rely on this to drop the blank when the unit is empty.
std::string strip(std::string s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  // Text made of blanks alone has no first character to keep; without this return the substr below
  // would start at npos and throw.
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// A value as an outside text inside mark-up: its text form, escaped.
std::string markup_text(const Value& v) { return pdf::escape_markup(py_str(v)); }

// "%.6g" of a target: numbers (and booleans) only.
std::string general_of_number(const Value& v, int digits, std::string_view what) {
  // Text and none raise instead of being converted, so a target that was stored as a string stops
  // the report rather than printing a made-up number.
  if (!(v.is_number() || v.is_boolean()))
    throw ValueError(std::string(what) + ": cannot format " + core::describe(v) + " as a number");
  return format_general(core::to_double(v), digits);
}

// Text measurement for the cells that must fit the frame.
const pdf::TextMeasure& report_measure() {
  // Built once per thread at first use and then reused, so measuring many cells does not construct
  // it again and threads do not share one object.
  thread_local const pdf::TextMeasure measure;
  return measure;
}

// Despite the name, nothing here fixes the alignment: it comes from the commands, and the notch
// and tone tables pass Align::Center.
pdf::Table left_table(std::vector<std::vector<std::string>> rows, std::vector<double> widths,
                      std::vector<pdf::TableCommand> commands) {
  return pdf::Table(std::move(rows), std::move(widths), commands);
}

const std::vector<pdf::TableCommand>& spec_table_style() {
  using namespace pdf;
  // A range reads first column, first row, last column, last row, with -1 for the last one, so {0,
  // 0, -1, 0} is the whole header row. The list is shared; a caller that adds commands must work
  // on its own copy.
  static const std::vector<TableCommand> style{background({0, 0, -1, 0}, kLightGrey), font({0, 0, -1, 0}, Face::Bold),
                                               align({0, 0, -1, -1}, Align::Left),
                                               grid({0, 0, -1, -1}, 0.5, kGrey)};
  return style;
}

// Joins relation, target and unit: ">=", 20 and "dB" give ">= 20 dB". Without a relation or a
// target there is no requirement to show, and the cell reads N/A.
std::string spec_cell(const Value& item) {
  const Value& spec_value = get(item, "spec_value");
  const Value& relation = get(item, "relation");
  if (spec_value.is_null() || relation.is_null()) return "N/A";
  const std::string unit = py_str(get(item, "unit", Value("")));
  return strip(py_str(relation) + " " + general_of_number(spec_value, 6, "spec_value") + " " + unit);
}

// Used for measurements and margins alike. Three significant digits are kept, so 23.456 with unit
// "dB" prints as "23.5 dB".
std::string measured_cell(const Value& v, const std::string& unit) {
  if (v.is_null()) return "N/A";
  const double d = core::to_double_or_nan(v);
  if (!std::isfinite(d)) return "N/A";
  return strip(format_general(d, 3) + " " + unit);
}

// Drift of the dominant tone, peak to peak, when the analysis tracked one.
std::optional<double> drift_pp(const Value& analysis) {
  // There are three outcomes: no value when nothing was tracked or the series has fewer than two
  // points, NaN when a point is none or NaN, and otherwise highest minus lowest. A series of 99.8,
  // 100.4 and 100.1 gives 0.6.
  const Value& diag = get(core::require_map(analysis, "analysis"), "diagnostics", core::empty_map());
  const Value* tracking = find(core::require_map(diag, "diagnostics"), "tonal_tracking");
  if (tracking == nullptr) return std::nullopt;
  const Value& series = get(core::require_map(*tracking, "tonal_tracking"), "freq_series", core::empty_list());
  if (!series.is_array() || series.size() <= 1) return std::nullopt;
  double lo = 0, hi = 0;
  bool nan = false, first = true;
  for (const Value& v : series) {
    const double d = v.is_null() ? kNaN : core::to_double(v);
    // A flag is needed because comparisons with NaN are false: a NaN in first place would stay in
    // lo and hi, while a later one would be skipped unnoticed.
    if (std::isnan(d)) nan = true;
    // `first` makes the opening point set both ends; the zeros that lo and hi start from would
    // otherwise count as data and stretch the range down to 0.
    if (first || d < lo) lo = d;
    if (first || d > hi) hi = d;
    first = false;
  }
  return nan ? kNaN : hi - lo;
}

// Drift has to exceed 0.5 Hz to matter. An untracked tone and a NaN drift both answer false, and a
// true answer guarantees that the optional holds a value, so callers may dereference it.
bool drift_counts(const std::optional<double>& d) { return d && *d > 0.5; }

// The SNR target: an SNR improvement item, or else the SNR-after item that
// the specification check makes.
detail::ItemLookup snr_target(const Value& spec_eval) {
  // The improvement item wins whenever it is present, even if it carries no measurement; the loop
  // below is reached just when there is no such item.
  detail::ItemLookup t = detail::find_item(spec_eval, "snr_improvement_db");
  if (t.found) return t;
  for (const Value& it : items_of(spec_eval)) {
    const Value& m = core::require_map(it, "spec item");
    // Either the metric key or the display name is enough, so items that carry one of the two are
    // still recognised.
    if (is_text(get(m, "metric"), "snr_after_db") || is_text(get(m, "name"), "SNR After Filtering")) {
      detail::ItemLookup r{get(m, "measured", Value(kNaN)), get(m, "spec_value", Value(kNaN)),
                           get(m, "margin", Value(kNaN)), get(m, "pass", Value(false)), true};
      return r;
    }
  }
  // Still the "not found" lookup from above, with pass set to true and a NaN measurement, so
  // failed() answers false for it.
  return t;
}

// An item fails only with a finite measurement behind it. One that could not be measured leads to
// no gap line and no advice, even if its pass flag is false.
bool failed(const detail::ItemLookup& t) { return !is_truthy(t.pass) && is_finite_number(t.measured); }

// Breaks `text` after ", " (a piece wider than `width` at characters) so that
// every line fits `width` points in the cell font.
std::string fit_cell(const std::string& text, double width) {
  const pdf::TextMeasure& m = report_measure();
  // Face and size must match what the table draws its body cells with; measuring with another font
  // would let lines run past the column.
  auto w = [&](const std::string& s) { return m.width(s, pdf::Face::Regular, 10); };
  if (w(text) <= width) return text;
  std::vector<std::string> pieces;
  // Cuts after each ", " and keeps the separator with the piece before it: "50.00 Hz, 60.00 Hz"
  // becomes "50.00 Hz, " and "60.00 Hz". Putting the pieces together again gives the original
  // text.
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(", ", start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at + 2 - start));
    start = at + 2;
  }
  std::vector<std::string> lines;
  std::string line;
  // Handles a piece with no usable break, such as a long file name, by filling lines character by
  // character. The remainder stays in `line`, so the next piece can continue on it.
  auto push_chars = [&](const std::string& piece) {
    for (std::size_t i = 0; i < piece.size();) {
      std::size_t n = 1;
      // The first byte of a UTF-8 character tells its length: 0xC0 and up means two bytes, 0xE0
      // three, 0xF0 four. Stepping by whole characters keeps a line break from splitting one.
      const auto c = static_cast<unsigned char>(piece[i]);
      if (c >= 0xF0) n = 4;
      else if (c >= 0xE0) n = 3;
      else if (c >= 0xC0) n = 2;
      const std::string ch = piece.substr(i, n);
      // The test for an empty line lets a single character wider than the column through. Without
      // it an empty line would be stored ahead of such a character.
      if (!line.empty() && w(line + ch) > width) {
        lines.push_back(line);
        line.clear();
      }
      line += ch;
      i += n;
    }
  };
  for (const std::string& piece : pieces) {
    // The second test ignores the blank after a trailing comma, since lines are stripped when
    // stored. A line that fits without that blank is not broken early.
    if (w(line + piece) <= width || w(strip(line + piece)) <= width) {
      line += piece;
      continue;
    }
    // The comma operator puts both calls under the if: the full line is stored and then cleared
    // before the piece starts a new one.
    if (!line.empty()) lines.push_back(strip(line)), line.clear();
    if (w(strip(piece)) <= width) line = piece;
    else push_chars(piece);
  }
  // Stores what is left after the last piece, unless it is blank, which would add an empty line at
  // the bottom of the cell.
  if (!strip(line).empty()) lines.push_back(strip(line));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + strip(lines[i]);
  return out;
}

}  // namespace

namespace detail {

// ---- Building blocks ----

void add_spacer(Story& story, double height) { story.emplace_back(pdf::Spacer{1, height}); }

void add_title(Story& story, std::string_view text, double size) {
  // Works on a copy of the sample style, so changing the size here does not affect other headings.
  pdf::ParagraphStyle style = pdf::sample_style("Heading1");
  style.font_size = size;
  story.emplace_back(pdf::Paragraph(std::string(text), style));
  add_spacer(story, 6);
}

// The text is read as mark-up. Anything that comes from outside, such as a file name or a user
// setting, must be escaped by the caller before it gets here.
void add_paragraph(Story& story, std::string_view text, std::string_view style_name, double space) {
  story.emplace_back(pdf::Paragraph(std::string(text), pdf::sample_style(style_name)));
  add_spacer(story, space);
}

void add_image(Story& story, const std::filesystem::path& path, double max_width,
               const std::optional<std::string>& explanation) {
  std::error_code ec;
  // A missing picture is skipped without an error, and so is a path that cannot be queried,
  // because the error_code form returns false instead of throwing. The explanation below is added
  // either way.
  if (std::filesystem::exists(path, ec)) {
    story.emplace_back(pdf::Image(path, max_width));
    add_spacer(story, 8);
  }
  if (explanation && !explanation->empty()) add_paragraph(story, "<i>" + *explanation + "</i>", "BodyText", 16);
}

// ---- Inputs and health checks ----

Value extract_design_metrics(const Value& design) {
  // Reduces the pipeline to four values. Two notches at 50 and 100 with Q 30 and an FIR stage of
  // 101 taps give centres [50, 100], Q factors [30, 30] and 101 taps; stages of other types are
  // passed over.
  const Value& stages = records::pipeline(design);
  Value notches = Value::array(), qs = Value::array();
  Value cutoff = nullptr, taps = nullptr;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Value& stage = records::stage(stages, i);
    if (records::is_type(stage, "iir_notch")) {
      // Centre and Q are appended together, so both lists have equal length and index i means the
      // same notch in each. The tables below pair them by index.
      notches.push_back(records::number(stage, "center", records::Missing::absent_only, 0.0));
      qs.push_back(records::number(stage, "Q", records::Missing::absent_only, 0.0));
    } else if (records::is_type(stage, "fir_lpf")) {
      // With more than one FIR stage the values of the later one replace the earlier ones. With
      // none, cutoff and tap count stay none, which the sections show as "-" or as "no FIR stage".
      cutoff = records::fir_cutoff(stage, 0.0);
      const Value& t = get(stage, "taps", core::empty_list());
      if (t.is_array()) taps = static_cast<std::int64_t>(t.size());
    }
  }
  Value out = Value::object();
  out["iir_notches_hz"] = std::move(notches);
  out["iir_Q_factors"] = std::move(qs);
  out["fir_cutoff_hz"] = cutoff;
  out["fir_taps"] = taps;
  return out;
}

Value compute_performance_metrics(const Value& design) {
  const Value& metrics = map_or_empty(design, "metrics", "design");
  Value ts = get(metrics, "tonal_suppression_db");
  // Without a stored suppression, the notch depth is used with its sign turned: a depth of -32.5
  // dB becomes a suppression of 32.5 dB. A suppression that is present takes precedence.
  if (ts.is_null()) {
    const Value& depth = get(metrics, "notch_depth_db");
    if (!depth.is_null()) {
      const double d = core::to_double_or_nan(depth);
      if (!std::isnan(d) || (depth.is_number_float() && std::isnan(depth.get<double>()))) ts = -d;
    }
  }
  Value out = Value::object();
  out["tonal_suppression_db"] = finite_or_nan(ts);
  for (const char* key : {"snr_before_db", "snr_after_db", "snr_improvement_db", "fir_passband_ripple_db",
                          "fir_stopband_att_db"})
    out[key] = finite_or_nan(get(metrics, key));
  const Value& f = get(metrics, "tonal_freq_hz");
  const double fd = f.is_null() ? kNaN : core::to_double_or_nan(f);
  // An unusable frequency is stored as none, unlike the levels above, which become NaN: the gap
  // and recommendation texts test this entry with is_null before they format it.
  out["tonal_freq_hz"] = std::isfinite(fd) ? Value(fd) : Value(nullptr);
  return out;
}

std::optional<std::vector<double>> as_1d_array(Samples raw_signal) {
  // A missing signal and an empty one give the same answer, so the caller has one case to test.
  // Otherwise the samples are copied and widened to double.
  if (!raw_signal || raw_signal->empty()) return std::nullopt;
  return std::vector<double>(raw_signal->begin(), raw_signal->end());
}

// Returns either an empty list or exactly three checks, in the order peak, DC offset, duration.
// The empty list is the signal for the section to say that the checks could not be evaluated.
std::vector<HealthCheck> compute_health_checks(Samples raw_signal, std::optional<double> fs) {
  // A rate that is not a finite number counts as missing (a NaN rate would
  // otherwise pass the positivity test and call any signal long enough).
  if (!raw_signal || raw_signal->empty() || !fs || !std::isfinite(*fs) || *fs <= 0) return {};
  const std::span<const float> x = *raw_signal;
  // Peak with NaN propagating (as the maximum of an array does); sums in
  // double over blocks of the samples.
  double peak = 0;
  bool nan = false;
  // Working in blocks bounds the two buffers, whatever the length of the signal. 20000 samples are
  // handled as 8192, 8192 and 3616; a signal shorter than one block gets buffers of its own size.
  constexpr std::size_t kBlock = 8192;
  std::vector<double> buf(std::min(kBlock, x.size())), sq(buf.size());
  double sum = 0, sum_sq = 0;
  for (std::size_t i = 0; i < x.size(); i += kBlock) {
    const std::size_t n = std::min(kBlock, x.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      const double v = x[i + k];
      // std::max keeps its first argument when the second is NaN, so a NaN sample would leave no
      // trace in the peak. The flag records it, and the peak is set to NaN after the loop.
      if (std::isnan(v)) nan = true;
      peak = std::max(peak, std::abs(v));
      buf[k] = v;
      sq[k] = v * v;
    }
    sum += dsp::detail::pairwise_block(buf.data(), n);
    sum_sq += dsp::detail::pairwise_block(sq.data(), n);
  }
  if (nan) peak = kNaN;
  const double count = static_cast<double>(x.size());
  const double dc = sum / count, rms = std::sqrt(sum_sq / count);
  std::vector<HealthCheck> checks;
  // The samples are compared as they are, so this test presumes a signal whose full scale is 1.0.
  checks.push_back(peak > 0.99 ? HealthCheck{"Warn", "Signal is close to full-scale; clipping may occur."}
                               : HealthCheck{"Info", "No obvious full-scale clipping observed."});
  // The offset is judged relative to the level: with an RMS of 0.15 the limit is 0.015, so an
  // offset of 0.02 or -0.02 warns. Silence has an RMS of 0 and is reported as normal.
  checks.push_back(rms > 0 && std::abs(dc) > 0.1 * rms
                       ? HealthCheck{"Warn", "DC offset is relatively high compared to RMS."}
                       : HealthCheck{"Info", "DC offset is within normal range."});
  // Sample count over rate gives seconds: 44100 samples at 48000 Hz last about 0.92 s and warn,
  // while exactly one second passes.
  const double d = count / *fs;
  checks.push_back(d < 1.0 ? HealthCheck{"Warn", "Signal duration is short (<1 s); spectral estimates may be noisy."}
                           : HealthCheck{"Info", "Signal duration >= " + format_fixed(d, 3) + " s (sufficient)."});
  return checks;
}

void add_system_health_check(Story& story, const std::vector<HealthCheck>& checks) {
  add_title(story, "System Health Check", 16);
  if (checks.empty()) {
    add_paragraph(story,
                  "Health checks could not be evaluated because raw signal or sampling rate information was not "
                  "available.");
    // Without checks the section ends here, so neither a table nor the closing paragraph about the
    // checks appears.
    return;
  }
  std::vector<std::vector<std::string>> rows{{"Status", "Comment"}};
  for (const auto& c : checks) rows.push_back({c.status, c.comment});
  story.emplace_back(left_table(std::move(rows), {70, 430}, spec_table_style()));
  add_spacer(story, 16);
  add_paragraph(story,
                "These checks provide a quick sanity review of the input signal and analysis conditions, including "
                "clipping, DC offset, and duration relative to the sampling rate.");
}

// ---- Specification and compliance tables ----

const std::vector<std::pair<std::string, SpecRule>>& USER_SPECS() {
  // The first field is printed as it stands, while the judgement uses the number and the kind, so
  // a changed target must be changed in both. A vector keeps the rows of the table in this order.
  static const std::vector<std::pair<std::string, SpecRule>> specs{
      {"tonal_suppression_db", {">= 20.0", 20.0, "min"}},
      {"snr_improvement_db", {">= 6.0", 6.0, "min"}},
      {"fir_passband_ripple_db", {"<= 0.10", 0.1, "max"}},
      {"fir_stopband_att_db", {">= 60.0", 60.0, "min"}},
  };
  return specs;
}

// The margin is positive on the good side of the target. A suppression of 23.5 against a minimum
// of 20 gives 3.5 and passes; a ripple of 0.12 against a maximum of 0.1 gives -0.02 and fails.
SpecJudgement evaluate_spec(const Value& measured, const SpecRule& spec) {
  const double m = core::to_double_or_nan(measured);
  if (!std::isfinite(m)) return {kNaN, false, "N/A"};
  // Any kind other than "min" is judged as an upper limit. Meeting the target exactly gives a
  // margin of 0 and passes.
  const double margin = spec.kind == "min" ? m - spec.target : spec.target - m;
  return {margin, margin >= 0.0, format_float(Value(margin), 2, "N/A")};
}

// Prints a fixed number of decimals, so 3.5 with two digits becomes "3.50". None, NaN and infinity
// all give the caller's default text.
std::string format_float(const Value& val, int digits, std::string_view default_text) {
  if (val.is_null()) return std::string(default_text);
  const double d = core::to_double_or_nan(val);
  if (!std::isfinite(d)) return std::string(default_text);
  return format_fixed(d, digits);
}

void add_user_specifications(Story& story, const Value& design) {
  add_title(story, "User Specifications", 16);
  // The evaluated items are preferred, as they carry relation, target and unit. Without them the
  // raw user settings are listed, and without those a placeholder row is shown.
  const Value& spec_eval = map_or_empty(design, "spec_evaluation", "design");
  const Value& items = items_of(spec_eval);
  std::vector<std::vector<std::string>> rows{{"Metric", "Specification"}};
  if (!items.empty()) {
    for (const Value& it : items) {
      const Value& item = core::require_map(it, "spec item");
      rows.push_back({py_str(get(item, "name", Value("N/A"))), spec_cell(item)});
    }
  } else {
    const Value& us = user_spec_of(design);
    if (us.empty()) {
      rows.push_back({"(none)", "N/A"});
    } else {
      for (const auto& [key, value] : us.items()) {
        // Settings left at none or empty text are skipped; a setting of 0 or false is a real
        // choice and is listed.
        if (none_or_empty_text(value)) continue;
        rows.push_back({key, py_str(value)});
      }
      // One row means that the heading alone is there: settings exist, but none of them was filled
      // in.
      if (rows.size() == 1) rows.push_back({"(all)", "N/A"});
    }
  }
  story.emplace_back(left_table(std::move(rows), {220, 180}, spec_table_style()));
  add_spacer(story, 12);
  add_paragraph(story,
                "This table is rendered from design_result.json (verify output). Undefined specifications are "
                "shown as N/A.",
                "BodyText", 16);
}

Value add_performance_summary(Story& story, const Value& design) {
  add_title(story, "Performance & Compliance Summary", 16);
  // Looked up directly rather than through map_or_empty, so an empty evaluation still counts as
  // stored. It then gives a table with headings alone and the "could not be fully evaluated"
  // sentence, not the fallback below.
  const Value* stored = find(core::require_map(design, "design"), "spec_evaluation");
  std::vector<std::vector<std::string>> rows{{"Metric", "Specification", "Measured", "Margin", "Pass?"}};
  std::vector<pdf::TableCommand> style = spec_table_style();
  // Reads `rows` by reference and adds to `style`, so it has to run after the last row is added
  // and before the rows are moved into the table. Row 0 is the heading, and column 4 holds the
  // verdict.
  auto shade_fail_rows = [&] {
    for (std::size_t r = 1; r < rows.size(); ++r)
      if (rows[r][4] == "FAIL")
        style.push_back(pdf::background({0, static_cast<int>(r), -1, static_cast<int>(r)}, pdf::kWhiteSmoke));
  };
  if (stored != nullptr && !stored->is_null()) {
    const Value& spec_eval = core::require_map(*stored, "spec_evaluation");
    for (const Value& it : items_of(spec_eval)) {
      const Value& item = core::require_map(it, "spec item");
      const std::string unit = py_str(get(item, "unit", Value("")));
      const Value& pass = get(item, "pass");
      // The verdict has three states: a flag that is none or not a boolean prints as N/A and is
      // not shaded as a failure.
      rows.push_back({py_str(get(item, "name", Value("N/A"))), spec_cell(item), measured_cell(get(item, "measured"), unit),
                      measured_cell(get(item, "margin"), unit),
                      pass.is_boolean() ? (pass.get<bool>() ? "PASS" : "FAIL") : "N/A"});
    }
    shade_fail_rows();
    story.emplace_back(left_table(std::move(rows), {160, 110, 90, 60, 48}, style));
    add_spacer(story, 12);
    // The sentence follows the stored summary and is not worked out from the rows. Any value
    // besides "pass" and "fail" keeps the "could not be fully evaluated" wording.
    const Value& summary = get(spec_eval, "summary");
    std::string sentence = "User specifications were provided but could not be fully evaluated.";
    if (is_text(summary, "pass")) sentence = "All defined user specifications are satisfied by the current filter design.";
    else if (is_text(summary, "fail"))
      sentence =
          "One or more user specifications are not satisfied. See the Gap Analysis and Engineering Recommendations "
          "sections for details.";
    add_paragraph(story, sentence, "BodyText", 12);
    return spec_eval;
  }

  // Fallback without a stored evaluation: the metrics are judged against the built-in targets, one
  // row for each target.
  const Value& metrics = map_or_empty(design, "metrics", "design");
  bool any_measured = false, any_fail = false;
  for (const auto& [key, rule] : USER_SPECS()) {
    const Value& v = get(metrics, key);
    const double d = core::to_double_or_nan(v);
    // An unmeasured metric shows N/A and affects neither flag, so a report with one good
    // measurement and three missing ones still counts as a pass.
    if (std::isfinite(d)) {
      any_measured = true;
      const SpecJudgement j = evaluate_spec(Value(d), rule);
      rows.push_back({key, rule.symbol, format_general(d, 3), j.margin_text, j.pass ? "PASS" : "FAIL"});
      if (!j.pass) any_fail = true;
    } else {
      rows.push_back({key, rule.symbol, "N/A", "N/A", "N/A"});
    }
  }
  shade_fail_rows();
  story.emplace_back(left_table(std::move(rows), {160, 110, 90, 60, 48}, style));
  add_spacer(story, 12);
  std::string sentence = "Compliance table shown as N/A because metrics are not available.";
  if (any_measured && any_fail) sentence = "Compliance shown via report-side fallback evaluation (verify output not available).";
  else if (any_measured)
    sentence = "All listed specifications pass via report-side fallback evaluation (verify output not available).";
  add_paragraph(story, sentence, "BodyText", 12);
  // The fallback result has the shape of a stored evaluation, but its item list is empty and it is
  // returned without being written into the design.
  Value result = Value::object();
  // A single failed target makes the result "fail". With nothing measured it is "no_spec", which
  // keeps an absence of data apart from a pass.
  result["summary"] = any_fail ? "fail" : (any_measured ? "pass" : "no_spec");
  result["items"] = Value::array();
  return result;
}

// ---- Executive summary and notes ----

Value pick(const Value& user_spec, std::string_view key) {
  const Value* v = find(user_spec, key);
  // Missing, none and empty text all come back as none, so callers need one test. Values such as 0
  // and false are returned as they are.
  if (v == nullptr || none_or_empty_text(*v)) return nullptr;
  return *v;
}

namespace {

// The summary's paragraphs, in the order they appear.

// The user's constraints, when any is set.
void add_constraint_lines(std::vector<std::string>& lines, const Value& design) {
  const Value& us = user_spec_of(design);
  if (!us.empty()) {
    std::vector<std::string> parts;
    Value det = pick(us, "detection_mode");
    // The second key is tried when the first one is unset, so a record that uses either name for
    // the detection setting works.
    if (!is_truthy(det)) det = pick(us, "detection_sensitivity");
    if (!det.is_null()) parts.push_back("detection=" + markup_text(det));
    const Value prom = pick(us, "min_prominence_db");
    if (!prom.is_null()) parts.push_back("min_prominence=" + markup_text(prom) + " dB");
    Value notches = pick(us, "max_notch_filters");
    // The test is for truth, not for none, so a filter limit of 0 also gives way to
    // max_notch_count: 0 and 4 print as 4.
    if (!is_truthy(notches)) notches = pick(us, "max_notch_count");
    if (!notches.is_null()) parts.push_back("max_notches=" + markup_text(notches));
    const Value bw = pick(us, "max_bandwidth_hz");
    if (!bw.is_null()) parts.push_back("max_bandwidth=" + markup_text(bw) + " Hz");
    // When no listed setting is filled in, the whole line is left out rather than ending in an
    // empty list.
    if (!parts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
      lines.push_back("- This report was generated strictly under the user-specified constraints: <b>" + joined + "</b>.");
    }
  }
}

// The detected tonal components.
void add_tonal_lines(std::vector<std::string>& lines, const Value& peaks) {
  if (!peaks.empty()) {
    std::string freqs;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const Value& p = records::peak_entry(peaks[i]);
      // One decimal is enough to recognise a tone in running text: 49.98 is printed as 50.0. The
      // separator goes before all entries but the first.
      freqs += (i ? ", " : "") + format_fixed(records::number(p, "freq", records::Missing::absent_only, 0.0), 1);
    }
    lines.push_back("- Tonal components were detected near <b>" + freqs + " Hz</b>.");
    lines.push_back(
        "- Note: detection may identify multiple candidates; notch placement is constrained by user settings (e.g., "
        "max notch count, prominence thresholds, and protected bands).");
  } else {
    lines.push_back("- No tonal components were detected.");
  }
}

// The notch stages.
void add_notch_lines(std::vector<std::string>& lines, const Value& metrics) {
  // The argument is the summary from extract_design_metrics and not the design's own metrics,
  // hence the label "design summary" for a wrong type.
  const Value& notch_list = list_or_empty(metrics, "iir_notches_hz", "design summary");
  if (!notch_list.empty()) {
    std::string fl;
    for (std::size_t i = 0; i < notch_list.size(); ++i)
      fl += (i ? ", " : "") + format_fixed(core::to_double_named(notch_list[i], "iir_notches_hz"), 1);
    lines.push_back("- The filter pipeline includes <b>" + std::to_string(notch_list.size()) +
                    "</b> IIR notch filter(s) at " + fl + " Hz.");
  } else {
    lines.push_back("- The filter pipeline includes no IIR notch stages.");
  }
}

// The FIR low-pass stage and its latency.
void add_fir_lines(std::vector<std::string>& lines, const Value& metrics, std::optional<double> fs) {
  const Value& cutoff = get(metrics, "fir_cutoff_hz");
  const Value& taps = get(metrics, "fir_taps");
  // Both values must be there and non-zero. A cutoff or tap count of 0 therefore reads the same as
  // no FIR stage at all.
  if (is_truthy(cutoff) && is_truthy(taps)) {
    std::string line = "- A FIR low-pass filter is applied with cutoff <b>" +
                       format_fixed(core::to_double_named(cutoff, "fir_cutoff_hz"), 2) + " Hz</b> and <b>" +
                       py_str(taps) + "</b> taps";
    // A missing rate or a rate of 0 leaves the latency out and ends the sentence, which also keeps
    // the division below from having a zero divisor.
    if (fs && *fs != 0) {
      const double latency = 1000.0 * core::to_double(taps) / *fs;
      line += " (approx <b>" + format_fixed(latency, 3) + " ms</b> latency).";
    } else {
      line += ".";
    }
    lines.push_back(line);
  } else {
    lines.push_back("- No FIR low-pass stage is included in the filter pipeline.");
  }
}

// The outcome of the user's specification.
void add_spec_outcome_lines(std::vector<std::string>& lines, const Value& analysis, const Value& design,
                            const Value& peaks) {
  // A missing summary, or one with an unknown value, matches no branch and adds no line.
  const Value& spec_eval = map_or_empty(design, "spec_evaluation", "design");
  const Value& summary = get(spec_eval, "summary");
  if (is_text(summary, "pass")) {
    lines.push_back("- <b>All user specifications are satisfied.</b>");
  } else if (is_text(summary, "fail")) {
    lines.push_back("- <b>One or more user specifications are not satisfied.</b> Refer to the compliance table for details.");
    lines.push_back(
        "- This design reflects the best achievable result under the current user constraints (e.g., notch budget, "
        "protected bands, and thresholds).");
    lines.push_back(
        "- Note: For tone-dominant or intermittent tonal signals, broadband PSD-based SNR may be less representative; "
        "tonal suppression and PSD before/after should be prioritized.");
    // This drift flag comes from the PSD metadata, while the gap analysis measures drift from the
    // tracked frequency series. The two are independent and need not agree.
    const Value& meta = map_or_empty(map_or_empty(analysis, "psd", "analysis"), "meta", "psd");
    if (is_truthy(get(meta, "is_drifting", Value(false))))
      lines.push_back(
          "- The dominant tonal behavior is drifting/spread; a fixed-frequency notch may not reach deep suppression "
          "unless constraints are relaxed.");
    if (!peaks.empty())
      lines.push_back(
          "- Note: PSD-based SNR may decrease after tonal removal in mixed-tonal signals; interpret SNR alongside "
          "tonal suppression.");
  } else if (is_text(summary, "inconclusive")) {
    lines.push_back("- User specifications were defined but could not be fully evaluated (inconclusive).");
  } else if (is_text(summary, "no_spec")) {
    lines.push_back("- No user specifications were defined; performance is reported without pass/fail evaluation.");
  }
}

}  // namespace

std::string make_executive_summary(const Value& analysis, const Value& metrics, std::optional<double> fs,
                                   const std::optional<std::string>& source_file, const Value& design,
                                   const Value& /*perf_metrics*/, const Value& /*perf_eval*/) {
  // The result is not used; the call is there to check the type before any line is built.
  core::require_map(analysis, "analysis");
  std::vector<std::string> lines;
  if (source_file && !source_file->empty())
    lines.push_back("- This report analyzes <b>" + pdf::escape_markup(*source_file) + "</b>.");
  // A rate of 0 is treated as unknown, here and in the other sections that print it.
  if (fs && *fs != 0) lines.push_back("- Sampling rate: <b>" + py_repr(*fs) + " Hz</b>.");

  // The order of these calls is the order on the page. The peaks are fetched once and shared by
  // the detection lines and the outcome lines.
  add_constraint_lines(lines, design);
  const Value& peaks = tonal_peaks_of(analysis);
  add_tonal_lines(lines, peaks);
  add_notch_lines(lines, metrics);
  add_fir_lines(lines, metrics, fs);
  add_spec_outcome_lines(lines, analysis, design, peaks);

  std::string text;
  // Every line becomes part of one paragraph, with <br/> between lines and none after the last.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "<br/>" : "") + lines[i];
  return text;
}

namespace {
// Puts a newline before the first piece and after each one. Breaks that should show on the page
// are written as <br/> in the pieces themselves.
std::string note_text(std::initializer_list<const char*> lines) {
  std::string t = "\n";
  for (const char* l : lines) t += std::string(l) + "\n";
  return t;
}
}  // namespace

// The text is constant and reads no record. A change in how suppression, SNR or ripple is measured
// must be carried over here by hand, or the report will describe another method.
void add_measurement_notes(Story& story) {
  add_title(story, "Measurement Notes", 16);
  add_paragraph(story,
                note_text({
                    "<b>Tonal Suppression Measurement:</b><br/>",
                    "- Suppression is computed from the Welch PSD of the input and filtered signals at the selected "
                    "tonal frequency.<br/>",
                    "- Suppression (dB) = 10*log10(PSD_before(f0) / PSD_after(f0)).<br/><br/>",
                    "",
                    "<b>SNR Measurement:</b><br/>",
                    "- SNR is estimated from PSD statistics, optionally excluding narrow bands around notch "
                    "frequencies.<br/>",
                    "- total_power = sum(PSD), noise_power ~= median(PSD)*N_bins, signal_power = total_power - "
                    "noise_power.<br/>",
                    "- SNR(dB) = 10*log10(signal_power / noise_power). If signal_power <= 0 under this estimator, SNR "
                    "is reported as N/A.<br/><br/>",
                    "- Note: For tone-dominant signals or near numerical-noise-floor inputs, broadband SNR may be "
                    "non-representative; interpret SNR together with tonal suppression and the before/after "
                    "PSD.<br/><br/>",
                    "",
                    "<b>Applicability Note:</b><br/>",
                    "- For tone-dominant signals, tonal suppression is the primary performance indicator; broadband "
                    "SNR metrics may be less representative and are provided for reference only.<br/><br/>",
                    "",
                    "<b>FIR Metrics:</b><br/>",
                    "- Passband ripple is measured from the magnitude response in a passband region excluding the "
                    "transition band near cutoff.<br/>",
                    "- Stopband attenuation is measured from the stopband magnitude response (robust "
                    "percentile-based estimate).<br/>",
                }),
                "BodyText", 16);
}

// Constant as well: it explains the settings in general and is printed whether or not the user
// filled them in.
void add_user_spec_interpretation(Story& story) {
  add_title(story, "User Specification Interpretation", 16);
  add_paragraph(story,
                note_text({
                    "<b>General Principle</b><br/>",
                    "- All outcomes reported here are produced under the user-specified constraints configured in "
                    "the Tonewell UI. Detection results may include multiple tonal candidates; the final filter "
                    "design applies only a constrained subset according to notch budget, thresholds, and "
                    "protected-band rules.<br/><br/>",
                    "",
                    "<b>Main Tone Protection</b><br/>",
                    "- Main Tone Frequency defines a protected signal component. No notch filtering is applied "
                    "within the specified tolerance range.<br/><br/>",
                    "",
                    "<b>Tonal Suppression Target</b><br/>",
                    "- Required Suppression specifies a verification target evaluated after filter design. It does "
                    "not guarantee exact attenuation under all conditions.<br/><br/>",
                    "",
                    "<b>SNR Target</b><br/>",
                    "- Output SNR is used for post-design evaluation only. The filter design process does not "
                    "explicitly optimize SNR.<br/><br/>",
                    "",
                    "<b>Bandwidth Constraint</b><br/>",
                    "- Maximum Bandwidth defines the frequency range to preserve. Frequencies above this limit may "
                    "be attenuated by the FIR stage.<br/><br/>",
                    "",
                    "<b>Filter Design Preferences</b><br/>",
                    "- Design preferences influence filter selection but do not override protection, stability, or "
                    "verification rules.",
                }),
                "BodyText", 12);
}

// ---- Gap analysis and recommendations ----

ItemLookup find_item(const Value& spec_evaluation, std::string_view key) {
  for (const Value& it : items_of(spec_evaluation)) {
    const Value& item = core::require_map(it, "spec item");
    // The first matching item wins, by metric key or by name. Fields that are missing in a
    // matching item become NaN, and a missing pass flag becomes false.
    if (is_text(get(item, "metric"), key) || is_text(get(item, "name"), key))
      return {get(item, "measured", Value(kNaN)), get(item, "spec_value", Value(kNaN)),
              get(item, "margin", Value(kNaN)), get(item, "pass", Value(false)), true};
  }
  // Not found is reported as passing with a NaN measurement, so failed() is false and a target
  // that was never set causes no complaint.
  return {Value(kNaN), Value(kNaN), Value(kNaN), Value(true), false};
}

std::vector<std::string> analyze_gap(const Value& analysis, const Value& design, const Value& /*perf_eval*/,
                                     const Value& perf_metrics, std::optional<double> /*fs*/) {
  const Value& spec_eval = map_or_empty(design, "spec_evaluation", "design");
  // Gaps are explained just for a stored evaluation whose summary is "fail". In other cases, the
  // fallback table included, the list is empty.
  if (spec_eval.empty() || !is_text(get(spec_eval, "summary"), "fail")) return {};
  const ItemLookup snr = snr_target(spec_eval);
  const ItemLookup tonal = find_item(spec_eval, "tonal_suppression_db");
  const auto drift = drift_pp(analysis);
  std::vector<std::string> lines;
  if (failed(tonal)) {
    const Value& f = get(core::require_map(perf_metrics, "report metrics"), "tonal_freq_hz");
    const std::string f0 = format_fixed(f.is_null() ? 0.0 : core::to_double(f), 1);
    // Chooses between two causes. A drift of 0.6 Hz peak to peak blames the moving tone; 0.4 Hz,
    // an untracked tone or a NaN drift blames the depth or alignment of the notch.
    if (drift_counts(drift))
      lines.push_back("Tonal suppression is below spec at ~" + f0 + " Hz; the interference exhibits drift of approximately " +
                      format_fixed(*drift, 2) + " Hz peak-to-peak, reducing the effective depth of a fixed-frequency notch.");
    else
      lines.push_back("Tonal suppression is below spec at ~" + f0 +
                      " Hz; the designed notch may be too shallow or not perfectly aligned with the dominant tonal "
                      "component.");
  }
  if (failed(snr))
    lines.push_back(
        "Overall SNR improvement is below the requested target; a combination of residual tonal components and "
        "broadband noise limits the achievable gain.");
  if (lines.empty()) lines.push_back("No significant performance gaps were identified relative to the current specifications.");
  return lines;
}

std::vector<std::string> build_recommendations(const Value& analysis, const Value& design, const Value& /*perf_eval*/,
                                               const Value& perf_metrics, std::optional<double> /*fs*/) {
  const Value& spec_eval = map_or_empty(design, "spec_evaluation", "design");
  // The early returns each give a single line that states why there is no advice. Past them the
  // summary is known to be "fail", so the lookups below run on an evaluation with a real failure.
  if (spec_eval.empty()) return {"No verification results are available; recommendations are not generated."};
  const Value& summary = get(spec_eval, "summary");
  if (is_text(summary, "pass")) return {"The current filter design meets all user specifications; no corrective actions are required."};
  if (is_text(summary, "no_spec")) return {"No user specifications were defined; recommendations are not applicable."};
  if (is_text(summary, "inconclusive"))
    return {"User specifications were provided but could not be fully evaluated; recommendations are deferred."};
  if (!is_text(summary, "fail")) return {"Verification summary is unavailable; recommendations are deferred."};

  const ItemLookup snr = snr_target(spec_eval);
  const ItemLookup tonal = find_item(spec_eval, "tonal_suppression_db");
  const ItemLookup ripple = find_item(spec_eval, "fir_passband_ripple_db");
  const ItemLookup stop = find_item(spec_eval, "fir_stopband_att_db");
  const Value& f0 = get(core::require_map(perf_metrics, "report metrics"), "tonal_freq_hz");
  const auto drift = drift_pp(analysis);
  std::vector<std::string> recs;
  // The advice names a frequency, so it is left out when none was measured.
  if (failed(tonal) && !f0.is_null())
    recs.push_back("Consider increasing the notch Q-factor or using a slightly deeper notch near " +
                   format_fixed(core::to_double(f0), 1) + " Hz to improve tonal suppression.");
  // Does not depend on the tonal item: strong drift earns its advice even when the suppression
  // target itself was met.
  if (drift_counts(drift))
    recs.push_back(
        "The dominant tonal component exhibits non-negligible frequency drift; consider a tracking or adaptive notch "
        "filter to follow the drift.");
  if (failed(snr))
    recs.push_back(
        "To improve SNR further, increase the FIR order or tighten the stopband attenuation in regions dominated by "
        "broadband noise.");
  if (failed(ripple))
    recs.push_back("FIR passband ripple exceeds the specified limit; consider using a different window or increasing the filter order.");
  if (failed(stop))
    recs.push_back("FIR stopband attenuation is lower than requested; increase the order or use a more aggressive design (e.g., equiripple).");
  if (recs.empty())
    recs.push_back("The current filter design meets all specifications; no immediate changes are required from a performance standpoint.");
  return recs;
}

// With an empty list no bullets are printed, but the heading and the closing paragraph still
// appear.
void add_gap_analysis(Story& story, const std::vector<std::string>& gap_lines) {
  add_title(story, "Performance Gap Analysis", 16);
  for (const auto& l : gap_lines) add_paragraph(story, "- " + l, "BodyText", 4);
  add_spacer(story, 12);
  add_paragraph(story,
                "This section provides an engineering interpretation of why certain metrics may not fully meet the "
                "requested specifications, based on tonal behavior, filter alignment, and residual noise "
                "characteristics.");
}

// The list from build_recommendations has at least one line on every path, so this section does
// not end up without a bullet.
void add_recommendations(Story& story, const std::vector<std::string>& recommendations) {
  add_title(story, "Engineering Recommendations", 16);
  for (const auto& l : recommendations) add_paragraph(story, "- " + l, "BodyText", 4);
  add_spacer(story, 12);
  add_paragraph(story,
                "These recommendations provide practical options for further optimizing the filter design with "
                "respect to tonal rejection, SNR, and implementation constraints.");
}

// ---- Filter design detail sections ----

void add_filter_summary(Story& story, const Value& metrics, const std::optional<std::string>& source_file,
                        std::optional<double> fs) {
  add_title(story, "Filter Design Summary", 16);
  std::vector<std::vector<std::string>> rows{{"Parameter", "Value"}};
  // fit_cell steps through the name by UTF-8 lead bytes, so the name is put through valid_utf8
  // before it becomes a cell.
  if (source_file && !source_file->empty()) rows.push_back({"Source File", pdf::valid_utf8(*source_file)});
  if (fs && *fs != 0) rows.push_back({"Sampling Rate (Hz)", py_repr(*fs)});
  // The four keys must exist, even for a design without an FIR stage; extract_design_metrics
  // always sets them and uses none for a missing value.
  const Value& cutoff = required(metrics, "fir_cutoff_hz");
  const Value& taps = required(metrics, "fir_taps");
  rows.push_back({"FIR Cutoff (Hz)", cutoff.is_null() ? "-" : format_fixed(core::to_double_named(cutoff, "fir_cutoff_hz"), 2)});
  rows.push_back({"FIR Tap Count", taps.is_null() ? "-" : std::to_string(core::to_int_named(taps, "fir_taps"))});
  const Value& notches = required(metrics, "iir_notches_hz");
  const Value& qs = required(metrics, "iir_Q_factors");
  std::string notch_text;
  for (std::size_t i = 0; i < notches.size(); ++i) {
    const double f = core::to_double_named(notches[i], "iir_notches_hz");
    std::string entry = format_fixed(f, 2) + " Hz";
    // Q is added when there is an entry at the same index that is not none, as in "50.00 Hz
    // (Q=30.0)"; otherwise the frequency stands alone.
    if (i < qs.size() && !qs[i].is_null()) entry += " (Q=" + format_fixed(core::to_double_named(qs[i], "iir_Q_factors"), 1) + ")";
    notch_text += (i ? ", " : "") + entry;
  }
  rows.push_back({"IIR Notches", notches.empty() ? "None" : notch_text});

  // A value that would run past the frame is broken into lines so that the
  // table fits it.
  const pdf::TextMeasure& m = report_measure();
  double label_width = 0;
  for (std::size_t r = 0; r < rows.size(); ++r)
    label_width = std::max(label_width, m.width(rows[r][0], r == 0 ? pdf::Face::Bold : pdf::Face::Regular, 10) + 12);
  // What the frame has left after the label column and the value column's own 12 points. It has to
  // be known before the rows are moved into the table.
  const double value_room = pdf::kFrameWidth - label_width - 12;
  // Starts at 1 because the heading is short and bold, while fit_cell measures in the regular
  // face.
  for (std::size_t r = 1; r < rows.size(); ++r) rows[r][1] = fit_cell(rows[r][1], value_room);

  using namespace pdf;
  story.emplace_back(left_table(std::move(rows), {},
                                {background({0, 0, -1, 0}, kLightGrey), text_color({0, 0, -1, 0}, kBlack),
                                 font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Left),
                                 grid({0, 0, -1, -1}, 0.5, kGrey)}));
  add_spacer(story, 16);
  add_paragraph(story,
                "This summary captures the key parameters of the automatically designed filter pipeline, including "
                "FIR low-pass characteristics and IIR notch frequencies with their Q-factors.");
}

void add_notch_detail_table(Story& story, const Value& metrics) {
  add_title(story, "IIR Notch Detail Table", 16);
  const Value& notches = required(metrics, "iir_notches_hz");
  const Value& qs = required(metrics, "iir_Q_factors");
  // A design without notches gets a sentence in place of an empty table, and the closing text
  // about biquads is left out too.
  if (notches.empty()) {
    add_paragraph(story,
                  "No IIR notch filters were used in this design. The pipeline relies on the FIR stage and overall "
                  "spectral shaping.");
    return;
  }
  std::vector<std::vector<std::string>> rows{{"#", "Center (Hz)", "Q", "Approx BW (Hz)"}};
  for (std::size_t i = 0; i < notches.size(); ++i) {
    const double f0 = core::to_double_named(notches[i], "iir_notches_hz");
    std::string q_text = "-", bw_text = "-";
    if (i < qs.size() && !qs[i].is_null()) {
      const double q = core::to_double_named(qs[i], "iir_Q_factors");
      // A Q of 0 would divide by zero below, so both cells keep their dash, as they do when Q is
      // missing.
      if (q != 0) {
        q_text = format_fixed(q, 1);
        // The width is centre over Q: 50 Hz with a Q of 30 gives 1.667 Hz.
        bw_text = format_fixed(f0 / q, 3);
      }
    }
    rows.push_back({std::to_string(i + 1), format_fixed(f0, 2), q_text, bw_text});
  }
  using namespace pdf;
  story.emplace_back(left_table(std::move(rows), {},
                                {background({0, 0, -1, 0}, kGrey), text_color({0, 0, -1, 0}, kWhiteSmoke),
                                 font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Center),
                                 grid({0, 0, -1, -1}, 0.5, kBlack)}));
  add_spacer(story, 16);
  add_paragraph(story,
                "Each notch section is implemented as a biquad (second-order IIR) with a pair of complex-conjugate "
                "zeros on the unit circle and poles slightly inside the unit circle to control bandwidth and "
                "stability.");
}

void add_implementation_notes(Story& story, const Value& metrics, std::optional<double> fs) {
  const Value& taps = required(metrics, "fir_taps");
  std::optional<double> latency;
  if (is_truthy(taps) && fs && *fs != 0) latency = 1000.0 * core::to_double(taps) / *fs;
  add_title(story, "Implementation Notes", 16);
  std::string text =
      "<b>Pipeline Notes:</b><br/>- The filter cascade is stable and suitable for real-time use.<br/>- IIR notch "
      "sections introduce negligible additional latency.<br/>";
  if (latency)
    text += "- FIR stage length is <b>" + std::to_string(core::to_int(taps)) + "</b> taps, giving approximately <b>" +
            format_fixed(*latency, 3) + " ms</b> of group delay at the center of the passband.<br/>";
  else
    text += "- No dedicated FIR low-pass stage is configured; latency is dominated by the IIR stages.<br/>";
  text +=
      "- The exported C header and runtime implementation can be integrated into embedded systems, DSPs, or "
      "microcontrollers without modification.<br/>";
  add_paragraph(story, text);
}

// ---- Tonal detection section ----

void add_tonal_debug_analysis(Story& story, const Value& analysis, const std::filesystem::path& out_dir) {
  core::require_map(analysis, "analysis");
  add_title(story, "Tonal Detection Debug Analysis", 16);
  const std::filesystem::path img = out_dir / "tonal_debug.png";
  std::error_code ec;
  // add_image already copes with a missing file but would still print the caption; this test drops
  // the caption as well.
  if (std::filesystem::exists(img, ec))
    add_image(story, img, 450,
              "Detailed breakdown of tonal detection showing thresholds, noise floors, and candidate evaluations.");
  const Value& peaks = tonal_peaks_of(analysis);
  add_paragraph(story, "<b>Detection Summary:</b>", "Heading3");
  // The reasons listed here are general ones and are not worked out from the analysis. The return
  // skips the table, which would have no rows.
  if (peaks.empty()) {
    add_paragraph(story, "No tonal components were detected above thresholds. Possible reasons:", "BodyText", 4);
    for (const char* reason : {"Tonal amplitude below detection thresholds.",
                               "Insufficient frame-to-frame presence (sporadic signal).",
                               "Tonal energy merged with broadband noise.", "Prominence below minimum required levels."})
      add_paragraph(story, std::string("- ") + reason, "BodyText", 2);
    return;
  }
  add_paragraph(story, "Detected " + std::to_string(peaks.size()) + " tonal component(s):", "BodyText", 4);
  std::vector<std::vector<std::string>> rows{{"#", "Frequency (Hz)", "Prominence (dB)", "Source", "Notch Recommended?"}};
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Value& p = records::peak_entry(peaks[i]);
    const double f = records::number(p, "freq", records::Missing::absent_only, 0.0);
    const double prom = records::number(p, "prominence", records::Missing::absent_only, 0.0);
    // The threshold is strict and uses the unrounded value: exactly 5 dB gives "No", while 5.04 dB
    // prints as 5.0 and gives "Yes". The number is repeated in the text and must be changed there
    // too.
    rows.push_back({std::to_string(i + 1), format_fixed(f, 1), format_fixed(prom, 1), py_str(get(p, "source", Value("stft"))),
                    prom > 5.0 ? "Yes" : "No (below 5 dB threshold)"});
  }
  using namespace pdf;
  story.emplace_back(left_table(std::move(rows), {},
                                {background({0, 0, -1, 0}, kLightGrey), text_color({0, 0, -1, 0}, kBlack),
                                 font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Center),
                                 grid({0, 0, -1, -1}, 0.5, kGrey)}));
  add_spacer(story, 12);
}

// ---- Assembly ----

Value load_json(const std::filesystem::path& path) {
  Value v = core::read_json_file(path);
  // The sections look up keys at the top level, so a file that holds a list or a bare value is
  // refused here, with its path in the message.
  if (!v.is_object()) throw TypeError(path.string() + " does not hold a map, got " + core::describe(v));
  return v;
}

namespace {
// Plain pointers to string literals, which live as long as the program and let the table below be
// a compile-time constant.
struct FigureBlock {
  const char* title;
  const char* file;
  const char* caption;
};
// build_story picks entries by position: 0 to 2 go before the tonal section and 3 to 11 after it.
// Adding, removing or moving an entry means adjusting both loops.
constexpr FigureBlock kFigures[] = {
    {"Input Signal Waveform", "waveform.png", "Time-domain representation of the input signal."},
    {"Power Spectral Density (Input)", "psd.png", "The input spectrum shows broadband noise and tonal components."},
    {"Tonal Detection Debug (Overview)", "tonal_debug.png",
     "Detailed breakdown of tonal detection showing thresholds and candidate evaluations."},
    {"IIR Notch Cascade Response", "iir_response.png", "Each notch suppresses a narrow-band interference frequency."},
    {"FIR Low-pass Response", "fir_response.png", "The FIR stage removes high-frequency noise beyond the cutoff."},
    {"Phase Response (Pipeline)", "phase_response.png", "Phase remains approximately linear across most of the passband."},
    {"Group Delay (Pipeline)", "group_delay.png", "Group delay spikes indicate the frequency of notch filters."},
    {"Impulse Response (Pipeline)", "impulse_response.png", "Impulse response reveals filter stability and temporal spread."},
    {"Step Response (Pipeline)", "step_response.png", "Step response highlights settling behavior and overshoot control."},
    {"Cumulative Attenuation Mask", "attenuation_mask.png", "Shows total attenuation of the complete filter pipeline."},
    {"Pole-Zero Plot (Overall Pipeline)", "pz_plot.png", "Poles and zeros indicate stability and notch sharpness."},
    {"PSD Before / After Filtering", "before_after_psd.png",
     "Illustrates the spectral changes before and after applying the designed filter pipeline."},
};

// When the picture file does not exist, the title and the caption are still printed, so a gap in
// the figures is visible in the report.
void add_figure(Story& story, const std::filesystem::path& out_dir, const FigureBlock& f) {
  add_title(story, f.title);
  add_image(story, out_dir / f.file, 450, std::string(f.caption));
}
}  // namespace

Story build_story(const Value& analysis, const Value& design, const std::filesystem::path& out_dir,
                  std::optional<double> fs, Samples raw_signal, const std::optional<std::string>& source_file) {
  // Both derived maps are made before the first section, because several sections share them. This
  // one holds the designed parameters, the next one the measured levels.
  const Value summary = extract_design_metrics(design);
  const Value perf_metrics = compute_performance_metrics(design);
  Story story;
  add_title(story, "Tonewell Noise Analysis & Filter Design Report", 22);
  if (source_file && !source_file->empty())
    add_paragraph(story, "<b>Source File:</b> " + pdf::escape_markup(*source_file));
  if (fs && *fs != 0) add_paragraph(story, "<b>Sampling Rate:</b> " + py_repr(*fs) + " Hz");
  add_user_specifications(story, design);
  // Appends its section and also returns the evaluation it showed, so it must run before the calls
  // below that take the result as an argument.
  const Value perf_eval = add_performance_summary(story, design);
  add_title(story, "Executive Summary", 16);
  add_paragraph(story, make_executive_summary(analysis, summary, fs, source_file, design, perf_metrics, perf_eval),
                "BodyText", 20);
  add_system_health_check(story, compute_health_checks(raw_signal, fs));
  add_measurement_notes(story);
  add_user_spec_interpretation(story);
  add_gap_analysis(story, analyze_gap(analysis, design, perf_eval, perf_metrics, fs));
  add_recommendations(story, build_recommendations(analysis, design, perf_eval, perf_metrics, fs));
  story.emplace_back(pdf::PageBreak{});
  // The third figure is the tonal overview, so the detailed tonal section that follows continues
  // from it before the page break.
  for (int i = 0; i < 3; ++i) add_figure(story, out_dir, kFigures[i]);
  add_tonal_debug_analysis(story, analysis, out_dir);
  story.emplace_back(pdf::PageBreak{});
  for (int i = 3; i < 12; ++i) add_figure(story, out_dir, kFigures[i]);
  story.emplace_back(pdf::PageBreak{});
  add_filter_summary(story, summary, source_file, fs);
  story.emplace_back(pdf::PageBreak{});
  add_notch_detail_table(story, summary);
  story.emplace_back(pdf::PageBreak{});
  add_implementation_notes(story, summary, fs);
  return story;
}

}  // namespace detail

std::filesystem::path generate_pdf(const std::filesystem::path& analysis_path,
                                   const std::filesystem::path& design_path, const std::filesystem::path& out_file,
                                   const std::filesystem::path& out_dir, std::optional<double> fs,
                                   std::optional<std::span<const float>> raw_signal,
                                   std::optional<std::string> source_file) {
  // Both records are read and the whole story is built before build_pdf is called, so a wrong
  // record raises before the output step begins.
  const Value analysis = detail::load_json(analysis_path);
  const Value design = detail::load_json(design_path);
  const pdf::TextMeasure measure;  // the fonts are resolved before anything is laid out
  // out_dir is where the figures are looked for, not where the report goes. The samples are passed
  // as a view, so the caller must keep them alive during this call.
  const pdf::Story story = detail::build_story(analysis, design, out_dir, fs, raw_signal, source_file);
  pdf::build_pdf(story, measure, out_file);
  return out_file;
}

}  // namespace tonewell::report_generator::pdf_report
