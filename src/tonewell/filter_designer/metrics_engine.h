#pragma once
// Performance measurement of a designed filter cascade on a signal: the notch
// and FIR low-pass stages are applied, the tonal frequency to judge is picked,
// and tonal suppression, noise-floor SNR before and after, and the FIR
// response figures are gathered into one metrics record. NaN (for the
// frequency: none) marks a figure that cannot be measured; the estimators
// never raise on short, empty or silent signals.
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "tonewell/core/memory.h"
#include "tonewell/core/value.h"

namespace tonewell::filter_designer::metrics_engine {

// The metrics record of `design` (a design record, or any map holding a
// `pipeline`) on the samples `raw_x` at `fs` Hz; `analysis` supplies the
// tonal peaks. Keys: tonal_suppression_db, tonal_freq_hz, snr_before_db,
// snr_after_db, snr_improvement_db, snr_notch_excluded_hz,
// fir_passband_ripple_db, fir_stopband_att_db, internal.
Value compute_all_metrics(const Value& design, const Value& analysis, std::span<const double> raw_x,
                          double fs);

namespace detail {

// Signal-sized sample storage (see core/memory.h).
using LargeSamples = std::vector<double, core::LargeBufferAllocator<double>>;

// compute_all_metrics on samples it may overwrite: the same record, with one
// signal-sized buffer instead of two.
Value compute_all_metrics_consuming(const Value& design, const Value& analysis, LargeSamples&& x, double fs);

// A spectrum: bin frequencies in Hz (ascending from 0 Hz) and one power per bin.
struct Spectrum {
  std::vector<double> f;
  std::vector<double> p;
};

// Welch power spectral density (periodic Hann, half overlap) with the segment
// length min(nperseg, len(x)); every power below 1e-30 is raised to 1e-30.
// Empty when x is empty or fs is none or not above 0.
Spectrum compute_psd(std::span<const double> x, std::optional<double> fs, std::size_t nperseg = 4096);

// Max-hold of the squared short-time magnitude (Hann frames of nperseg,
// half overlap, zero-extended ends, each frame divided by the window sum),
// floored at 1e-30. A signal shorter than nperseg gets the one-segment Welch
// density instead.
Spectrum compute_transient_spectrum(std::span<const double> x, std::optional<double> fs,
                                    std::size_t nperseg = 1024);

struct Suppression {
  double db;
  double power_before;
  double power_after;
};

// Tonal suppression at f0 (positive: weaker after filtering), judged on the
// Welch spectra and on the max-hold spectra; the max-hold figure wins when it
// is more than 2 dB larger. Powers come from the spectrum that gave the figure.
Suppression estimate_tonal_suppression(std::span<const double> x_b, std::span<const double> x_a,
                                       double fs, std::optional<double> f0);

struct NoiseFloorSnr {
  double snr_db;
  double noise_floor;
  double signal_band;
};

// In-band (0 < f <= passband_hi) 90th percentile over the 20th percentile of
// the bins above the 10th percentile, in dB.
NoiseFloorSnr estimate_noise_floor_snr(std::span<const double> x, double fs,
                                       std::optional<double> passband_hi = std::nullopt);

// Total power minus the median-based noise power, over that noise power, in dB.
double estimate_snr_psd(std::span<const double> x, double fs);

// The same with the bins around each notch centre (and above passband_hi)
// left out; falls back to estimate_snr_psd when too few bins remain.
double estimate_snr_psd_excluding_notches(std::span<const double> x, double fs,
                                          std::optional<std::span<const double>> notch_freqs,
                                          std::optional<double> passband_hi = std::nullopt);

// The samples filtered by the design's iir_notch (sosfilt) and fir_lpf
// (lfilter) stages, in pipeline order; other stages are skipped.
std::vector<double> apply_pipeline(const Value& design, std::span<const double> x);

struct FirMetrics {
  double ripple;     // passband max - min, dB
  double stop_att;   // minus the 95th percentile of the stopband gain, dB
  double pkpk;       // largest max - min over 32-bin passband windows, dB
  double stop_min;   // minus the largest stopband gain, dB
};

// Response figures of the first fir_lpf stage (freqz on 4096 points).
FirMetrics estimate_fir_metrics(const Value& design, double fs);

// The frequency at which tonal suppression is judged, or none.
std::optional<double> pick_tonal_frequency(const Value& analysis, const Value& design,
                                           std::optional<std::span<const double>> raw_x = std::nullopt,
                                           std::optional<double> fs = std::nullopt);

}  // namespace detail

}  // namespace tonewell::filter_designer::metrics_engine
