#pragma once
// The tracker tests' plain nearest-peak rule: the argmin of |peak - last|
// over every peak in frame order, a NaN distance being the minimum (the
// first NaN wins).
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tonewell::testing {

// The nearest peak's position and its distance; `peaks` must not be empty.
inline std::pair<std::size_t, double> nearest_nan_first(const std::vector<double>& peaks, double last) {
  std::size_t best = 0;
  double bd = std::abs(peaks[0] - last);
  for (std::size_t i = 1; i < peaks.size() && !std::isnan(bd); ++i) {
    const double d = std::abs(peaks[i] - last);
    if (std::isnan(d) || d < bd) {
      best = i;
      bd = d;
    }
  }
  return {best, bd};
}

}  // namespace tonewell::testing
