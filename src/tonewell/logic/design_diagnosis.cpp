/*
 * Reduces a finished design's figures to one verdict through a chain of rules in which the first
 * match returns. The figures and the pipeline stages are read first. A met target is settled next,
 * then a signal without peaks, and only a missed target with peaks present gets a gap and a likely
 * cause. The order matters because each later rule relies on the earlier ones having returned.
 */
#include "tonewell/logic/design_diagnosis.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/read.h"

namespace tonewell::logic::design_diagnosis {

namespace {

using core::find;
using core::get_set_or;
using core::empty_map;
using core::empty_list;
using core::describe;
using core::require_map;

const Value& list_if_set(const Value& m, std::string_view key, std::string_view what) {
  const Value& v = get_set_or(m, key, empty_list());
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list, got " + describe(v));
  return v;
}

// A value read as a number with default 0.0: not set gives 0.0.
double number_or_zero(const Value& v, std::string_view key) {
  if (!core::is_truthy(v)) return 0.0;
  try {
    return core::to_double(v);
  } catch (const Error&) {
    throw ValueError(std::string(key) + ": cannot convert " + describe(v) + " to a number");
  }
}

double read_number(const Value& m, std::string_view key) {
  const Value* v = find(m, key);
  return v == nullptr ? 0.0 : number_or_zero(*v, key);
}

// Used for reported fields only; the rules compare unrounded values. With target 20 and
// suppression 17.004 the gap 2.996 is reported as 3.0 yet still counts as below 3.
double round2(double x) { return core::round_half_even(x, 2); }

}  // namespace

Value build_design_diagnosis(const Value& analysis, const Value& design_result, const Value& metrics,
                             const Value& user_spec) {
  require_map(analysis, "analysis");
  require_map(design_result, "design_result");
  require_map(metrics, "metrics");
  // Without a spec the target reads as 0.0, which rules out both PASS and the below-target
  // outcomes.
  const Value& spec = core::is_truthy(user_spec) ? require_map(user_spec, "user_spec") : empty_map();

  const double S = read_number(metrics, "tonal_suppression_db");
  const double I = read_number(metrics, "snr_improvement_db");
  const double T = read_number(spec, "min_tonal_suppression_db");
  const Value& peaks = list_if_set(analysis, "tonal_peaks", "tonal_peaks");
  // Counted before any rule is tried, so a stage that is not a map raises even when the target is
  // met.
  std::int64_t notch_count = 0;
  for (const auto& stage : list_if_set(design_result, "pipeline", "pipeline")) {
    require_map(stage, "pipeline stage");
    const Value* t = find(stage, "type");
    if (t != nullptr && *t == "iir_notch") ++notch_count;
  }

  Value d = Value::object();
  // Tested ahead of the peak list, so a met target is a PASS even when no peaks were recorded.
  if (T > 0 && S >= T) {
    d["status"] = "PASS";
    d["reason"] = "target_suppression_achieved";
    d["confidence"] = I > 1.0 ? "high" : "medium";
    return d;
  }
  if (peaks.empty()) {
    d["status"] = "NO_TONAL";
    d["reason"] = "no_significant_tonal_detected";
    d["suggestion"] = "check sensitivity or verify signal";
    return d;
  }
  if (T > 0 && S < T) {
    const double G = T - S;
    // The dominant peak: the first of the greatest prominence.
    const Value* dominant = &require_map(peaks[0], "tonal peak");
    double dominant_prom = read_number(*dominant, "prominence");
    for (std::size_t i = 1; i < peaks.size(); ++i) {
      const Value& p = require_map(peaks[i], "tonal peak");
      const double prom = read_number(p, "prominence");
      if (prom > dominant_prom) {
        dominant = &p;
        dominant_prom = prom;
      }
    }
    // 0.0 stands for no known frequency and leaves dominant_freq_hz out; freq_hz is consulted only
    // when freq is not set.
    double F = 0.0;
    if (core::is_set(*dominant, "freq")) {
      F = number_or_zero(*find(*dominant, "freq"), "freq");
    } else if (core::is_set(*dominant, "freq_hz")) {
      F = number_or_zero(*find(*dominant, "freq_hz"), "freq_hz");
    }

    d["current_suppression_db"] = round2(S);
    d["target_db"] = round2(T);
    d["gap_db"] = round2(G);
    d["snr_improvement_db"] = round2(I);
    if (F != 0.0) d["dominant_freq_hz"] = round2(F);

    // A gap of 2 dB is marginal; a gap of exactly 3 dB goes on to the causes below.
    if (G < 3.0) {
      d["status"] = "MARGINAL_FAIL";
      d["reason"] = "near_target_but_limited";
      d["limiting_factor"] = "tradeoff_with_snr";
      d["suggestion"] = "slightly increase Q or relax spec";
      return d;
    }
    // The greatest prominence over all peaks (the dominant peak's).
    const double M = dominant_prom;
    d["status"] = "FAIL";
    // The first matching cause wins: two notches, an SNR gain of 0.8 and a prominence of 12 pass
    // the first three tests and end at insufficient_notch_depth.
    if (notch_count == 0) {
      d["reason"] = "no_notch_applied";
      d["suggestion"] = "check detection threshold";
    } else if (I < 0.5) {
      d["reason"] = "noise_floor_limitation";
      d["limiting_factor"] = "broadband_noise";
      d["suggestion"] = "add FIR filtering or adjust bandwidth";
    } else if (M < 10) {
      d["reason"] = "weak_tonal";
      d["suggestion"] = "increase sensitivity";
    } else {
      d["reason"] = "insufficient_notch_depth";
      d["suggestion"] = "increase Q or allow higher Q";
    }
    return d;
  }
  // Reached when peaks exist but no positive target was given, or when a NaN makes both target
  // comparisons false.
  d["status"] = "UNKNOWN";
  d["reason"] = "unclassified_case";
  return d;
}

}  // namespace tonewell::logic::design_diagnosis
