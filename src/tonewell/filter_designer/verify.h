#pragma once
// Verification of a design on its signal and the check of the measured
// figures against the user's targets.
#include <optional>
#include <span>
#include <vector>

#include "tonewell/core/value.h"

namespace tonewell::filter_designer::verify {

// The metrics record of `design` on `raw_signal` at `fs` Hz (see
// metrics_engine::compute_all_metrics), with `notch_depth_db` (the negated
// tonal suppression) appended when the suppression is finite. None for the
// signal gives an empty map and measures nothing.
Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::optional<std::span<const double>> raw_signal);

// The same for 32-bit samples as the signal loader delivers them (a
// frames x channels array in row-major order is measured flattened).
Value verify_filter_performance(const Value& design, const Value& analysis, double fs,
                                std::span<const float> raw_signal);

namespace detail {
// Samples given as a record value (a list of numbers, or a list of rows of
// samples by channels) flattened row by row, so that the channels come
// interleaved. A value that is not a number raises ValueError.
std::vector<double> flatten_samples(const Value& raw_signal);
}  // namespace detail

// {summary, items}: one item per target the user set (tonal suppression,
// SNR after filtering, FIR passband ripple, FIR stopband attenuation, IIR notch
// count), judged on `metrics`; summary "pass", "fail", "inconclusive" or
// "no_spec". A target that does not convert raises ValueError.
Value build_spec_evaluation(const Value& design, const Value& metrics);

}  // namespace tonewell::filter_designer::verify
