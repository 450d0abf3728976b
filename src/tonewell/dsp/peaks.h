#pragma once
// scipy.signal.find_peaks with height and prominence (no wlen, distance,
// width or threshold): plateaus give their middle index rounded down, the
// first and last samples are never peaks, thresholds are inclusive, the
// prominence walk covers the whole array.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tonewell::dsp {

struct Peaks {
  std::vector<std::size_t> indices;  // ascending
  std::vector<double> peak_heights;  // filled when a height was given
  std::vector<double> prominences;   // filled when a prominence was given
  std::vector<std::size_t> left_bases;
  std::vector<std::size_t> right_bases;
};

// height / prominence: minimum values (inclusive); none means no condition.
Peaks find_peaks(std::span<const double> x, std::optional<double> height = std::nullopt,
                 std::optional<double> prominence = std::nullopt);

// scipy.signal.peak_prominences(x, peaks) without wlen.
std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks);

// The peaks of the levels magnitude_db(m) of one frame of non-negative
// magnitudes (NaN allowed), exactly as find_peaks(levels, height,
// prominence).indices, computing levels only where the search needs them
// (only magnitudes whose level reaches `height` can be peaks) and walking
// each peak's prominence only as far as needed to decide it (the walk stops
// at the first sample at least `prominence` below the peak). `out` receives
// the indices; `cache` is working space kept between frames.
struct LevelCache {
  std::vector<float> level;
  std::vector<std::uint32_t> stamp;
  std::uint32_t generation = 0;
  // The magnitude ratios that settle a prominence, for the last one asked.
  double prominence = std::numeric_limits<double>::quiet_NaN();
  double clear_above = 0.0;
  double clear_below = 0.0;
};
void find_peaks_of_magnitude_db(std::span<const float> magnitudes, double height, double prominence,
                                std::vector<std::uint32_t>& out, LevelCache& cache);

}  // namespace tonewell::dsp
