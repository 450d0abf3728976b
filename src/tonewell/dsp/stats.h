#pragma once
// NumPy statistics and array helpers with NumPy's numerics.
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tonewell/dsp/select.h"

namespace tonewell::dsp {

// numpy.median: NaN anywhere gives NaN; an even count averages the two
// middle values; empty gives NaN.
double median(std::span<const double> x);
float median(std::span<const float> x);

// The median of float32 values exactly as median() computes it (NaN anywhere
// gives NaN; an even count averages the two middle values in single
// precision), by radix selection on the bit patterns (select_rank_pair).
// No sort. `scratch` is working space.
float median_select(std::span<const float> x, std::vector<float>& scratch);

// 20 log10(m + 1e-20) in single precision: the level of a magnitude in dB,
// each step rounded as NumPy rounds it for float32 data.
inline float magnitude_db(float m) { return 20.0f * std::log10(m + 1e-20f); }

// The median of n values from the values of its middle ranks (select_rank_pair's
// pair for k = n / 2, or n / 2 - 1 when n is even): the middle one, or the
// mean of the two as median() forms it (their single-precision sum, halved
// in double).
inline float median_from_middle(float at_k, float after_k, std::size_t n) {
  if (n % 2 == 1) return at_k;
  const float sum = at_k + after_k;
  return static_cast<float>(static_cast<double>(sum) / 2.0);
}

// The median of the levels of non-negative magnitudes, exactly as median()
// of their magnitude_db values (NaN anywhere gives NaN), without computing
// every level: the level grows with the magnitude.
float median_magnitude_db(std::span<const float> magnitudes, std::vector<float>& scratch);

// The same, for a run of similar sets (the frames of a recording): `state`
// carries the band where the last median was found into the next call.
float median_select(std::span<const float> x, SelectionState& state);
float median_magnitude_db(std::span<const float> magnitudes, SelectionState& state);

// numpy.percentile(x, q) with the linear method (NumPy's lerp).
// NaN anywhere gives NaN; empty gives NaN; q outside [0, 100] (or NaN)
// raises ValueError "Percentiles must be in the range [0, 100]".
double percentile(std::span<const double> x, double q);

// numpy.argmax: the first maximum; a NaN is the maximum (first NaN wins).
// Empty raises ValueError.
std::size_t argmax(std::span<const double> x);
std::size_t argmin(std::span<const double> x);

// numpy's pairwise summation in float32 (np.sum / np.mean of a float32
// array, contiguous, as NumPy blocks it).
float pairwise_sum_f32(std::span<const float> x);
float mean_f32(std::span<const float> x);

// numpy.mean / numpy.std (population, ddof = 0) in double.
double mean(std::span<const double> x);
double std_population(std::span<const double> x);

struct LineFit {
  double slope;
  double intercept;
};
// numpy.polyfit(x, y, 1). Empty or unequal inputs raise TypeError as NumPy
// does; abscissae that are not finite, or all 0, raise ValueError (NumPy fails
// there with an internal error). Equal abscissae give NumPy's minimum-norm line.
LineFit polyfit1(std::span<const double> x, std::span<const double> y);

// numpy.interp(x, xp, fp) with its default left/right (the end values).
std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp);
double interp(double x, std::span<const double> xp, std::span<const double> fp);

// numpy.convolve(a, v, mode) for mode "full", "same" or "valid".
std::vector<double> convolve(std::span<const double> a, std::span<const double> v,
                             std::string_view mode = "full");

// numpy.unwrap(p) with discont = pi, period = 2 pi.
std::vector<double> unwrap(std::span<const double> p);

// numpy.gradient(f, spacing) with edge_order = 1.
std::vector<double> gradient(std::span<const double> f, double spacing = 1.0);
// numpy.gradient(f, x) with sample coordinates.
std::vector<double> gradient(std::span<const double> f, std::span<const double> x);

namespace detail {
// NumPy's pairwise summation of one contiguous run (eight accumulators up to
// 128 values, halves above): the inner loop of np.sum over one buffer.
template <class T>
T pairwise_block(const T* a, std::size_t n);
// np.sum of a contiguous array of float or double, with NumPy's blocking
// (pairwise within buffers of 8192 elements, the buffers added in turn).
template <class T>
T numpy_sum(const T* a, std::size_t n);
// numpy_sum and pairwise_block of the float values widened to double: equal
// to those of a widened copy, without making it.
double numpy_sum_widened(const float* a, std::size_t n);
double pairwise_block_widened(const float* a, std::size_t n);
// Sums of doubles run through the widest vector form the processor offers
// (core::simd_level), with the same bits at every level.
}  // namespace detail

}  // namespace tonewell::dsp
