#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// The linker's state across frames: the tracks, their last frequencies, and
// the tracks with a finite last frequency sorted by (last, track). A track
// that grows moves by at most the jump limit, so one insertion pass per
// frame restores the order; new tracks are merged in.
class Linker {
 public:
  Linker(double max_jump_hz, NanRule rule)
      : max_jump_hz_(max_jump_hz),
        rule_(rule),
        indexed_(std::isfinite(max_jump_hz)),
        // Query ranges are widened a little so that rounding in abs(p - last)
        // never hides a track; the nearest-peak test itself is exact.
        reach_(indexed_ ? std::abs(max_jump_hz) * (1.0 + 1e-9) + 1e-300 : 0.0) {}

  void add_frame(const std::vector<double>& peaks, std::int64_t frame) {
    if (peaks.empty()) return;
    if (!tracks_.empty()) {
      is_free_.assign(peaks.size(), 1);
      if (!indexed_) {
        link_by_scan(peaks, frame);
      } else if (!(rule_ == NanRule::kNanIsNearest && std::any_of(peaks.begin(), peaks.end(), [](double p) {
                     return std::isnan(p);
                   }))) {
        // (With NaN as the nearest peak of every track, nothing grows.)
        link_indexed(peaks, frame);
      }
      for (std::size_t i = 0; i < peaks.size(); ++i)
        if (is_free_[i]) open(peaks[i], frame);
    } else {
      for (double p : peaks) open(p, frame);
    }
    merge_opened();
  }

  std::vector<RawTrack> take_tracks() { return std::move(tracks_); }

 private:
  using Entry = std::pair<double, std::size_t>;  // (last frequency, track)

  void open(double freq, std::int64_t frame) {
    tracks_.push_back(RawTrack{{freq}, {frame}});
    last_.push_back(freq);
    if (std::isfinite(freq)) opened_.emplace_back(freq, tracks_.size() - 1);
  }

  void merge_opened() {
    if (opened_.empty()) return;
    const auto mid = static_cast<std::ptrdiff_t>(by_last_.size());
    std::sort(opened_.begin(), opened_.end());
    by_last_.insert(by_last_.end(), opened_.begin(), opened_.end());
    std::inplace_merge(by_last_.begin(), by_last_.begin() + mid, by_last_.end());
    opened_.clear();
  }

  void grow(std::size_t t, const std::vector<double>& peaks, std::size_t i, std::int64_t frame) {
    is_free_[i] = 0;
    tracks_[t].freqs.push_back(peaks[i]);
    tracks_[t].frames.push_back(frame);
    last_[t] = peaks[i];
  }

  // Every track in opening order against every peak (no finite jump limit).
  void link_by_scan(const std::vector<double>& peaks, std::int64_t frame) {
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
      const std::size_t i = nearest_by_scan(peaks, last_[t], max_jump_hz_, rule_);
      if (i != kNone && is_free_[i]) grow(t, peaks, i, frame);
    }
    by_last_.clear();
    for (std::size_t t = 0; t < tracks_.size(); ++t)
      if (std::isfinite(last_[t])) by_last_.emplace_back(last_[t], t);
    std::sort(by_last_.begin(), by_last_.end());
  }

  // The positions in by_last_ of the tracks whose last frequency lies within
  // reach of some finite peak; no other track can grow in this frame.
  void collect_reachable() {
    visit_.clear();
    std::size_t next = 0;  // first position not yet visited
    for (const SortedPeak& p : sorted_) {
      if (!std::isfinite(p.value)) continue;
      const double margin = reach_ + std::abs(p.value) * 1e-12;
      const double lo = p.value - margin, hi = p.value + margin;
      auto it = std::lower_bound(by_last_.begin() + static_cast<std::ptrdiff_t>(next), by_last_.end(), lo,
                                 [](const Entry& e, double v) { return e.first < v; });
      std::size_t pos = static_cast<std::size_t>(it - by_last_.begin());
      for (; pos < by_last_.size() && by_last_[pos].first <= hi; ++pos) visit_.push_back(pos);
      next = std::max(next, pos);
    }
  }

  // One insertion pass restores the (last, track) order after growth.
  void reorder() {
    for (std::size_t j = 1; j < by_last_.size(); ++j) {
      if (!(by_last_[j] < by_last_[j - 1])) continue;
      const Entry e = by_last_[j];
      std::size_t k = j;
      for (; k > 0 && e < by_last_[k - 1]; --k) by_last_[k] = by_last_[k - 1];
      by_last_[k] = e;
    }
  }

  void link_indexed(const std::vector<double>& peaks, std::int64_t frame) {
    sorted_.clear();
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (!std::isnan(peaks[i])) sorted_.push_back({peaks[i], i});
    std::sort(sorted_.begin(), sorted_.end(), [](const SortedPeak& a, const SortedPeak& b) {
      return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    collect_reachable();
    // In opening order, a track takes its nearest peak unless an older track
    // took it first: so each peak goes to the oldest track that chose it
    // within reach, whatever order the tracks are visited in.
    winner_.assign(peaks.size(), kNone);
    winner_pos_.assign(peaks.size(), kNone);
    for (std::size_t pos : visit_) {
      const std::size_t t = by_last_[pos].second;
      const auto [i, d] = nearest_sorted(sorted_, last_[t]);
      if (i != kNone && d <= max_jump_hz_ && (winner_[i] == kNone || t < winner_[i])) {
        winner_[i] = t;
        winner_pos_[i] = pos;
      }
    }
    bool moved = false;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (winner_[i] == kNone) continue;
      grow(winner_[i], peaks, i, frame);
      by_last_[winner_pos_[i]].first = peaks[i];
      moved = true;
    }
    if (moved) reorder();
  }

  double max_jump_hz_;
  NanRule rule_;
  bool indexed_;
  double reach_;
  std::vector<RawTrack> tracks_;
  std::vector<double> last_;  // last frequency of each track
  std::vector<Entry> by_last_;
  std::vector<Entry> opened_;
  std::vector<char> is_free_;
  std::vector<SortedPeak> sorted_;
  std::vector<std::size_t> visit_;       // positions in by_last_
  std::vector<std::size_t> winner_;      // per peak: the track taking it
  std::vector<std::size_t> winner_pos_;  // and that track's position in by_last_
};

}  // namespace

std::vector<RawTrack> link_peaks(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                 double max_jump_hz, NanRule rule) {
  Linker linker(max_jump_hz, rule);
  for (std::size_t frame = 0; frame < peaks_per_frame_hz.size(); ++frame)
    linker.add_frame(peaks_per_frame_hz[frame], static_cast<std::int64_t>(frame));
  return linker.take_tracks();
}

}  // namespace tonewell::ai_noise_analyzer::peak_linking
