/*
 * Pairs field keys with help texts in a table fixed at compile time, and finds a text by walking
 * that table. Keys and texts are views of string literals, so a text handed out stays valid for
 * the whole program. The table is constant and needs no setup, so lookups can run in any order and
 * also inside constant expressions. Its length is part of the type: an extra entry without a
 * higher number does not compile, and the static_assert in tooltips.cpp repeats the number, so
 * both change together.
 */
#pragma once
// Centralized UI tooltips for Tonewell User Specifications.
//
// Design principles:
// - Engineering semantics only
// - No algorithm promises
// - No implementation details
// - UI-only (safe to change without breaking pipeline)
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tonewell::ui::tooltips {

using Tooltip = std::pair<std::string_view, std::string_view>;

// Field key and help text, in the order the page shows them.
inline constexpr std::array<Tooltip, 15> TOOLTIPS{{
    {"main_tone_hz",
     "Primary signal frequency to be preserved.\n"
     "No notch filter will be placed near this frequency, even if strong tonal energy is detected."},
    {"main_tone_tolerance_hz",
     "Protection bandwidth around the main tone.\n"
     "Tonal components within this range are treated as useful signal and excluded from notch design."},
    {"protect_harmonics",
     "When enabled, harmonic components related to the main tone are also protected from notch filtering."},
    {"min_prominence_db",
     "Minimum spectral prominence required to classify a component as tonal.\n"
     "Higher values reduce false positives; lower values increase sensitivity."},
    {"min_presence_ratio",
     "Minimum fraction of time frames in which a tonal component must appear.\n"
     "Used to reject unstable or intermittent interference."},
    {"enable_psd_fallback",
     "Enable PSD-based tonal detection when STFT-based detection is inconclusive.\n"
     "Improves robustness for narrowband or slowly varying tones."},
    {"max_notch_count",
     "Maximum number of IIR notch filters allowed in the pipeline.\n"
     "Limits filter complexity and prevents over-notching."},
    {"notch_q_max",
     "Upper limit for notch Q-factor.\n"
     "Higher Q produces narrower notches but increases sensitivity to frequency drift."},
    {"min_notch_spacing_hz",
     "Minimum frequency spacing required between adjacent notch filters.\n"
     "Prevents excessive overlap and numerical instability."},
    {"fir_cutoff_hz",
     "Target cutoff frequency for the FIR low-pass filter.\n"
     "Used to suppress broadband high-frequency noise."},
    {"fir_max_taps",
     "Maximum number of FIR taps allowed.\n"
     "Higher values improve frequency selectivity at the cost of latency."},
    {"target_tonal_suppression_db",
     "Target tonal suppression for verification only.\n"
     "This value does NOT force the filter design; it is evaluated after filtering and reported as Pass/Fail."},
    {"target_snr_improvement_db",
     "Target SNR improvement for verification only.\n"
     "Used exclusively in the Performance & Compliance Summary."},
    {"high_precision_mode",
     "Enables stricter tonal detection and verification thresholds.\n"
     "Recommended for difficult or borderline signals."},
    {"allow_drifting_tones",
     "Allow detection and handling of slowly drifting tonal components.\n"
     "Improves robustness for non-stationary interference."},
}};

// The help text of a field key; nothing for a key the table lacks.
constexpr std::optional<std::string_view> tooltip(std::string_view key) {
  // A linear scan keeps the table free to follow display order instead of being sorted by key. If
  // a key were entered twice, the earlier entry would win and the later one would never be
  // returned.
  for (const auto& [k, text] : TOOLTIPS) {
    // The whole key must match, case included: "notch_q_max" returns at the eighth entry, while
    // "notch_q" passes all fifteen without a match.
    if (k == key) return text;
  }
  // An empty key also ends here, since no entry has one. Callers must test the result before
  // reading it.
  return std::nullopt;
}

}  // namespace tonewell::ui::tooltips
