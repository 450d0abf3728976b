#pragma once
// Rule-based classification of a design's outcome: whether the tonal
// suppression target was met and, if not, what most likely limited it.
#include "tonewell/core/value.h"

namespace tonewell::logic::design_diagnosis {

// The diagnosis {status, reason, ...} of `design_result` with its `metrics`
// against the suppression target of `user_spec` (a map or none; the design's
// own notes are not consulted), using the tonal peaks of `analysis`.
// Status "PASS", "NO_TONAL", "MARGINAL_FAIL", "FAIL" or "UNKNOWN"; below-target
// outcomes carry the suppression, target, gap and SNR improvement rounded to
// two decimals. Inputs that are not maps raise TypeError; values that do not
// convert to numbers raise ValueError.
Value build_design_diagnosis(const Value& analysis, const Value& design_result, const Value& metrics,
                             const Value& user_spec = Value());

}  // namespace tonewell::logic::design_diagnosis
