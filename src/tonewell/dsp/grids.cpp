/*
 * Builds linear and base-10 logarithmic grids and counts values into bins. The logarithmic grid is
 * raised from the linear one; the counts are differences of binary searches in a sorted copy.
 */
#include "tonewell/dsp/grids.h"

#include <algorithm>
#include <cmath>

#include "tonewell/core/error.h"

namespace tonewell::dsp {

std::vector<double> linspace(double start, double stop, std::size_t num, bool endpoint) {
  std::vector<double> y(num);
  // Five points over [0, 1] give div 4 and step 0.25, or div 5 and step 0.2 without the end point.
  // The inner test keeps num - 1 from wrapping at zero.
  const std::size_t div = endpoint ? (num > 0 ? num - 1 : 0) : num;
  const double delta = stop - start;
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    // A tiny delta can underflow to a zero step; dividing the index first keeps it.
    if (step == 0.0) {
      for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) / static_cast<double>(div) * delta + start;
    } else {
      for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * step + start;
    }
  } else {
    for (std::size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * delta + start;
  }
  // Rounding may miss stop; a single point stays at start.
  if (endpoint && num > 1) y[num - 1] = stop;
  return y;
}

std::vector<double> logspace(double start, double stop, std::size_t num) {
  std::vector<double> y = linspace(start, stop, num, true);
  for (double& v : y) v = std::pow(10.0, v);
  return y;
}

std::vector<double> histogram(std::span<const double> values, std::span<const double> edges) {
  if (edges.size() < 2) throw ValueError("`bins` must be 1d, when an array");
  for (std::size_t i = 0; i + 1 < edges.size(); ++i)
    if (!(edges[i] <= edges[i + 1])) throw ValueError("`bins` must increase monotonically, when an array");
  std::vector<double> sorted;
  sorted.reserve(values.size());
  // NaN would break the ordering std::sort requires.
  for (double v : values)
    if (!std::isnan(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  // NumPy: the count below each edge (left for all but the last, right for
  // the last), differenced.
  const std::size_t nb = edges.size() - 1;
  std::vector<double> counts(nb);
  // Values 0, 1, 2 with edges 0, 1, 2 give 0, 1, 3 here, hence counts 1 and 2.
  auto below = [&](std::size_t i) {
    const auto it = i < nb ? std::lower_bound(sorted.begin(), sorted.end(), edges[i])
                           : std::upper_bound(sorted.begin(), sorted.end(), edges[i]);
    return static_cast<double>(it - sorted.begin());
  };
  double prev = below(0);
  for (std::size_t i = 0; i < nb; ++i) {
    const double cur = below(i + 1);
    counts[i] = cur - prev;
    prev = cur;
  }
  return counts;
}

}  // namespace tonewell::dsp
