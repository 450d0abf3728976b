/*
 * Measures a filter design on a signal and judges the resulting metrics against the user's
 * specification. verify_filter_performance hands the work to the metrics engine and adds the notch
 * depth; the metrics map it returns has the form build_spec_evaluation takes. The evaluation
 * builds one item for each target that applies, with a margin that is negative when the target is
 * missed, and folds the pass values into a single summary. A pass of null marks a target whose
 * metric could not be read as a finite number.
 */
#include "tonewell/filter_designer/verify.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/read.h"
#include "tonewell/filter_designer/metrics_engine.h"
#include "tonewell/filter_designer/records.h"

namespace tonewell::filter_designer::verify {

namespace {

using core::find;
using core::get_or;
using core::get_set_or;
using core::has_key;
using core::empty_map;
using core::empty_list;
using core::describe;
using core::require_map;
using core::none_value;

// Stands in for a missing measurement, so that absent, none and unreadable metrics all fail the
// same isfinite test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends the item of one dB target, when the user set it.
void add_item(const Value& spec, const Value& metrics, Value& items, const char* name,
              const char* metric_key, const char* spec_key, const char* relation,
              const char* unit = "dB") {
  const std::optional<double> given = records::spec_number(spec, spec_key, records::SpecPresence::target);
  if (!given) return;
  const double target = *given;
  // A dB target of zero or below produces no item at all, so it cannot affect the summary.
  if (target <= 0) return;
  const Value& measured_value = get_or(metrics, metric_key, none_value());
  // Without a tonal frequency the suppression target is dropped rather than listed with a null
  // pass, which would make the summary inconclusive.
  if (std::string_view(metric_key) == "tonal_suppression_db" &&
      !core::is_present_not_none(metrics, "tonal_freq_hz"))
    return;
  const double measured = measured_value.is_null() ? kNaN : core::to_double_or_nan(measured_value);

  Value item = Value::object();
  item["name"] = name;
  item["metric"] = metric_key;
  item["spec"] = spec_key;
  item["spec_value"] = target;
  if (!std::isfinite(measured)) {
    item["measured"] = nullptr;
    item["margin"] = nullptr;
    item["relation"] = relation;
    item["unit"] = unit;
    item["pass"] = nullptr;
  } else {
    // The margin is positive on the good side for both relations: ripple 0.3 against a limit of
    // 0.5 gives 0.2.
    const double margin = std::string_view(relation) == ">=" ? measured - target : target - measured;
    item["measured"] = measured;
    item["margin"] = margin;
    item["relation"] = relation;
    item["unit"] = unit;
    // The small allowance absorbs rounding. Against a minimum of 40, a measured 39.9995 has margin
    // -0.0005 and passes; 39.99 has -0.01 and fails.
    item["pass"] = margin >= -0.001;
  }
  items.push_back(std::move(item));
}

// The notch depth: the tonal suppression with its sign turned, when finite.
void add_notch_depth(Value& metrics) {
  const Value& supp_value = get_or(metrics, "tonal_suppression_db", none_value());
  const double supp = supp_value.is_null() ? kNaN : core::to_double_or_nan(supp_value);
  // An existing notch_depth_db is kept. The suppression is already a plain number here, so adding
  // a key to the map cannot disturb it; 20 dB is stored as -20.
  if (std::isfinite(supp) && !has_key(metrics, "notch_depth_db")) metrics["notch_depth_db"] = -supp;
}

}  // namespace

Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::optional<std::span<const double>> raw_signal) {
  // No signal means no metrics: the empty map lacks even notch_depth_db.
  if (!raw_signal) return Value::object();
  Value metrics = metrics_engine::compute_all_metrics(design, analysis, *raw_signal, fs);
  add_notch_depth(metrics);
  return metrics;
}

Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::span<const float> raw_signal) {
  // The floats are copied into the engine's own sample buffer, which is then moved into the call,
  // so x must not be read afterwards.
  metrics_engine::detail::LargeSamples x(raw_signal.begin(), raw_signal.end());
  Value metrics = metrics_engine::detail::compute_all_metrics_consuming(design, analysis, std::move(x), fs);
  add_notch_depth(metrics);
  return metrics;
}

namespace detail {

// Lists are flattened one level deep in row order: [[1, 2], [3]] becomes 1, 2, 3. A value that is
// not a list becomes a single sample.
std::vector<double> flatten_samples(const Value& raw_signal) {
  std::vector<double> x;
  auto add = [&x](const Value& v) {
    // As in an array of doubles, a none sample is NaN.
    if (v.is_null()) {
      x.push_back(kNaN);
      return;
    }
    try {
      x.push_back(core::to_double(v));
    } catch (const Error&) {
      // Replaces the conversion's own error with one that shows the offending sample.
      throw ValueError("signal samples must be numbers, got " + describe(v));
    }
  };
  if (raw_signal.is_array()) {
    for (const auto& row : raw_signal) {
      if (row.is_array()) {
        for (const auto& v : row) add(v);
      } else {
        add(row);
      }
    }
  } else {
    add(raw_signal);
  }
  return x;
}

}  // namespace detail

Value build_spec_evaluation(const Value& design, const Value& metrics) {
  require_map(design, "design");
  require_map(metrics, "metrics");
  const Value& spec = records::design_user_spec(design);

  Value items = Value::array();
  add_item(spec, metrics, items, "Tonal Suppression", "tonal_suppression_db", "min_tonal_suppression_db",
           ">=");
  add_item(spec, metrics, items, "SNR After Filtering", "snr_after_db", "snr_requirement_db", ">=");
  add_item(spec, metrics, items, "FIR Passband Ripple", "fir_passband_ripple_db",
           "max_passband_ripple_db", "<=");
  add_item(spec, metrics, items, "FIR Stopband Attenuation", "fir_stopband_att_db",
           "min_stopband_att_db", ">=");

  // Unlike the dB targets, a limit of 0 is kept here: one notch against it gives margin -1 and
  // fails. The pipeline is read only when this target is given, so a malformed one raises only
  // then.
  if (const auto given = records::spec_count(spec, "max_notch_count", records::SpecPresence::target)) {
    const std::int64_t target = *given;
    std::int64_t count = 0;
    const Value& stages = records::pipeline(design);
    for (std::size_t i = 0; i < stages.size(); ++i)
      if (records::is_type(records::stage(stages, i), "iir_notch")) ++count;
    const std::int64_t margin = target - count;
    Value item = Value::object();
    item["name"] = "IIR Notch Count";
    item["metric"] = "notch_count";
    item["spec"] = "max_notch_count";
    item["spec_value"] = target;
    item["measured"] = count;
    item["margin"] = margin;
    item["relation"] = "<=";
    item["unit"] = "count";
    item["pass"] = margin >= 0;
    items.push_back(std::move(item));
  }

  std::string summary;
  if (items.empty()) {
    summary = "no_spec";
  } else {
    bool any_fail = false;
    bool any_none = false;
    for (const auto& item : items) {
      // Lookup in a const item needs the key to exist; both places that build items store pass,
      // even when it is null.
      const Value& p = item["pass"];
      if (p.is_null()) {
        any_none = true;
      } else if (p == false) {
        any_fail = true;
      }
    }
    // A failure outranks a missing measurement: one false and one null give fail, while one true
    // and one null give inconclusive.
    summary = any_fail ? "fail" : any_none ? "inconclusive" : "pass";
  }
  Value result = Value::object();
  result["summary"] = summary;
  // Moved only now, since the summary above still had to read the items.
  result["items"] = std::move(items);
  return result;
}

}  // namespace tonewell::filter_designer::verify
