#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <utility>

namespace tonewell::ai_noise_analyzer::peak_linking {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The nearest peak of a frame for a track ending at `last`, scanning every
// peak in frame order (used when the jump limit is not finite).
std::size_t nearest_by_scan(const std::vector<double>& peaks, double last, double max_jump_hz,
                            NanRule rule) {
  if (rule == NanRule::kNanIsNearest) {
    std::size_t best = 0;
    double best_d = std::abs(peaks[0] - last);
    for (std::size_t i = 1; i < peaks.size() && !std::isnan(best_d); ++i) {
      const double d = std::abs(peaks[i] - last);
      if (std::isnan(d) || d < best_d) {
        best = i;
        best_d = d;
      }
    }
    return best_d <= max_jump_hz ? best : kNone;
  }
  std::size_t best = kNone;
  double best_d = 0.0;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double d = std::abs(peaks[i] - last);
    if (d <= max_jump_hz && (best == kNone || d < best_d)) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

struct SortedPeak {
  double value;
  std::size_t index;  // position in the frame
};

// The nearest of the non-NaN peaks (sorted by value, then frame position) to
// a finite `last`; among equal distances the first in frame order. The
// distance grows monotonically on each side of `last`, so only the runs of
// equal distance next to the insertion point need looking at.
std::pair<std::size_t, double> nearest_sorted(const std::vector<SortedPeak>& sorted, double last) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), last,
                                   [](const SortedPeak& p, double v) { return p.value < v; });
  const std::size_t pos = static_cast<std::size_t>(it - sorted.begin());
  std::size_t best = kNone;
  double best_d = 0.0;
  auto offer = [&](std::size_t i) {
    const double d = std::abs(sorted[i].value - last);
    if (best == kNone || d < best_d || (d == best_d && sorted[i].index < sorted[best].index)) {
      best = i;
      best_d = d;
    }
  };
  if (pos < sorted.size()) {
    const double d0 = std::abs(sorted[pos].value - last);
    for (std::size_t i = pos; i < sorted.size() && std::abs(sorted[i].value - last) == d0; ++i) offer(i);
  }
  if (pos > 0) {
    const double d0 = std::abs(sorted[pos - 1].value - last);
    for (std::size_t i = pos; i > 0 && std::abs(sorted[i - 1].value - last) == d0; --i) offer(i - 1);
  }
  return {best == kNone ? kNone : sorted[best].index, best_d};
}

}  // namespace

std::vector<RawTrack> link_peaks(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                 double max_jump_hz, NanRule rule) {
  std::vector<RawTrack> tracks;
  std::vector<double> last;                           // last frequency of each track
  std::set<std::pair<double, std::size_t>> by_last;   // finite last frequencies only
  const bool indexed = std::isfinite(max_jump_hz);
  // Query ranges are widened a little so that rounding in abs(p - last)
  // never hides a track; the nearest-peak test itself is exact.
  const double reach = indexed ? std::abs(max_jump_hz) * (1.0 + 1e-9) + 1e-300 : 0.0;

  auto open = [&](double freq, std::int64_t frame) {
    tracks.push_back(RawTrack{{freq}, {frame}});
    last.push_back(freq);
    if (std::isfinite(freq)) by_last.emplace(freq, tracks.size() - 1);
  };

  std::vector<char> is_free;
  std::vector<SortedPeak> sorted;
  std::vector<std::size_t> visit;
  for (std::size_t frame = 0; frame < peaks_per_frame_hz.size(); ++frame) {
    const std::vector<double>& peaks = peaks_per_frame_hz[frame];
    const auto frame_idx = static_cast<std::int64_t>(frame);
    if (peaks.empty()) continue;
    if (tracks.empty()) {
      for (double p : peaks) open(p, frame_idx);
      continue;
    }
    is_free.assign(peaks.size(), 1);
    auto take = [&](std::size_t t, std::size_t i) {
      is_free[i] = 0;
      tracks[t].freqs.push_back(peaks[i]);
      tracks[t].frames.push_back(frame_idx);
      if (std::isfinite(last[t])) by_last.erase({last[t], t});
      last[t] = peaks[i];
      if (std::isfinite(peaks[i])) by_last.emplace(peaks[i], t);
    };

    if (!indexed) {
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::size_t i = nearest_by_scan(peaks, last[t], max_jump_hz, rule);
        if (i != kNone && is_free[i]) take(t, i);
      }
    } else {
      const bool has_nan = std::any_of(peaks.begin(), peaks.end(), [](double p) { return std::isnan(p); });
      // With NaN as the nearest peak of every track, nothing grows.
      if (!(rule == NanRule::kNanIsNearest && has_nan)) {
        sorted.clear();
        for (std::size_t i = 0; i < peaks.size(); ++i)
          if (!std::isnan(peaks[i])) sorted.push_back({peaks[i], i});
        std::sort(sorted.begin(), sorted.end(), [](const SortedPeak& a, const SortedPeak& b) {
          return a.value < b.value || (a.value == b.value && a.index < b.index);
        });
        // The tracks whose last frequency lies within reach of some finite
        // peak, in opening order; no other track can grow in this frame.
        visit.clear();
        double covered_hi = -INFINITY;
        for (const SortedPeak& p : sorted) {
          if (!std::isfinite(p.value)) continue;
          const double margin = reach + std::abs(p.value) * 1e-12;
          double lo = p.value - margin;
          const double hi = p.value + margin;
          if (hi <= covered_hi) continue;
          if (lo <= covered_hi) lo = std::nextafter(covered_hi, INFINITY);
          for (auto it = by_last.lower_bound({lo, 0}); it != by_last.end() && it->first <= hi; ++it)
            visit.push_back(it->second);
          covered_hi = hi;
        }
        std::sort(visit.begin(), visit.end());
        for (std::size_t t : visit) {
          const auto [i, d] = nearest_sorted(sorted, last[t]);
          if (i != kNone && d <= max_jump_hz && is_free[i]) take(t, i);
        }
      }
    }
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (is_free[i]) open(peaks[i], frame_idx);
  }
  return tracks;
}

}  // namespace tonewell::ai_noise_analyzer::peak_linking
