#pragma once
// NumPy's evenly spaced grids and histogram counts, with NumPy's arithmetic.
#include <cstddef>
#include <span>
#include <vector>

namespace tonewell::dsp {

// numpy.linspace(start, stop, num, endpoint): start + i * step (step =
// (stop - start) / (num - 1), or / num without the end point); with the end
// point the last value is exactly `stop`.
std::vector<double> linspace(double start, double stop, std::size_t num, bool endpoint = true);

// numpy.logspace(start, stop, num) with base 10: 10 ** linspace(start, stop, num).
std::vector<double> logspace(double start, double stop, std::size_t num);

// numpy.histogram(values, bins=edges)[0]: counts of values in
// [edges[i], edges[i + 1]), the last bin closed on both sides. NaN and values
// outside the edges are not counted; repeated edges give empty bins, so
// values at a repeated last edge fall into the last bin. Fewer than two
// edges, or edges that decrease, raise ValueError as NumPy does.
std::vector<double> histogram(std::span<const double> values, std::span<const double> edges);

}  // namespace tonewell::dsp
