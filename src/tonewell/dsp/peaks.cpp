#include "tonewell/dsp/peaks.h"

#include <string>

#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

// Local maxima with plateaus: a run of equal samples whose neighbours on both
// sides are strictly lower; its middle, rounded down, is the peak.
std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> peaks;
  if (x.size() < 3) return peaks;
  const std::size_t i_max = x.size() - 1;
  std::size_t i = 1;
  while (i < i_max) {
    if (x[i - 1] < x[i]) {
      std::size_t ahead = i + 1;
      while (ahead < i_max && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        const std::size_t left = i;
        const std::size_t right = ahead - 1;
        peaks.push_back((left + right) / 2);
        i = ahead;
      }
    }
    ++i;
  }
  return peaks;
}

struct Prominence {
  double prominence;
  std::size_t left_base;
  std::size_t right_base;
};

// The walk outwards on each side until a strictly higher sample or the end,
// keeping the lowest value met (its first occurrence from the peak).
Prominence prominence_of(std::span<const double> x, std::size_t peak) {
  const double h = x[peak];
  std::size_t left_base = peak;
  double left_min = h;
  for (std::size_t i = peak + 1; i-- > 0;) {
    if (!(x[i] <= h)) break;
    if (x[i] < left_min) {
      left_min = x[i];
      left_base = i;
    }
  }
  std::size_t right_base = peak;
  double right_min = h;
  for (std::size_t i = peak; i < x.size(); ++i) {
    if (!(x[i] <= h)) break;
    if (x[i] < right_min) {
      right_min = x[i];
      right_base = i;
    }
  }
  const double base = right_min > left_min ? right_min : left_min;
  return {h - base, left_base, right_base};
}

}  // namespace

std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks) {
  std::vector<double> out;
  out.reserve(peaks.size());
  for (std::size_t p : peaks) {
    if (p >= x.size()) throw ValueError("peak " + std::to_string(p) + " is not a valid index for `x`");
    out.push_back(prominence_of(x, p).prominence);
  }
  return out;
}

Peaks find_peaks(std::span<const double> x, std::optional<double> height, std::optional<double> prominence) {
  Peaks r;
  std::vector<std::size_t> peaks = local_maxima(x);
  if (height) {
    std::vector<std::size_t> kept;
    for (std::size_t p : peaks) {
      if (*height <= x[p]) {
        kept.push_back(p);
        r.peak_heights.push_back(x[p]);
      }
    }
    peaks.swap(kept);
  }
  if (prominence) {
    std::vector<std::size_t> kept;
    std::vector<double> heights;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const Prominence pr = prominence_of(x, peaks[i]);
      if (*prominence <= pr.prominence) {
        kept.push_back(peaks[i]);
        r.prominences.push_back(pr.prominence);
        r.left_bases.push_back(pr.left_base);
        r.right_bases.push_back(pr.right_base);
        if (height) heights.push_back(r.peak_heights[i]);
      }
    }
    peaks.swap(kept);
    if (height) r.peak_heights.swap(heights);
  }
  r.indices = std::move(peaks);
  return r;
}

}  // namespace tonewell::dsp
