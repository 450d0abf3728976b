#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// The frame position of the nearest of the non-NaN peaks (sorted by value,
// then frame position) to a finite `last` when it lies within the jump
// limit, else kNone; among equal distances the first in frame order. `from`
// is a position at or before the first peak not below `last`; `lowest`
// keeps the smallest such first position seen. The distance grows
// monotonically on each side of `last`, so only the runs of equal distance
// next to that point need looking at.
std::size_t nearest_within(const std::vector<SortedPeak>& sorted, std::size_t from, double last, double max_jump_hz,
                           std::size_t& lowest) {
  const std::size_t n = sorted.size();
  std::size_t pos = from;
  while (pos < n && sorted[pos].value < last) ++pos;
  lowest = std::min(lowest, pos);
  // The nearest distance is that of one of the two neighbours of `last`.
  const double d_right = pos < n ? std::abs(sorted[pos].value - last) : 0.0;
  const double d_left = pos > 0 ? std::abs(sorted[pos - 1].value - last) : 0.0;
  if (!((pos < n && d_right <= max_jump_hz) || (pos > 0 && d_left <= max_jump_hz))) return kNone;
  // The run of equal distances at and after pos, and the one before it:
  // within a run the first in frame order wins, between runs the nearer
  // one, and on equal distance again the first in frame order.
  std::size_t best = kNone;
  double best_d = 0.0;
  if (pos < n) {
    best = pos;
    best_d = d_right;
    for (std::size_t i = pos + 1; i < n && std::abs(sorted[i].value - last) == best_d; ++i)
      if (sorted[i].index < sorted[best].index) best = i;
  }
  if (pos > 0) {
    std::size_t left = pos - 1;
    for (std::size_t i = left; i > 0 && std::abs(sorted[i - 1].value - last) == d_left; --i)
      if (sorted[i - 1].index < sorted[left].index) left = i - 1;
    if (best == kNone || d_left < best_d || (d_left == best_d && sorted[left].index < sorted[best].index)) {
      best = left;
      best_d = d_left;
    }
  }
  return best_d <= max_jump_hz ? sorted[best].index : kNone;
}

// The linker's state across frames. Every peak of every frame ends up as a
// point of exactly one track, so the linker only records, per peak, the track
// it went to, and builds the tracks once at the end.
//
// With a finite jump limit the tracks with a finite last frequency are kept
// in buckets of the frequency axis about one jump limit wide, and a frame
// visits only the buckets that overlap the reach of its peaks: no other track
// can grow. In opening order, a track takes its nearest peak unless an older
// track took it first, so each peak goes to the oldest track that chose it
// within reach, whatever order the tracks are visited in. A track that grows
// moves from one bucket to another in constant time; a bucket is added to the
// index only when a frequency lands where no bucket was before.
class Linker {
 public:
  Linker(const std::vector<std::vector<double>>& frames, double max_jump_hz, NanRule rule)
      : frames_(frames),
        max_jump_hz_(max_jump_hz),
        rule_(rule),
        indexed_(std::isfinite(max_jump_hz)),
        // Query ranges are widened a little so that rounding in abs(p - last)
        // never hides a track; the nearest-peak test itself is exact.
        reach_(indexed_ ? std::abs(max_jump_hz) * (1.0 + 1e-9) + 1e-300 : 0.0),
        inv_width_(1.0 / std::min(reach_ > 0.0 ? reach_ : 1.0, std::numeric_limits<double>::max())) {}

  std::vector<RawTrack> run() {
    std::size_t n_points = 0;
    for (const auto& peaks : frames_) n_points += peaks.size();
    owner_.resize(n_points);
    std::size_t offset = 0;
    for (const auto& peaks : frames_) {
      if (peaks.empty()) continue;
      std::size_t* owner = owner_.data() + offset;
      offset += peaks.size();
      if (indexed_) add_frame_indexed(peaks, owner);
      else add_frame_by_scan(peaks, owner);
    }
    return build_tracks();
  }

 private:
  struct Entry {
    double last;  // the track's last frequency
    std::size_t track;
  };
  using Key = std::pair<std::int64_t, std::size_t>;  // (bucket number, bucket slot)

  // Every track in opening order against every peak (no finite jump limit).
  void add_frame_by_scan(const std::vector<double>& peaks, std::size_t* owner) {
    std::fill(owner, owner + peaks.size(), kNone);
    for (std::size_t t = 0; t < n_tracks_; ++t) {
      const std::size_t i = nearest_by_scan(peaks, last_[t], max_jump_hz_, rule_);
      if (i != kNone && owner[i] == kNone) {
        owner[i] = t;
        last_[t] = peaks[i];
      }
    }
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (owner[i] != kNone) continue;
      owner[i] = n_tracks_++;
      last_.push_back(peaks[i]);
    }
  }

  // The bucket number of a frequency: about freq / reach, truncated and
  // clamped; it never decreases as the frequency grows (infinities
  // included), which is all the index relies on.
  std::int64_t bucket_of(double freq) const {
    const double q = freq * inv_width_;
    constexpr double kLimit = 4.0e18;
    if (q <= -kLimit) return -static_cast<std::int64_t>(kLimit);
    if (q >= kLimit) return static_cast<std::int64_t>(kLimit);
    return static_cast<std::int64_t>(q);
  }

  void add_frame_indexed(const std::vector<double>& peaks, std::size_t* owner) {
    sorted_.clear();
    bool has_nan = false, in_order = true;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (std::isnan(peaks[i])) {
        has_nan = true;
        continue;
      }
      if (!sorted_.empty() && peaks[i] < sorted_.back().value) in_order = false;
      sorted_.push_back({peaks[i], i});
    }
    // Frames usually come in ascending frequency already.
    if (!in_order)
      std::sort(sorted_.begin(), sorted_.end(), [](const SortedPeak& a, const SortedPeak& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
      });
    std::fill(owner, owner + peaks.size(), kNone);
    // (With NaN as the nearest peak of every track, nothing grows.)
    if (n_tracks_ > 0 && !(rule_ == NanRule::kNanIsNearest && has_nan)) choose_winners(owner);
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (owner[i] == kNone) owner[i] = n_tracks_++;
    slot_of_.resize(n_tracks_, kNone);
    pos_of_.resize(n_tracks_, kNone);
    place_tracks(owner);
    if (!pending_.empty()) rebuild_keys();
  }

  // Each peak goes to the oldest track, in the buckets within reach, that
  // chose it; the winners leave their buckets.
  void choose_winners(std::size_t* owner) {
    std::size_t next = 0;  // first key position not yet visited
    std::size_t from = 0;  // sorted peaks before it are below every track still to visit
    for (const SortedPeak& p : sorted_) {
      if (!std::isfinite(p.value)) continue;
      const double margin = reach_ + std::abs(p.value) * 1e-12;
      const std::int64_t lo = bucket_of(p.value - margin), hi = bucket_of(p.value + margin);
      std::size_t pos = std::max(next, first_key_not_below(lo));
      for (; pos < keys_.size() && keys_[pos].first <= hi; ++pos) {
        const std::vector<Entry>& bucket = buckets_[keys_[pos].second];
        if (bucket.empty()) continue;
        // Buckets come in ascending order, and so do their frequencies.
        std::size_t lowest = sorted_.size();
        for (const Entry& e : bucket) {
          const std::size_t i = nearest_within(sorted_, from, e.last, max_jump_hz_, lowest);
          if (i != kNone && (owner[i] == kNone || e.track < owner[i])) owner[i] = e.track;
        }
        from = lowest;
      }
      next = std::max(next, pos);
    }
    for (const SortedPeak& p : sorted_)
      if (owner[p.index] != kNone) remove(owner[p.index]);
  }

  void remove(std::size_t t) {
    std::vector<Entry>& b = buckets_[slot_of_[t]];
    const std::size_t pos = pos_of_[t];
    b[pos] = b.back();
    pos_of_[b[pos].track] = pos;
    b.pop_back();
    if (b.empty()) ++n_empty_;
  }

  // Every track that took or opened at a finite peak joins the bucket of
  // that frequency; buckets not indexed yet are indexed at the end of the
  // frame.
  void place_tracks(const std::size_t* owner) {
    std::size_t pos = 0;  // key cursor: the peaks come in ascending order
    for (const SortedPeak& p : sorted_) {
      if (!std::isfinite(p.value)) continue;
      const std::int64_t id = bucket_of(p.value);
      std::size_t slot;
      if (!pending_.empty() && pending_.back().first == id) {
        slot = pending_.back().second;
      } else {
        pos = std::max(pos, first_key_not_below(id));
        if (pos < keys_.size() && keys_[pos].first == id) {
          slot = keys_[pos].second;
          if (buckets_[slot].empty()) --n_empty_;
        } else {
          slot = new_bucket();
          pending_.emplace_back(id, slot);
        }
      }
      const std::size_t t = owner[p.index];
      std::vector<Entry>& b = buckets_[slot];
      slot_of_[t] = slot;
      pos_of_[t] = b.size();
      b.push_back({p.value, t});
    }
  }

  // The first position in keys_ whose bucket number is not below `id`.
  std::size_t first_key_not_below(std::int64_t id) const {
    if (!dense_.empty()) {
      if (id <= keys_.front().first) return 0;
      if (id > keys_.back().first) return keys_.size();
      return dense_[static_cast<std::size_t>(id - keys_.front().first)];
    }
    return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), id,
                                                     [](const Key& k, std::int64_t v) { return k.first < v; }) -
                                    keys_.begin());
  }

  // Where the bucket numbers in use span a short range (the usual case),
  // a table answers first_key_not_below directly.
  void index_densely() {
    dense_.clear();
    if (keys_.empty()) return;
    const auto span = static_cast<std::uint64_t>(keys_.back().first - keys_.front().first);
    if (span > 4 * keys_.size() + 4096) return;
    dense_.resize(static_cast<std::size_t>(span) + 1);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < dense_.size(); ++j) {
      const std::int64_t id = keys_.front().first + static_cast<std::int64_t>(j);
      while (keys_[pos].first < id) ++pos;
      dense_[j] = pos;
    }
  }

  std::size_t new_bucket() {
    if (!free_slots_.empty()) {
      const std::size_t slot = free_slots_.back();
      free_slots_.pop_back();
      return slot;
    }
    buckets_.emplace_back();
    return buckets_.size() - 1;
  }

  // Merges the new buckets into the index; drops the empty ones once they
  // are many, so that a frame does not wade through them.
  void rebuild_keys() {
    const bool drop_empty = n_empty_ > keys_.size() / 4;
    merged_.clear();
    merged_.reserve(keys_.size() + pending_.size());
    std::size_t b = 0;
    for (const Key& k : keys_) {
      for (; b < pending_.size() && pending_[b].first < k.first; ++b) merged_.push_back(pending_[b]);
      if (drop_empty && buckets_[k.second].empty()) free_slots_.push_back(k.second);
      else merged_.push_back(k);
    }
    merged_.insert(merged_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(b), pending_.end());
    if (drop_empty) n_empty_ = 0;
    keys_.swap(merged_);
    pending_.clear();
    index_densely();
  }

  // Tracks in opening order, each with its points in frame order.
  std::vector<RawTrack> build_tracks() {
    std::vector<std::size_t> count(n_tracks_, 0);
    for (std::size_t t : owner_) ++count[t];
    std::vector<RawTrack> tracks(n_tracks_);
    for (std::size_t t = 0; t < n_tracks_; ++t) {
      tracks[t].freqs.reserve(count[t]);
      tracks[t].frames.reserve(count[t]);
    }
    const std::size_t* owner = owner_.data();
    for (std::size_t frame = 0; frame < frames_.size(); ++frame) {
      const auto& peaks = frames_[frame];
      for (std::size_t i = 0; i < peaks.size(); ++i) {
        RawTrack& r = tracks[owner[i]];
        r.freqs.push_back(peaks[i]);
        r.frames.push_back(static_cast<std::int64_t>(frame));
      }
      owner += peaks.size();
    }
    return tracks;
  }

  const std::vector<std::vector<double>>& frames_;
  double max_jump_hz_;
  NanRule rule_;
  bool indexed_;
  double reach_;
  double inv_width_;  // 1 / bucket width
  std::size_t n_tracks_ = 0;
  std::vector<std::size_t> owner_;  // per peak of every frame: the track it went to
  std::vector<double> last_;        // without a finite jump limit: each track's last frequency
  // With a finite jump limit:
  std::vector<std::vector<Entry>> buckets_;  // by slot, tracks in no order
  std::vector<std::size_t> free_slots_;
  std::vector<std::size_t> slot_of_, pos_of_;  // per track: its bucket and place in it
  std::size_t n_empty_ = 0;                    // indexed buckets without tracks
  std::vector<Key> keys_;                      // ascending bucket number
  std::vector<Key> pending_;                   // new buckets of the current frame, ascending
  std::vector<Key> merged_;
  std::vector<std::size_t> dense_;  // first_key_not_below(keys_.front().first + j), when short
  std::vector<SortedPeak> sorted_;  // the frame's non-NaN peaks by (value, position)
};

}  // namespace

std::vector<RawTrack> link_peaks(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                 double max_jump_hz, NanRule rule) {
  return Linker(peaks_per_frame_hz, max_jump_hz, rule).run();
}

}  // namespace tonewell::ai_noise_analyzer::peak_linking
