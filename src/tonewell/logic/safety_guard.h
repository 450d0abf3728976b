#pragma once
// Two configurable pass/fail gates around a processing run, and the
// substitute result for a run that a gate stops. Thresholds, failure statuses
// and the substitute's texts come from the safety profile, a JSON file
// (by default configs/safety_profile.json under the working folder), with
// built-in values when that file cannot be read.
#include <filesystem>
#include <span>
#include <vector>

#include "tonewell/core/value.h"

namespace tonewell::logic::safety_guard {

// The built-in profile, a fresh copy on every call:
// {"gates": {"gate_1_input": {"thresholds": {"min_prominence_db": 3.0}, "action_on_fail": "CLEAN"},
//            "gate_2_output": {"thresholds": {"min_suppression_db": 1.0}, "action_on_fail": "PROTECTED"}},
//  "reporting": {"fallback_message": "Safety Default"}}
Value builtin_profile();

class SafetyGuard {
 public:
  // Loads the profile once (see load_config). Raises KeyError when it lacks
  // `gates`, `gates.gate_1_input`, `gates.gate_2_output` or `reporting`, and
  // TypeError when the document or its `gates` is not a map.
  explicit SafetyGuard(const std::filesystem::path& config_path = "configs/safety_profile.json");

  // The profile, loaded or built-in; never changed after construction.
  const Value& config() const noexcept { return config_; }
  // Views into config(): gates.gate_1_input, gates.gate_2_output, reporting.
  // The guard holds nothing but its profile, so a copied or moved guard's
  // views point into its own profile.
  const Value& gate_1_config() const;
  const Value& gate_2_config() const;
  const Value& reporting_config() const;

  // Gate 1, before processing: the values are levels in dB; passes when
  // their peak above their median reaches min_prominence_db. Returns the gate
  // result {passed, status, reason, metric}. Off when the gate's `enabled` is
  // present and not set. Past that test nothing raises: an empty, ragged or
  // non-numeric input, a scalar, or a missing or non-numeric threshold or
  // action give {false, "ERROR_BYPASS", "Check Error: <message>", -1.0}.
  // Booleans count as 1 and 0; a NaN value makes the prominence NaN, which
  // passes.
  Value gate_1_input_check(const Value& signal_array) const;
  Value gate_1_input_check(std::span<const double> signal_array) const;

  // Gate 2, after processing: passes when original_peak - processed_peak (dB)
  // reaches min_suppression_db; a processed peak that is NaN or infinite
  // fails. A missing key raises KeyError, a threshold that is not a number
  // TypeError. The Value form takes numbers and booleans (1 and 0) and raises
  // TypeError for anything else.
  Value gate_2_output_check(double original_peak, double processed_peak) const;
  Value gate_2_output_check(const Value& original_peak, const Value& processed_peak) const;

  // The substitute result {processed_data, filters_used: [], metrics:
  // {suppression: 0.0, status, message}, logs: ["SafetyNet: <reason>"]},
  // with `original_signal` as processed_data. The reason is the profile's
  // reporting.bypass_reason_map entry for `status` (exact match), else
  // "Safety Bypass Engaged.". A missing fallback_message raises KeyError; a
  // bypass_reason_map present but not a map (none included), or an entry
  // that is not a text, raises TypeError.
  Value get_fallback_payload(const Value& status, Value original_signal) const;
  // The same record with processed_data none, for a caller that puts its own
  // object in that place (the key is already first, so assigning it keeps
  // the order).
  Value get_fallback_payload_shell(const Value& status) const;

 private:
  Value config_;
};

namespace detail {

// The profile at `path` (relative to the working folder at the time of the
// call), read as UTF-8 (a leading byte-order mark skipped) and parsed as
// JSON; on any failure prints "[SafetyGuard] Warning: Config load failed
// (<message>). Using hardcoded safety defaults." on standard output and
// returns builtin_profile(). Never raises for a missing, unreadable or
// malformed file.
Value load_config(const std::filesystem::path& path);

// The values of a (possibly nested, rectangular) list as doubles in order;
// booleans are 1 and 0. ValueError "Empty signal" for a list of length 0;
// TypeError or ValueError for a scalar, a ragged list, a none, text or map
// entry, or no values at all.
std::vector<double> gate_values(const Value& signal_array);

}  // namespace detail

}  // namespace tonewell::logic::safety_guard
