#pragma once
// Automatic filter design: from a noise analysis record and the user's
// specification to the filter cascade (despike, 20 Hz high-pass, IIR notches,
// FIR low-pass) and the notes on how it was made.
#include <cstdint>
#include <optional>
#include <vector>

#include "tonewell/core/value.h"

namespace tonewell::filter_designer::auto_design {

// The design record {pipeline, design_notes} for `analysis` (a noise analysis
// map; none raises ValueError) at the sampling rate `fs` in Hz, following the
// user's specification `user_spec` (a map, or none for no specification; any
// other value raises TypeError). Neither argument is changed; the notes keep a
// copy of the specification. A value that does not convert to a number raises
// ValueError naming its key and the value.
Value auto_design_from_analysis(const Value& analysis, double fs, const Value& user_spec = Value());

// The notch frequencies in Hz (ascending, unique, possibly empty) for an
// analysis: tonal peaks above the prominence floor, harmonic-group members,
// recommended notch frequencies and the drifting-tone fallback are the
// candidates; when the analysis has tonal peaks and any candidate exists the
// result is the most prominent peak's frequency alone. `fs` is not used.
// `fir_cutoff_hz` none (or 0) puts no upper bound on the candidates.
std::vector<double> select_notch_frequencies(const Value& analysis, double fs,
                                             std::optional<double> fir_cutoff_hz,
                                             const Value& user_spec = Value());

// Adaptive quality factor of one notch at `freq_hz`: by frequency band,
// limited by the tone's spread `bandwidth_hz`, raised for prominent narrow
// tones, lowered for harmonic series, bounded by the specification's Q limit,
// and raised to the Q its suppression target needs.
double choose_Q(double freq_hz, std::optional<double> prominence = std::nullopt,
                std::optional<std::int64_t> harmonic_count = std::nullopt,
                const Value& user_spec = Value(), double bandwidth_hz = 0.0);

}  // namespace tonewell::filter_designer::auto_design
