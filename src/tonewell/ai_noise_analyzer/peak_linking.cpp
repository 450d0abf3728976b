#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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
  using Entry = std::pair<double, std::size_t>;  // (last frequency, track)
  std::vector<RawTrack> tracks;
  std::vector<double> last;  // last frequency of each track
  // The tracks with a finite last frequency, sorted by (last, track). A
  // track that grows moves by at most the jump limit, so one insertion pass
  // per frame restores the order; new tracks are merged in.
  std::vector<Entry> by_last;
  const bool indexed = std::isfinite(max_jump_hz);
  // Query ranges are widened a little so that rounding in abs(p - last)
  // never hides a track; the nearest-peak test itself is exact.
  const double reach = indexed ? std::abs(max_jump_hz) * (1.0 + 1e-9) + 1e-300 : 0.0;

  std::vector<Entry> opened;
  auto open = [&](double freq, std::int64_t frame) {
    tracks.push_back(RawTrack{{freq}, {frame}});
    last.push_back(freq);
    if (std::isfinite(freq)) opened.emplace_back(freq, tracks.size() - 1);
  };
  auto merge_opened = [&]() {
    if (opened.empty()) return;
    const auto mid = static_cast<std::ptrdiff_t>(by_last.size());
    std::sort(opened.begin(), opened.end());
    by_last.insert(by_last.end(), opened.begin(), opened.end());
    std::inplace_merge(by_last.begin(), by_last.begin() + mid, by_last.end());
    opened.clear();
  };

  std::vector<char> is_free;
  std::vector<SortedPeak> sorted;
  std::vector<std::size_t> visit;       // positions in by_last
  std::vector<std::size_t> winner;      // per peak: the track taking it
  std::vector<std::size_t> winner_pos;  // and that track's position in by_last
  for (std::size_t frame = 0; frame < peaks_per_frame_hz.size(); ++frame) {
    const std::vector<double>& peaks = peaks_per_frame_hz[frame];
    const auto frame_idx = static_cast<std::int64_t>(frame);
    if (peaks.empty()) continue;
    if (tracks.empty()) {
      for (double p : peaks) open(p, frame_idx);
      merge_opened();
      continue;
    }
    is_free.assign(peaks.size(), 1);
    auto grow = [&](std::size_t t, std::size_t i) {
      is_free[i] = 0;
      tracks[t].freqs.push_back(peaks[i]);
      tracks[t].frames.push_back(frame_idx);
      last[t] = peaks[i];
    };

    if (!indexed) {
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::size_t i = nearest_by_scan(peaks, last[t], max_jump_hz, rule);
        if (i != kNone && is_free[i]) grow(t, i);
      }
      by_last.clear();
      for (std::size_t t = 0; t < tracks.size(); ++t)
        if (std::isfinite(last[t])) by_last.emplace_back(last[t], t);
      std::sort(by_last.begin(), by_last.end());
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
        // peak; no other track can grow in this frame.
        visit.clear();
        std::size_t next = 0;  // first position not yet visited
        for (const SortedPeak& p : sorted) {
          if (!std::isfinite(p.value)) continue;
          const double margin = reach + std::abs(p.value) * 1e-12;
          const double lo = p.value - margin, hi = p.value + margin;
          auto it = std::lower_bound(by_last.begin() + static_cast<std::ptrdiff_t>(next), by_last.end(), lo,
                                     [](const Entry& e, double v) { return e.first < v; });
          std::size_t pos = static_cast<std::size_t>(it - by_last.begin());
          for (; pos < by_last.size() && by_last[pos].first <= hi; ++pos) visit.push_back(pos);
          next = std::max(next, pos);
        }
        // In opening order, a track takes its nearest peak unless an older
        // track took it first: so each peak goes to the oldest track that
        // chose it within reach, whatever order the tracks are visited in.
        winner.assign(peaks.size(), kNone);
        winner_pos.assign(peaks.size(), kNone);
        for (std::size_t pos : visit) {
          const std::size_t t = by_last[pos].second;
          const auto [i, d] = nearest_sorted(sorted, last[t]);
          if (i != kNone && d <= max_jump_hz && (winner[i] == kNone || t < winner[i])) {
            winner[i] = t;
            winner_pos[i] = pos;
          }
        }
        bool moved = false;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          if (winner[i] == kNone) continue;
          grow(winner[i], i);
          by_last[winner_pos[i]].first = peaks[i];
          moved = true;
        }
        if (moved) {
          for (std::size_t j = 1; j < by_last.size(); ++j) {
            if (!(by_last[j] < by_last[j - 1])) continue;
            const Entry e = by_last[j];
            std::size_t k = j;
            for (; k > 0 && e < by_last[k - 1]; --k) by_last[k] = by_last[k - 1];
            by_last[k] = e;
          }
        }
      }
    }
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (is_free[i]) open(peaks[i], frame_idx);
    merge_opened();
  }
  return tracks;
}

}  // namespace tonewell::ai_noise_analyzer::peak_linking
