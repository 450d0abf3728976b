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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Value& map_if_set(const Value& m, std::string_view key, std::string_view what) {
  return require_map(get_set_or(m, key, empty_map()), what);
}

bool is_empty_text(const Value& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Appends the item of one dB target, when the user set it.
void add_item(const Value& spec, const Value& metrics, Value& items, const char* name,
              const char* metric_key, const char* spec_key, const char* relation,
              const char* unit = "dB") {
  if (!has_key(spec, spec_key)) return;
  const Value& target_value = *find(spec, spec_key);
  if (target_value.is_null() || is_empty_text(target_value)) return;
  double target;
  try {
    target = core::to_double(target_value);
  } catch (const Error&) {
    throw ValueError(std::string(spec_key) + ": cannot convert " + describe(target_value) +
                     " to a number");
  }
  if (target <= 0) return;
  const Value& measured_value = get_or(metrics, metric_key, none_value());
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
    const double margin = std::string_view(relation) == ">=" ? measured - target : target - measured;
    item["measured"] = measured;
    item["margin"] = margin;
    item["relation"] = relation;
    item["unit"] = unit;
    item["pass"] = margin >= -0.001;
  }
  items.push_back(std::move(item));
}

// The notch depth: the tonal suppression with its sign turned, when finite.
void add_notch_depth(Value& metrics) {
  const Value& supp_value = get_or(metrics, "tonal_suppression_db", none_value());
  const double supp = supp_value.is_null() ? kNaN : core::to_double_or_nan(supp_value);
  if (std::isfinite(supp) && !has_key(metrics, "notch_depth_db")) metrics["notch_depth_db"] = -supp;
}

}  // namespace

Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::optional<std::span<const double>> raw_signal) {
  if (!raw_signal) return Value::object();
  Value metrics = metrics_engine::compute_all_metrics(design, analysis, *raw_signal, fs);
  add_notch_depth(metrics);
  return metrics;
}

Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::span<const float> raw_signal) {
  metrics_engine::detail::LargeSamples x(raw_signal.begin(), raw_signal.end());
  Value metrics = metrics_engine::detail::compute_all_metrics_consuming(design, analysis, std::move(x), fs);
  add_notch_depth(metrics);
  return metrics;
}

namespace detail {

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
  const Value& notes = map_if_set(design, "design_notes", "design_notes");
  const Value& spec = map_if_set(notes, "user_spec", "user_spec");

  Value items = Value::array();
  add_item(spec, metrics, items, "Tonal Suppression", "tonal_suppression_db", "min_tonal_suppression_db",
           ">=");
  add_item(spec, metrics, items, "SNR After Filtering", "snr_after_db", "snr_requirement_db", ">=");
  add_item(spec, metrics, items, "FIR Passband Ripple", "fir_passband_ripple_db",
           "max_passband_ripple_db", "<=");
  add_item(spec, metrics, items, "FIR Stopband Attenuation", "fir_stopband_att_db",
           "min_stopband_att_db", ">=");

  if (has_key(spec, "max_notch_count")) {
    const Value& v = *find(spec, "max_notch_count");
    if (!v.is_null() && !is_empty_text(v)) {
      std::int64_t target;
      try {
        target = core::to_int(v);
      } catch (const Error&) {
        throw ValueError("max_notch_count: cannot convert " + describe(v) + " to a whole number");
      }
      std::int64_t count = 0;
      const Value& pipeline = get_set_or(design, "pipeline", empty_list());
      if (!pipeline.is_array()) throw TypeError("pipeline must be a list, got " + describe(pipeline));
      for (const auto& stage : pipeline) {
        require_map(stage, "pipeline stage");
        const Value* t = find(stage, "type");
        if (t != nullptr && *t == "iir_notch") ++count;
      }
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
  }

  std::string summary;
  if (items.empty()) {
    summary = "no_spec";
  } else {
    bool any_fail = false;
    bool any_none = false;
    for (const auto& item : items) {
      const Value& p = item["pass"];
      if (p.is_null()) {
        any_none = true;
      } else if (p == false) {
        any_fail = true;
      }
    }
    summary = any_fail ? "fail" : any_none ? "inconclusive" : "pass";
  }
  Value result = Value::object();
  result["summary"] = summary;
  result["items"] = std::move(items);
  return result;
}

}  // namespace tonewell::filter_designer::verify
