/*
 * Judges a processing run by a profile that is loaded once at construction and then only read.
 * Gate 1 reduces the input levels to peak minus median, and gate 2 takes the drop from the
 * original to the processed peak; each compares its figure with a threshold from the profile. The
 * two treat errors differently: gate 1 turns a failure while checking into an ERROR_BYPASS result,
 * while gate 2 lets exceptions reach the caller. The fallback payload is built separately, from a
 * status the caller passes in.
 */
#include "tonewell/logic/safety_guard.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::logic::safety_guard {

namespace {

using core::describe;
using core::find;

// NumPy's limit on the number of array dimensions.
constexpr int kMaxDims = 32;

std::string quoted_key(std::string_view key) { return "'" + std::string(key) + "'"; }

// m[key] of a map; KeyError when absent, TypeError when m is not a map.
const Value& at_key(const Value& m, std::string_view key, std::string_view what) {
  if (!m.is_object()) throw TypeError(std::string(what) + " must be a map, got " + describe(m));
  const Value* v = find(m, key);
  if (v == nullptr) throw KeyError(quoted_key(key));
  return *v;
}

// A gate is off only when its `enabled` is present and not set.
bool gate_enabled(const Value& gate, std::string_view what) {
  if (!gate.is_object()) throw TypeError(std::string(what) + " must be a map, got " + describe(gate));
  const Value* enabled = find(gate, "enabled");
  return enabled == nullptr || core::is_truthy(*enabled);
}

// A threshold or peak compared as a number: numbers as they are, booleans 1
// and 0; anything else (texts included) is not comparable.
double comparable_number(const Value& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw TypeError(std::string(what) + " must be a number, got " + describe(v));
}

// The status is a Value because action_on_fail is handed through from the profile as it stands;
// its lookup tests only that the key is present, not its type.
Value gate_result(bool passed, Value status, std::string reason, double metric) {
  Value r = Value::object();
  r["passed"] = passed;
  r["status"] = std::move(status);
  r["reason"] = std::move(reason);
  r["metric"] = metric;
  return r;
}

// Gate 1 from its values, under the gate's error capture.
Value gate_1_from_values(const Value& gate, std::span<const double> values) {
  if (values.empty()) throw ValueError("Empty signal");
  double peak = values[0];
  // Tracked separately because a NaN compares false with everything: in {-60, NaN, -20} the loop
  // would step over it and still find -20 as the peak.
  bool has_nan = false;
  for (double v : values) {
    if (std::isnan(v)) has_nan = true;
    if (v > peak) peak = v;
  }
  const double median = dsp::median(values);
  // For levels -60, -58 and -20 the median is -58 and the prominence 38 dB, well above a threshold
  // of 3.
  const double prominence = has_nan ? std::nan("") : peak - median;
  const Value& raw_threshold = at_key(at_key(gate, "thresholds", "gate_1_input"), "min_prominence_db",
                                      "gate_1_input.thresholds");
  const double threshold = comparable_number(raw_threshold, "min_prominence_db");
  // A NaN prominence is not below the threshold, so it passes.
  if (prominence < threshold) {
    // The action is looked up only on failure, so a profile without it still passes good signals;
    // a low prominence then raises KeyError, which gate_1 reports as ERROR_BYPASS.
    return gate_result(false, at_key(gate, "action_on_fail", "gate_1_input"),
                       "Low Prominence (" + core::format_fixed(prominence, 2) + "dB < " +
                           core::py_str(raw_threshold) + "dB)",
                       prominence);
  }
  return gate_result(true, "PASS", "Signal meets noise criteria", prominence);
}

// Takes a callable instead of the values so that converting the input happens inside the try
// block, and not at all when the gate is disabled. The enabled test stays outside the block, so a
// gate entry that is not a map raises.
template <class Values>
Value gate_1(const Value& gate, Values&& get_values) {
  if (!gate_enabled(gate, "gate_1_input")) return gate_result(true, "PASS", "Gate 1 Disabled", 0.0);
  try {
    // A vector returned by get_values is a temporary that lives until this call has finished,
    // which keeps the span over it valid.
    return gate_1_from_values(gate, get_values());
  } catch (const std::exception& e) {
    return gate_result(false, "ERROR_BYPASS", std::string("Check Error: ") + e.what(), -1.0);
  }
}

// The shape a rectangular nested list must have: the lengths met when
// descending through first elements.
std::vector<std::size_t> leading_shape(const Value& v) {
  std::vector<std::size_t> shape;
  const Value* level = &v;
  while (level->is_array()) {
    if (shape.size() >= static_cast<std::size_t>(kMaxDims))
      throw ValueError("lists nested deeper than " + std::to_string(kMaxDims) + " levels");
    shape.push_back(level->size());
    // An empty list has no first element to follow, so its length 0 ends the shape: [[], []] gives
    // {2, 0}.
    if (level->empty()) break;
    level = &(*level)[0];
  }
  return shape;
}

[[noreturn]] void ragged(std::size_t depth) {
  throw ValueError("the values form an inhomogeneous (ragged) list after " + std::to_string(depth) +
                   " dimensions");
}

// The values of one level, checked against the shape.
void collect(const Value& v, std::size_t depth, const std::vector<std::size_t>& shape, std::vector<double>& out) {
  if (v.is_array()) {
    // In [[1, 2], [3]] the second row has length 1 where the shape says 2. A list below the last
    // dimension, as in [1, [2]], is refused here too, which keeps the recursion within the depth
    // limit.
    if (depth >= shape.size() || shape[depth] != v.size()) ragged(depth);
    for (const auto& e : v) collect(e, depth + 1, shape, out);
    return;
  }
  // A number must sit at full depth: in [[1], 2] the 2 is met at depth 1 while the shape has two
  // dimensions.
  if (depth != shape.size()) ragged(depth);
  if (v.is_boolean()) {
    out.push_back(v.get<bool>() ? 1.0 : 0.0);
  } else if (v.is_number()) {
    out.push_back(v.get<double>());
  } else {
    throw TypeError("level values must be numbers, got " + describe(v));
  }
}

}  // namespace

// Holds the four keys the constructor demands, so a failed load still yields a usable guard. With
// no `enabled` entries both gates are on, and with no bypass_reason_map the fallback uses its
// default reason.
Value builtin_profile() {
  Value gate_1 = Value::object();
  gate_1["thresholds"] = Value::object();
  gate_1["thresholds"]["min_prominence_db"] = 3.0;
  gate_1["action_on_fail"] = "CLEAN";
  Value gate_2 = Value::object();
  gate_2["thresholds"] = Value::object();
  gate_2["thresholds"]["min_suppression_db"] = 1.0;
  gate_2["action_on_fail"] = "PROTECTED";
  Value profile = Value::object();
  profile["gates"] = Value::object();
  profile["gates"]["gate_1_input"] = std::move(gate_1);
  profile["gates"]["gate_2_output"] = std::move(gate_2);
  profile["reporting"] = Value::object();
  profile["reporting"]["fallback_message"] = "Safety Default";
  return profile;
}

namespace detail {

Value load_config(const std::filesystem::path& path) {
  try {
    // Joining with an absolute path yields that path alone, so the working folder matters only for
    // relative ones.
    const std::filesystem::path full = std::filesystem::current_path() / path;
    std::string text = core::read_whole_file(full, full.string());
    // A profile saved by an editor that writes a byte-order mark is still UTF-8.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Only reading and parsing problems lead to the built-in profile; a document that parses but
    // lacks required keys is returned and makes the constructor raise.
    return core::parse_json(text);
  } catch (const std::exception& e) {
    std::cout << "[SafetyGuard] Warning: Config load failed (" << e.what()
              << "). Using hardcoded safety defaults." << std::endl;
    return builtin_profile();
  }
}

std::vector<double> gate_values(const Value& signal_array) {
  if (!signal_array.is_array()) throw TypeError("len() of unsized object: " + describe(signal_array));
  if (signal_array.empty()) throw ValueError("Empty signal");
  const std::vector<std::size_t> shape = leading_shape(signal_array);
  std::vector<double> out;
  collect(signal_array, 0, shape, out);
  // The earlier test sees only the outermost list; [[]] has length 1, passes it and is caught
  // here.
  if (out.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  return out;
}

}  // namespace detail

// The lookups are made for their checks alone and their results dropped. Thresholds and actions
// are not examined here, so an error in them shows only when a gate runs.
SafetyGuard::SafetyGuard(const std::filesystem::path& config_path) : config_(detail::load_config(config_path)) {
  const Value& gates = at_key(config_, "gates", "the safety profile");
  at_key(gates, "gate_1_input", "gates");
  at_key(gates, "gate_2_output", "gates");
  at_key(config_, "reporting", "the safety profile");
}

// The constructor has checked the keys these three accessors use. The returned references point
// into the guard's own profile and must not outlive it.
const Value& SafetyGuard::gate_1_config() const { return config_.at("gates").at("gate_1_input"); }
const Value& SafetyGuard::gate_2_config() const { return config_.at("gates").at("gate_2_output"); }
const Value& SafetyGuard::reporting_config() const { return config_.at("reporting"); }

Value SafetyGuard::gate_1_input_check(const Value& signal_array) const {
  return gate_1(gate_1_config(), [&] { return detail::gate_values(signal_array); });
}

Value SafetyGuard::gate_1_input_check(std::span<const double> signal_array) const {
  return gate_1(gate_1_config(), [&] { return signal_array; });
}

Value SafetyGuard::gate_2_output_check(double original_peak, double processed_peak) const {
  const Value& gate = gate_2_config();
  if (!gate_enabled(gate, "gate_2_output")) return gate_result(true, "PASS", "Gate 2 Disabled", 0.0);
  // Must come before the comparison: a NaN would not be below the threshold, and a peak of minus
  // infinity would look like endless suppression, so both would pass.
  if (!std::isfinite(processed_peak)) {
    return gate_result(false, at_key(gate, "action_on_fail", "gate_2_output"), "Algorithm produced NaN/Inf", 0.0);
  }
  const double suppression = original_peak - processed_peak;
  const Value& raw_threshold = at_key(at_key(gate, "thresholds", "gate_2_output"), "min_suppression_db",
                                      "gate_2_output.thresholds");
  const double threshold = comparable_number(raw_threshold, "min_suppression_db");
  // Only the processed peak is tested for NaN: a NaN original peak passes.
  if (suppression < threshold) {
    return gate_result(false, at_key(gate, "action_on_fail", "gate_2_output"),
                       "Ineffective Result (" + core::format_fixed(suppression, 2) + "dB < " +
                           core::py_str(raw_threshold) + "dB)",
                       suppression);
  }
  return gate_result(true, "PASS", "Optimization successful", suppression);
}

Value SafetyGuard::gate_2_output_check(const Value& original_peak, const Value& processed_peak) const {
  // The gate's own `enabled` test comes first, whatever the arguments are.
  if (!gate_enabled(gate_2_config(), "gate_2_output")) return gate_result(true, "PASS", "Gate 2 Disabled", 0.0);
  const double processed = comparable_number(processed_peak, "processed_peak");
  // The original peak is not converted in this case, so its type is not checked; 0.0 merely fills
  // the argument, as the result does not depend on it.
  if (!std::isfinite(processed)) return gate_2_output_check(0.0, processed);
  return gate_2_output_check(comparable_number(original_peak, "original_peak"), processed);
}

Value SafetyGuard::get_fallback_payload_shell(const Value& status) const {
  const Value& reporting = reporting_config();
  if (!reporting.is_object()) throw TypeError("reporting must be a map, got " + describe(reporting));
  const Value* map = find(reporting, "bypass_reason_map");
  std::string reason = "Safety Bypass Engaged.";
  if (map != nullptr) {
    if (!map->is_object()) throw TypeError("bypass_reason_map must be a map, got " + describe(*map));
    // A status that is not a text cannot be a key of the map and keeps the default reason, as does
    // a text without an entry.
    if (status.is_string()) {
      if (const Value* entry = find(*map, status.get_ref<const std::string&>())) {
        if (!entry->is_string()) throw TypeError("bypass_reason_map entries must be texts, got " + describe(*entry));
        reason = entry->get<std::string>();
      }
    }
  }
  Value metrics = Value::object();
  metrics["suppression"] = 0.0;
  metrics["status"] = status;
  metrics["message"] = at_key(reporting, "fallback_message", "reporting");

  Value payload = Value::object();
  payload["processed_data"] = nullptr;
  payload["filters_used"] = Value::array();
  payload["metrics"] = std::move(metrics);
  payload["logs"] = Value::array({"SafetyNet: " + reason});
  return payload;
}

// The signal is taken by value and moved into the payload, so a caller that hands over a temporary
// avoids a copy.
Value SafetyGuard::get_fallback_payload(const Value& status, Value original_signal) const {
  Value payload = get_fallback_payload_shell(status);
  payload["processed_data"] = std::move(original_signal);
  return payload;
}

}  // namespace tonewell::logic::safety_guard
