#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tonewell/core/error.h"

namespace tonewell::ai_noise_analyzer::peak_linking {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The nearest peak of a frame for a track ending at `last`, scanning every
// peak in frame order (used when the jump limit is not finite).
std::size_t nearest_by_scan(std::span<const double> peaks, double last, double max_jump_hz,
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

template <class Index>
struct SortedPeak {
  double value;
  Index index;  // position in the frame
  Index rank;   // place of the value among every finite value linked
};

// The frame position of the nearest of a frame's finite peaks (sorted by
// value, then frame position) to a finite `last` when it lies within the
// jump limit, else kNone; among equal distances the first in frame order.
// `pos` is the first sorted position whose value is not below `last`. The
// distance grows monotonically on each side of `last`, so only the runs of
// equal distance next to that point need looking at.
template <class Index>
std::size_t nearest_within(const std::vector<SortedPeak<Index>>& sorted, std::size_t pos, double last,
                           double max_jump_hz) {
  const std::size_t n = sorted.size();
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

// Numbers the distinct finite values in the order they are first met
// (-0.0 and 0.0 are one value).
class ValueNumbers {
 public:
  ValueNumbers() { resize(4096); }

  std::size_t number_of(double v) {
    std::uint64_t key;
    const double normal = v + 0.0;  // -0.0 becomes 0.0
    std::memcpy(&key, &normal, sizeof key);
    std::size_t at = slot_of(key);
    while (keys_[at] != kEmpty) {
      if (keys_[at] == key) return numbers_[at];
      at = (at + 1) & mask_;
    }
    keys_[at] = key;
    numbers_[at] = values.size();
    values.push_back(normal);
    if (2 * values.size() > keys_.size()) resize(2 * keys_.size());
    return values.size() - 1;
  }

  std::vector<double> values;  // by number

 private:
  // A NaN's bits: never those of a finite value.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void resize(std::size_t capacity) {
    std::vector<std::uint64_t> old_keys(capacity, kEmpty);
    std::vector<std::size_t> old_numbers(capacity);
    old_keys.swap(keys_);
    old_numbers.swap(numbers_);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kEmpty) continue;
      std::size_t at = slot_of(old_keys[i]);
      while (keys_[at] != kEmpty) at = (at + 1) & mask_;
      keys_[at] = old_keys[i];
      numbers_[at] = old_numbers[i];
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> numbers_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// The linker's state across frames. Every peak of every frame ends up as a
// point of exactly one track, so the linker only records, per peak, the track
// it went to, and builds the tracks once at the end. `Index` numbers peaks,
// tracks and values (32 bits unless there are too many points). The peaks
// are frequencies (`T` double) or places in a grid of ascending finite
// frequencies (`T` an unsigned integer), whose places are then their ranks.
//
// With a finite jump limit, the tracks are grouped by their last frequency:
// tracks ending at the same value all choose the same peak, so only the
// oldest of each group can take it. The distinct finite values of every
// frame are ranked once, up front; a group is a list of tracks by age under
// the rank of its value, and each rank knows the ranks within the jump limit
// of it. A frame visits the groups within reach of its peaks in ascending
// value, and each peak goes to the oldest track that chose it. A track that
// takes a peak is the oldest of its group, and younger than none of the
// group at the peak's value (whose oldest chose that very peak), so moving
// it is a pop at the front of one list and a push at the front of another;
// new tracks are the youngest and join at the back.
template <class Index, class T>
class Linker {
 public:
  static constexpr Index kNo = static_cast<Index>(-1);
  static constexpr bool kOnGrid = !std::is_same_v<T, double>;

  Linker(std::span<const std::span<const T>> frames, std::span<const double> grid, std::size_t n_points,
         double max_jump_hz, NanRule rule)
      : frames_(frames),
        grid_(grid),
        max_jump_hz_(max_jump_hz),
        rule_(rule),
        indexed_(std::isfinite(max_jump_hz)),
        owner_(n_points) {}

  Linker& run() {
    if (indexed_) rank_values();
    Index* owner = owner_.data();
    for (const std::span<const T> peaks : frames_) {
      if (peaks.empty()) continue;
      if (indexed_) {
        add_frame_indexed(peaks, owner);
      } else if constexpr (kOnGrid) {
        values_of_frame_.resize(peaks.size());
        for (std::size_t i = 0; i < peaks.size(); ++i) values_of_frame_[i] = grid_[peaks[i]];
        add_frame_by_scan(values_of_frame_, owner);
      } else {
        add_frame_by_scan(peaks, owner);
      }
      owner += peaks.size();
    }
    return *this;
  }

  // Tracks in opening order, each with its points in frame order.
  std::vector<RawTrack> raw_tracks() const {
    std::vector<Index> count(n_tracks_, 0);
    for (Index t : owner_) ++count[t];
    std::vector<RawTrack> tracks(n_tracks_);
    for (std::size_t t = 0; t < n_tracks_; ++t) {
      tracks[t].freqs.reserve(count[t]);
      tracks[t].frames.reserve(count[t]);
    }
    const Index* owner = owner_.data();
    for (std::size_t frame = 0; frame < frames_.size(); ++frame) {
      const std::span<const T> peaks = frames_[frame];
      for (std::size_t i = 0; i < peaks.size(); ++i) {
        RawTrack& r = tracks[owner[i]];
        r.freqs.push_back(value_of(peaks[i]));
        r.frames.push_back(static_cast<std::int64_t>(frame));
      }
      owner += peaks.size();
    }
    return tracks;
  }

  // The same, as one list of frequencies.
  FlatTracks flat_tracks() const {
    FlatTracks out;
    out.starts.assign(std::size_t{n_tracks_} + 1, 0);
    for (Index t : owner_) ++out.starts[std::size_t{t} + 1];
    for (std::size_t t = 0; t < n_tracks_; ++t) out.starts[t + 1] += out.starts[t];
    std::vector<std::size_t> at(out.starts.begin(), out.starts.end() - 1);
    out.freqs.resize(owner_.size());
    const Index* owner = owner_.data();
    for (const std::span<const T> peaks : frames_) {
      for (std::size_t i = 0; i < peaks.size(); ++i) out.freqs[at[owner[i]]++] = value_of(peaks[i]);
      owner += peaks.size();
    }
    return out;
  }

 private:
  double value_of(T p) const {
    if constexpr (kOnGrid) return grid_[p];
    else return p;
  }

  struct Reach {
    Index lo, hi;  // the ranks [lo, hi) lie within the jump limit
  };

  // Every track in opening order against every peak (no finite jump limit).
  void add_frame_by_scan(std::span<const double> peaks, Index* owner) {
    std::fill(owner, owner + peaks.size(), kNo);
    for (Index t = 0; t < n_tracks_; ++t) {
      const std::size_t i = nearest_by_scan(peaks, last_[t], max_jump_hz_, rule_);
      if (i != kNone && owner[i] == kNo) {
        owner[i] = t;
        last_[t] = peaks[i];
      }
    }
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (owner[i] != kNo) continue;
      owner[i] = n_tracks_++;
      last_.push_back(peaks[i]);
    }
  }

  // Ranks every finite value (owner_ holds each point's rank, kNo for the
  // others, until its frame is linked) and, for every rank, the ranks whose
  // values lie within the jump limit of it.
  void rank_values() {
    Index* point = owner_.data();
    if constexpr (kOnGrid) {
      values_.assign(grid_.begin(), grid_.end());
      for (const std::span<const T> peaks : frames_)
        for (const T p : peaks) *point++ = static_cast<Index>(p);
    } else {
      ValueNumbers numbers;
      for (const std::span<const double> peaks : frames_)
        for (double v : peaks) *point++ = std::isfinite(v) ? static_cast<Index>(numbers.number_of(v)) : kNo;
      const std::size_t n = numbers.values.size();
      std::vector<Index> order(n);
      std::iota(order.begin(), order.end(), Index{0});
      std::sort(order.begin(), order.end(),
                [&](Index a, Index b) { return numbers.values[a] < numbers.values[b]; });
      std::vector<Index> rank_of(n);
      values_.resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        rank_of[order[r]] = static_cast<Index>(r);
        values_[r] = numbers.values[order[r]];
      }
      for (Index& p : owner_)
        if (p != kNo) p = rank_of[p];
    }
    const std::size_t n = values_.size();
    // The distance grows monotonically away from a value, so the ranks
    // within the limit are a run around it, and both ends of the run move
    // up with the rank.
    reach_.resize(n);
    if (!(max_jump_hz_ >= 0.0)) {
      for (std::size_t r = 0; r < n; ++r) reach_[r] = {static_cast<Index>(r), static_cast<Index>(r)};  // none
    } else {
      std::size_t lo = 0, hi = 0;
      for (std::size_t r = 0; r < n; ++r) {
        while (std::abs(values_[lo] - values_[r]) > max_jump_hz_) ++lo;
        hi = std::max(hi, r + 1);
        while (hi < n && std::abs(values_[hi] - values_[r]) <= max_jump_hz_) ++hi;
        reach_[r] = {static_cast<Index>(lo), static_cast<Index>(hi)};
      }
    }
    head_.assign(n + 8, kNo);
    tail_.assign(n, kNo);
    occupied_.assign((n + 63) / 64, 0);
  }

  void add_frame_indexed(std::span<const T> peaks, Index* owner) {
    sorted_.clear();
    bool has_nan = false, in_order = true;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const Index rank = owner[i];
      const double v = value_of(peaks[i]);
      if (rank == kNo) {
        has_nan |= std::isnan(v);
        continue;
      }
      if (!sorted_.empty() && v < sorted_.back().value) in_order = false;
      sorted_.push_back({v, static_cast<Index>(i), rank});
    }
    // Frames usually come in ascending frequency already.
    if (!in_order)
      std::sort(sorted_.begin(), sorted_.end(), [](const Peak& a, const Peak& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
      });
    std::fill(owner, owner + peaks.size(), kNo);
    // (With NaN as the nearest peak of every track, nothing grows.)
    if (n_tracks_ > 0 && !(rule_ == NanRule::kNanIsNearest && has_nan)) grow_tracks(owner);
    // The free peaks open tracks in frame order; those at finite values
    // join their groups.
    const Index first_new = n_tracks_;
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (owner[i] == kNo) owner[i] = n_tracks_++;
    rank_of_track_.resize(n_tracks_, kNo);
    next_.resize(n_tracks_, kNo);
    for (const Peak& p : sorted_)
      if (owner[p.index] >= first_new) push_back(p.rank, owner[p.index]);
  }

  // Each peak goes to the oldest track, among the groups within reach, that
  // chose it. The peaks fall into clusters whose reaches overlap; a group
  // within the reach of a cluster of one value can only have chosen that
  // value's first peak in frame order, so the cluster's winner is the oldest
  // track in its reach. In other clusters every group is asked for its
  // nearest peak. Clusters touch disjoint runs of ranks, so each cluster's
  // winners move as soon as it is decided: they leave the front of their
  // groups and join the front of the groups of their new values.
  void grow_tracks(Index* owner) {
    const std::size_t n = sorted_.size();
    for (std::size_t i = 0, j = 0; i < n; i = j) {
      const Index lo = reach_[sorted_[i].rank].lo;
      Index hi = reach_[sorted_[i].rank].hi;
      for (j = i + 1; j < n && reach_[sorted_[j].rank].lo < hi; ++j) hi = std::max(hi, reach_[sorted_[j].rank].hi);
      if (lo >= hi) continue;
      if (sorted_[j - 1].rank == sorted_[i].rank) {
        const Index t = oldest_in(lo, hi);
        if (t != kNo) {
          owner[sorted_[i].index] = t;
          pop_front(rank_of_track_[t]);
          push_front(sorted_[i].rank, t);
        }
        continue;
      }
      std::size_t pos = i;  // the first sorted peak not below the group's value
      for_each_group(lo, hi, [&](std::size_t s) {
        const double v = values_[s];
        while (pos < n && sorted_[pos].value < v) ++pos;
        const std::size_t k = nearest_within(sorted_, pos, v, max_jump_hz_);
        if (k != kNone) owner[k] = std::min(owner[k], head_[s]);
      });
      for (std::size_t k = i; k < j; ++k)
        if (owner[sorted_[k].index] != kNo) pop_front(rank_of_track_[owner[sorted_[k].index]]);
      for (std::size_t k = i; k < j; ++k)
        if (owner[sorted_[k].index] != kNo) push_front(sorted_[k].rank, owner[sorted_[k].index]);
    }
  }

  // The oldest track of the groups of ranks [lo, hi), or kNo. Short runs
  // are read eight places at a time without branches (head_ has eight
  // spare places at its end).
  Index oldest_in(Index lo, Index hi) const {
    Index t = kNo;
    if (hi - lo <= 64) {
      for (Index s = lo; s < hi; s += 8)
        for (Index k = 0; k < 8; ++k) t = std::min(t, s + k < hi ? head_[s + k] : kNo);
    } else {
      for_each_group(lo, hi, [&](std::size_t s) { t = std::min(t, head_[s]); });
    }
    return t;
  }

  // Calls f(s) for the ranks s in [lo, hi) with tracks, in ascending order.
  template <class F>
  void for_each_group(std::size_t lo, std::size_t hi, F&& f) const {
    std::size_t w = lo / 64;
    const std::size_t w_last = (hi - 1) / 64;
    std::uint64_t bits = occupied_[w] & (~std::uint64_t{0} << (lo % 64));
    for (;;) {
      if (w == w_last) bits &= ~std::uint64_t{0} >> (63 - (hi - 1) % 64);
      while (bits) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        bits &= bits - 1;
      }
      if (w == w_last) break;
      bits = occupied_[++w];
    }
  }

  void pop_front(Index r) {
    const Index t = head_[r];
    head_[r] = next_[t];
    if (head_[r] == kNo) {
      tail_[r] = kNo;
      occupied_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
    }
  }

  void push_front(Index r, Index t) {
    next_[t] = head_[r];
    head_[r] = t;
    if (tail_[r] == kNo) {
      tail_[r] = t;
      occupied_[r / 64] |= std::uint64_t{1} << (r % 64);
    }
    rank_of_track_[t] = r;
  }

  void push_back(Index r, Index t) {
    next_[t] = kNo;
    if (tail_[r] == kNo) {
      head_[r] = t;
      occupied_[r / 64] |= std::uint64_t{1} << (r % 64);
    } else {
      next_[tail_[r]] = t;
    }
    tail_[r] = t;
    rank_of_track_[t] = r;
  }

  using Peak = SortedPeak<Index>;

  std::span<const std::span<const T>> frames_;
  std::span<const double> grid_;
  double max_jump_hz_;
  NanRule rule_;
  bool indexed_;
  Index n_tracks_ = 0;
  std::vector<Index> owner_;   // per peak of every frame: the track it went to
  std::vector<double> last_;   // without a finite jump limit: each track's last frequency
  std::vector<double> values_of_frame_;
  // With a finite jump limit:
  std::vector<double> values_;           // every finite value, ascending, by rank
  std::vector<Reach> reach_;             // per rank
  std::vector<Index> head_, tail_;       // per rank: its group, oldest first
  std::vector<std::uint64_t> occupied_;  // per rank: whether its group has tracks
  std::vector<Index> next_;              // per track: the next younger of its group
  std::vector<Index> rank_of_track_;     // per track: the rank of its last value, kNo if not finite
  std::vector<Peak> sorted_;             // the frame's finite peaks by (value, position)
};


// Runs the linker of the width the number of points needs.
template <class T, class F>
auto with_linker(std::span<const std::span<const T>> frames, std::span<const double> grid, double max_jump_hz,
                 NanRule rule, F&& f) {
  std::size_t n_points = 0;
  for (const std::span<const T> peaks : frames) n_points += peaks.size();
  // Track numbers stay below the number of points, and ranks below the
  // number of points or of grid places; the largest number is kept apart.
  if (std::max(n_points, grid.size()) < std::numeric_limits<std::uint32_t>::max())
    return f(Linker<std::uint32_t, T>(frames, grid, n_points, max_jump_hz, rule).run());
  return f(Linker<std::size_t, T>(frames, grid, n_points, max_jump_hz, rule).run());
}

}  // namespace

std::vector<RawTrack> link_peaks(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                 double max_jump_hz, NanRule rule) {
  const std::vector<std::span<const double>> frames(peaks_per_frame_hz.begin(), peaks_per_frame_hz.end());
  return with_linker<double>(frames, {}, max_jump_hz, rule, [](const auto& linker) { return linker.raw_tracks(); });
}

FlatTracks link_peaks_flat(std::span<const std::span<const double>> peaks_per_frame_hz, double max_jump_hz,
                           NanRule rule) {
  return with_linker<double>(peaks_per_frame_hz, {}, max_jump_hz, rule,
                             [](const auto& linker) { return linker.flat_tracks(); });
}

FlatTracks link_grid_peaks_flat(std::span<const std::span<const std::uint32_t>> peaks_per_frame,
                                std::span<const double> grid, double max_jump_hz, NanRule rule) {
  for (const std::span<const std::uint32_t> peaks : peaks_per_frame)
    for (const std::uint32_t p : peaks)
      if (p >= grid.size()) throw ValueError("peak place " + std::to_string(p) + " is outside the grid");
  bool ascending = true;
  for (std::size_t k = 0; k < grid.size() && ascending; ++k)
    ascending = std::isfinite(grid[k]) && (k == 0 || grid[k - 1] < grid[k]);
  if (ascending)
    return with_linker<std::uint32_t>(peaks_per_frame, grid, max_jump_hz, rule,
                                      [](const auto& linker) { return linker.flat_tracks(); });
  // Equal or non-finite frequencies: the places are no ranks.
  std::vector<double> values;
  for (const std::span<const std::uint32_t> peaks : peaks_per_frame)
    for (const std::uint32_t p : peaks) values.push_back(grid[p]);
  std::vector<std::span<const double>> frames(peaks_per_frame.size());
  std::size_t at = 0;
  for (std::size_t m = 0; m < frames.size(); ++m) {
    frames[m] = {values.data() + at, peaks_per_frame[m].size()};
    at += peaks_per_frame[m].size();
  }
  return link_peaks_flat(frames, max_jump_hz, rule);
}

}  // namespace tonewell::ai_noise_analyzer::peak_linking
