/*
 * Finds steady tones in a noise recording and gathers the findings, with level and spectrum data,
 * into one Value record. Control starts in analyze_noise_with, which checks the input, measures
 * the time-domain levels, and runs a short-time detector in which each frame votes for its peak
 * bins. It then computes a Welch spectrum and hands it to a second detector that looks for peaks
 * above a straight-line noise fit. The two peak lists are merged with the short-time list taking
 * precedence, and notch frequencies are picked from the result. Large intermediates are confined
 * to inner scopes or dropped explicitly, so each step must take what it needs before the one that
 * frees it.
 */
#include "tonewell/ai_noise_analyzer/infer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tonewell/ai_noise_analyzer/peak_linking.h"
#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/memory.h"
#include "tonewell/dsp/peaks.h"
#include "tonewell/dsp/rank_store.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::ai_noise_analyzer::infer {
namespace {

// Signals with fewer frames give a null Value, not an error; exactly 512 frames are analysed.
constexpr std::size_t kMinSamples = 512;
// The comparison is strict: a whitening peak exactly 30 Hz from a taken one is still added.
constexpr double kMergeDistanceHz = 30.0;
constexpr double kNotchProminenceDb = 8.0;

// Short-time detector constants.
constexpr double kFreqBandWidthHz = 200.0;
// Looser than the 12 dB below, because a frame peak is only one vote; the stricter limit is
// applied to the level averaged over frames.
constexpr double kFramePeakProminenceDb = 3.0;
constexpr double kKeepProminenceDb = 12.0;

// Whitening detector constants.
constexpr std::size_t kMinWhiteningBins = 10;

// int() of a real: truncation toward zero; NaN and infinities cannot convert.
// Values beyond the 64-bit range saturate: they only ever meet frame counts,
// which compare with them as with the exact integer.
std::int64_t truncate_to_int(double v) {
  // The special values must be refused before the cast, since converting a double that does not
  // fit the integer type is undefined behaviour. For ordinary values 2.9 gives 2 and -2.9 gives
  // -2.
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(v);
  // This bound is 2^63, one more than the largest 64-bit integer, hence >=. The lower bound -2^63
  // is itself representable, hence the strict < on the next line.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// 20 log10(m + 1e-20), every step in single precision as the magnitudes
// are held, so that each level is the one NumPy computes to the last bit.
inline float to_db(float m) { return dsp::magnitude_db(m); }

// Shares its keys with the entries of the whitening detector, apart from presence_frames, so that
// the merge can treat both kinds alike through freq and prominence.
Value stft_entry(double freq, double amp_db, double prominence, std::int64_t presence, double bandwidth) {
  Value e = Value::object();
  e["freq"] = freq;
  e["amp_db"] = amp_db;
  e["prominence"] = prominence;
  e["source"] = "stft_voting";
  e["presence_frames"] = presence;
  e["bandwidth"] = bandwidth;
  return e;
}

double as_double(const Value& v) { return v.get<double>(); }

}  // namespace

// ---------------------------------------------------------------------------
// Welch spectrum

namespace {
template <class T>
Psd psd_of(std::span<const T> x, double fs, std::optional<std::size_t> nperseg) {
  const std::size_t n = x.size();
  // Without a given length the segment follows the signal between two limits: 600 samples give
  // 1024, 5000 give 5000 and 100000 give 16384.
  const std::size_t seg = nperseg ? *nperseg : std::max<std::size_t>(1024, std::min<std::size_t>(n, 16384));
  dsp::WelchResult w = dsp::welch(x, fs, "hann", seg, std::nullopt);
  Psd out;
  out.f = std::move(w.f);
  out.pxx = std::move(w.pxx);
  out.meta = Value::object();
  // Read from out.f because w.f has already been moved from. A single bin has no spacing, so the
  // resolution is then 0.
  out.meta["resolution"] = out.f.size() > 1 ? out.f[1] - out.f[0] : 0.0;
  return out;
}
}  // namespace

Psd compute_psd(std::span<const double> x, double fs, std::optional<std::size_t> nperseg) {
  return psd_of(x, fs, nperseg);
}

// The float samples are widened segment by segment: no double copy of the
// signal is held.
Psd compute_psd(std::span<const float> x, double fs, std::optional<std::size_t> nperseg) {
  return psd_of(x, fs, nperseg);
}

// ---------------------------------------------------------------------------
// Tracker

namespace {

// A track's len, mean, extremes and bandwidth from its frequencies.
void summarize(std::span<const double> freqs, PeakTrack& t) {
  // The span must not be empty, since freqs[0] is read below; both callers drop tracks of fewer
  // than two points first.
  t.len = static_cast<std::int64_t>(freqs.size());
  t.mean_freq = dsp::mean(freqs);
  // np.min / np.max: a NaN is the result.
  double lo = freqs[0], hi = freqs[0];
  for (double v : freqs) {
    // Without this test a NaN would be lost: std::min(lo, v) and std::max(hi, v) return their
    // first argument when v is NaN. Setting both extremes to NaN makes the bandwidth NaN too.
    if (std::isnan(v) || std::isnan(lo)) {
      lo = hi = std::numeric_limits<double>::quiet_NaN();
      break;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  t.min_freq = lo;
  t.max_freq = hi;
  t.bandwidth = hi - lo;
}

}  // namespace

// Joins the peaks of successive frames into tracks by way of link_peaks and adds summary figures
// to each track that is kept.
std::vector<PeakTrack> simple_track(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                    double max_jump_hz) {
  std::vector<peak_linking::RawTrack> raw =
      peak_linking::link_peaks(peaks_per_frame_hz, max_jump_hz, peak_linking::NanRule::kNanIsNearest);
  std::vector<PeakTrack> out;
  for (auto& r : raw) {
    // A track of one point has no spread to measure, so it is left out.
    if (r.freqs.size() < 2) continue;
    PeakTrack t;
    // Must run before the next line moves the frequencies away.
    summarize(r.freqs, t);
    t.freqs = std::move(r.freqs);
    t.frames = std::move(r.frames);
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Short-time voting detector

namespace detail {

// Takes each positive frequency in turn as a base and looks for peaks near its multiples 2 to 11.
// Groups may overlap: 100, 200 and 400 give one group of all three on base 100 and another of 200
// and 400 on base 200.
Value harmonic_groups(const std::vector<double>& freqs) {
  Value groups = Value::array();
  for (double f0 : freqs) {
    // Written as a negation so that NaN is skipped along with zero and negative values.
    if (!(f0 > 0.0)) continue;
    Value members = Value::array();
    members.push_back(f0);
    for (int k = 2; k <= 11; ++k) {
      const double target = k * f0;
      // One percent of the target, but at least 1 Hz. For base 100 the second multiple accepts
      // peaks less than 2 Hz from 200, so 201 matches; the third accepts less than 3 Hz from 300,
      // so 305 does not.
      const double tol = std::max(1.0, 0.01 * f0 * k);
      bool found = false;
      double lowest = 0.0;
      for (double p : freqs) {
        // When several peaks fall within the tolerance the lowest is taken, not the nearest, so
        // the result does not depend on the order of freqs.
        if (std::abs(p - target) < tol && (!found || p < lowest)) {
          lowest = p;
          found = true;
        }
      }
      if (found) members.push_back(lowest);
    }
    // A base without a matching multiple is not a group.
    if (members.size() >= 2) {
      Value g = Value::object();
      g["base_freq"] = f0;
      g["members"] = std::move(members);
      groups.push_back(std::move(g));
    }
  }
  return groups;
}


namespace {

// Per-frame peaks, frame by frame while the frame's magnitudes are in
// cache: the frame's levels, their median plus the threshold as height, and
// peaks of 3 dB prominence. The frames may come in any order. Their peaks
// are appended to blocks of fixed size that never move (no copies while
// they grow, little spare room): frame m's bins, ascending, and their levels
// lie at the same place of one block.
class FramePeakSearch {
 public:
  // The two vectors run in parallel: entry i of both belongs to the same peak.
  struct Block {
    std::vector<std::uint32_t> bins;
    std::vector<float> levels;
  };

  // One place per frame is set up in advance, so frames can be filed under their own number in
  // whatever order they arrive. A frame not yet searched has a count of 0 and reads as empty.
  FramePeakSearch(std::size_t n_bins, std::size_t n_frames, double per_frame_snr_db)
      : n_bins_(n_bins), snr_db_(per_frame_snr_db), at_(n_frames) {}

  // Expects n_bins_ magnitudes of frame m. Calls must not overlap, because they share the work
  // buffers and append to the same last block.
  void operator()(std::size_t m, const float* magnitudes) {
    const std::span<const float> c(magnitudes, n_bins_);
    // The height is relative to the frame's own median, so a loud frame does not gain votes by its
    // loudness alone: a median of -60 dB with a threshold of 8 dB asks for -52 dB.
    const double height = static_cast<double>(dsp::median_magnitude_db(c, scratch_)) + snr_db_;
    dsp::find_peaks_of_magnitude_db(c, height, kFramePeakProminenceDb, peaks_, level_cache_);
    // A new block is opened when the frame's peaks do not fit whole. With a capacity of 65536 and
    // 65530 bins held, 10 new peaks start another block. This keeps each frame contiguous, as the
    // spans below require, and keeps the insert from reallocating.
    if (blocks.empty() || blocks.back().bins.size() + peaks_.size() > blocks.back().bins.capacity()) {
      constexpr std::size_t kBlockPeaks = std::size_t{1} << 16;
      Block b;
      // A frame with more peaks than the usual block size gets a block large enough for itself.
      b.bins.reserve(std::max(kBlockPeaks, peaks_.size()));
      // Reserves the capacity the bins really received, which may exceed the request, because the
      // test for room looks at the bins alone.
      b.levels.reserve(b.bins.capacity());
      blocks.push_back(std::move(b));
    }
    Block& b = blocks.back();
    // Recorded before the insert, while the current size is still the index where this frame will
    // begin.
    at_[m] = {blocks.size() - 1, b.bins.size(), peaks_.size()};
    b.bins.insert(b.bins.end(), peaks_.begin(), peaks_.end());
    for (const std::uint32_t k : peaks_) b.levels.push_back(to_db(magnitudes[k]));
    n_peaks += peaks_.size();
  }

  // The span points into a block and is valid only until drop_bins; the same holds for levels_of
  // until drop_levels.
  std::span<const std::uint32_t> bins_of(std::size_t m) const {
    const Place& p = at_[m];
    // The count is tested first so that an empty frame never touches blocks, which may hold
    // nothing.
    return p.count ? std::span<const std::uint32_t>(blocks[p.block].bins.data() + p.first, p.count)
                   : std::span<const std::uint32_t>();
  }
  std::span<const float> levels_of(std::size_t m) const {
    const Place& p = at_[m];
    return p.count ? std::span<const float>(blocks[p.block].levels.data() + p.first, p.count)
                   : std::span<const float>();
  }
  // Gives back the levels, then the bins.
  void drop_levels() {
    // Swapping with an empty temporary releases the memory; clear() would keep the capacity.
    for (Block& b : blocks) std::vector<float>().swap(b.levels);
  }
  void drop_bins() { std::vector<Block>().swap(blocks); }

  // Open to the vote, which counts bins block by block because the tally does not depend on frame
  // order.
  std::vector<Block> blocks;
  std::size_t n_peaks = 0;

 private:
  std::size_t n_bins_;
  double snr_db_;
  struct Place {
    std::size_t block = 0, first = 0, count = 0;
  };
  std::vector<Place> at_;  // per frame
  // These buffers are kept between calls so that their storage can serve the next frame; peaks_
  // holds the peaks of the latest frame only.
  dsp::SelectionState scratch_;
  std::vector<std::uint32_t> peaks_;
  dsp::LevelCache level_cache_;
};

// The magnitude matrix: large, so taken from the huge-page-backed heap and
// left uninitialised (the transform writes every value once).
struct MatrixBuffer {
  explicit MatrixBuffer(std::size_t n) : size(n), data(static_cast<float*>(core::allocate_large(n * sizeof(float)))) {}
  // Must be given the same byte count as the allocation, so size must not change during the
  // buffer's life.
  ~MatrixBuffer() { core::free_large(data, size * sizeof(float)); }
  // A copy would hold the same pointer, and the memory would be freed twice.
  MatrixBuffer(const MatrixBuffer&) = delete;
  MatrixBuffer& operator=(const MatrixBuffer&) = delete;
  std::size_t size;
  float* data;
};

// Per-bin floor: the median of the linear magnitudes over the frames, in dB,
// smoothed by a 5-point moving average with zero-padded ends.
std::vector<double> smoothed_floor_db(const std::vector<float>& medians) {
  std::vector<double> floor_db(medians.size());
  for (std::size_t k = 0; k < medians.size(); ++k) floor_db[k] = static_cast<double>(to_db(medians[k]));
  // Fewer bins than the kernel is long are returned unsmoothed, still one value per bin.
  if (floor_db.size() < 5) return floor_db;
  // At the two ends the missing neighbours count as 0 dB. With a steady -60 dB the first bin
  // averages three real values and two zeros and comes out as -36.
  const std::vector<double> kernel(5, 1.0 / 5.0);
  return dsp::convolve(floor_db, kernel, "same");
}

// The median of the floor over blocks of 200 Hz (at least one bin), each
// block's bins holding it.
std::vector<double> block_floor_db(const std::vector<double>& floor_db, double df) {
  const std::size_t n_bins = floor_db.size();
  // The lower limit on df avoids a division by zero. At a spacing of 5.859375 Hz, 200 Hz is 34.13
  // bins, which rounds to 34.
  const double band_raw = std::nearbyint(kFreqBandWidthHz / std::max(df, 1e-9));
  // At least one bin, since a step of 0 would keep the loop below from ever advancing.
  const std::size_t band_bins = band_raw < 1.0 ? 1 : static_cast<std::size_t>(truncate_to_int(band_raw));
  std::vector<double> out(n_bins, 0.0);
  for (std::size_t i = 0; i < n_bins; i += band_bins) {
    // The last block may be shorter than the rest; its median is taken over the bins that are
    // left.
    const std::size_t end = std::min(i + band_bins, n_bins);
    const double med = dsp::median(std::span<const double>(floor_db.data() + i, end - i));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end), med);
  }
  return out;
}

// The vote: bins that are a frame peak in at least the presence threshold of
// frames, each with the levels of the frames it is a peak in (frame order).
struct Candidates {
  // Bins ascend, and levels[i] belongs to bins[i]; its size is the number of frames that voted for
  // the bin.
  std::vector<std::size_t> bins;
  std::vector<std::vector<float>> levels;
};
Candidates vote(const FramePeakSearch& search, std::size_t n_bins, std::size_t n_frames,
                double min_presence_fraction, std::int64_t min_frames_presence) {
  // Works in two passes: the first counts votes per bin, the second collects levels for the bins
  // that passed, so nothing is stored for the others.
  std::vector<std::int64_t> counts(n_bins, 0);
  for (const FramePeakSearch::Block& block : search.blocks)
    for (const std::uint32_t b : block.bins) ++counts[b];
  // The share of frames is truncated and then raised to the minimum: at 0.3 and 4, 45 frames give
  // 13.5 and so 13 votes, while 10 frames give 3 and so 4.
  const std::int64_t presence_thresh =
      std::max(truncate_to_int(min_presence_fraction * static_cast<double>(n_frames)), min_frames_presence);
  Candidates c;
  // Maps a bin to its index among the candidates; -1 marks a bin that did not pass.
  std::vector<std::int64_t> slot(n_bins, -1);
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (counts[b] >= presence_thresh) {
      slot[b] = static_cast<std::int64_t>(c.bins.size());
      c.bins.push_back(b);
    }
  }
  c.levels.resize(c.bins.size());
  // The vote count is exactly the number of levels to come, so the vectors do not grow while they
  // are filled.
  for (std::size_t i = 0; i < c.bins.size(); ++i) c.levels[i].reserve(static_cast<std::size_t>(counts[c.bins[i]]));
  if (c.bins.empty()) return c;
  // Goes by frame number and not by block, since the blocks may have been filled in another order.
  // A single-precision mean can depend on the order of its terms, so both ways of holding the
  // magnitudes must deliver the same one.
  for (std::size_t m = 0; m < n_frames; ++m) {
    const std::span<const std::uint32_t> bins = search.bins_of(m);
    const std::span<const float> levels = search.levels_of(m);
    for (std::size_t i = 0; i < bins.size(); ++i)
      if (slot[bins[i]] >= 0) c.levels[static_cast<std::size_t>(slot[bins[i]])].push_back(levels[i]);
  }
  return c;
}

// The bins of a candidate's local floor: the bin and its two neighbours on
// each side.
std::pair<std::size_t, std::size_t> local_floor_bins(std::size_t b, std::size_t n_bins) {
  // A half-open range clipped to the spectrum: bin 10 gives 8 to 13, bin 0 gives 0 to 3, and bin
  // 99 of 100 gives 97 to 100.
  return {b >= 2 ? b - 2 : 0, std::min(n_bins, b + 3)};
}

// The short-time magnitudes, held whole (frequency-major) or as a rank
// store, and what the detector asks of them: each bin's median over the
// frames and each candidate's local floor (the median level of its floor
// bins over every frame).
struct MatrixMiddles {
  // Borrowed, not owned: the buffer must outlive this object. Bin k occupies the n_frames values
  // from k * n_frames on.
  const float* matrix;
  std::size_t n_bins, n_frames;

  std::vector<float> bin_medians() const {
    std::vector<float> out(n_bins);
    std::vector<float> scratch;
    for (std::size_t k = 0; k < n_bins; ++k)
      out[k] = dsp::median_select(std::span<const float>(matrix + k * n_frames, n_frames), scratch);
    return out;
  }

  std::vector<float> local_floors(const Candidates& c) const {
    std::vector<float> out(c.bins.size());
    std::vector<float> scratch, block_db;
    for (std::size_t i = 0; i < c.bins.size(); ++i) {
      const auto [lo, hi] = local_floor_bins(c.bins[i], n_bins);
      block_db.resize((hi - lo) * n_frames);
      const float* src = matrix + lo * n_frames;
      // Converted to dB before the median, because with an even number of cells the median
      // averages two values, and the average of two levels is not the level of their average.
      // StoreMiddles keeps to the same rule.
      for (std::size_t j = 0; j < block_db.size(); ++j) block_db[j] = to_db(src[j]);
      out[i] = dsp::median_select(block_db, scratch);
    }
    return out;
  }
};

// Answers the same two questions as MatrixMiddles from the compact store. It holds only
// references, so the store, the recompute function and the frames behind it must stay alive while
// it is used.
struct StoreMiddles {
  dsp::RankStore& store;
  const dsp::RankStore::Recompute& recompute;
  // Optional counter; null means the caller does not want it.
  std::size_t* recomputed_cells;

  // Each set is a half-open range of rows whose cells are pooled. The counter is added to and not
  // reset, so it sums over both queries of a run.
  std::vector<dsp::MiddlePair> middles(const std::vector<std::pair<std::size_t, std::size_t>>& sets) const {
    std::vector<dsp::MiddlePair> m = store.middles(sets, recompute);
    if (recomputed_cells) *recomputed_cells += store.recomputed_cells();
    return m;
  }

  std::vector<float> bin_medians() const {
    std::vector<std::pair<std::size_t, std::size_t>> sets(store.rows());
    // A range of a single row, so each bin gets a median of its own.
    for (std::size_t k = 0; k < sets.size(); ++k) sets[k] = {k, k + 1};
    const std::vector<dsp::MiddlePair> m = middles(sets);
    std::vector<float> out(m.size());
    for (std::size_t k = 0; k < m.size(); ++k)
      out[k] = m[k].nan ? std::numeric_limits<float>::quiet_NaN()
                        : dsp::median_from_middle(m[k].at_k, m[k].after_k, m[k].n);
    return out;
  }

  // The level grows with the magnitude, so the median level is formed from
  // the levels of the middle magnitudes.
  std::vector<float> local_floors(const Candidates& c) const {
    std::vector<std::pair<std::size_t, std::size_t>> sets(c.bins.size());
    for (std::size_t i = 0; i < sets.size(); ++i) sets[i] = local_floor_bins(c.bins[i], store.rows());
    const std::vector<dsp::MiddlePair> m = middles(sets);
    std::vector<float> out(m.size());
    // Both middle values are turned into levels before they are combined, so the median is formed
    // in dB. A NaN among the cells makes the whole floor NaN.
    for (std::size_t i = 0; i < m.size(); ++i)
      out[i] = m[i].nan ? std::numeric_limits<float>::quiet_NaN()
                        : dsp::median_from_middle(to_db(m[i].at_k), to_db(m[i].after_k), m[i].n);
    return out;
  }
};

// The candidates kept as tonal peaks: prominence over the local floor of at
// least 12 dB, or presence in at least 15 % of the frames (3 at least); the
// bandwidth is the widest spread of a track near the bin.
// What the bandwidths need of a track.
struct TrackSpread {
  double mean_freq;
  double bandwidth;
};

// Reads out.f, which must be filled beforehand, and writes out.detected and out.harmonics.
// Candidates, local floors and levels are matched by index.
void keep_tonal_peaks(const Candidates& c, const std::vector<float>& local_floors,
                      const std::vector<TrackSpread>& tracks, std::size_t n_frames, double df, StftTonals& out) {
  // For 100 frames this is 15; for 10 frames the share truncates to 1 and the minimum of 3
  // applies. The vote limits passed by analyze_noise_with, 0.3 and 4, are stricter, so there each
  // candidate already meets this condition.
  const std::int64_t keep_frames =
      std::max<std::int64_t>(3, truncate_to_int(0.15 * static_cast<double>(n_frames)));
  // Two bins, but at least 5 Hz: a spacing of 5.859375 Hz gives about 11.7 Hz, and one of 1 Hz
  // gives 5.
  const double match_hz = std::max(2.0 * df, 5.0);
  out.detected = Value::array();
  std::vector<double> kept_freqs;
  for (std::size_t i = 0; i < c.bins.size(); ++i) {
    const std::size_t b = c.bins[i];
    // Averages only the frames where the bin was a peak, so an intermittent tone is judged by its
    // level while present. The local floor it is compared with covers every frame.
    const double amp_db = static_cast<double>(dsp::mean_f32(c.levels[i]));
    const double freq = out.f[b];
    const double diff = amp_db - static_cast<double>(local_floors[i]);
    // A negative difference becomes 0, and so does NaN, for which the comparison is false. Such a
    // bin can still be kept by its presence.
    const double prominence = diff >= 0.0 ? diff : 0.0;
    double bandwidth = 0.0;
    // The widest matching track wins. Without a match the bandwidth stays 0, and a track whose
    // mean is NaN matches nothing.
    for (const TrackSpread& t : tracks)
      if (std::abs(t.mean_freq - freq) < match_hz) bandwidth = std::max(bandwidth, t.bandwidth);
    const auto presence = static_cast<std::int64_t>(c.levels[i].size());
    if (prominence >= kKeepProminenceDb || presence >= keep_frames) {
      out.detected.push_back(stft_entry(freq, amp_db, prominence, presence, bandwidth));
      kept_freqs.push_back(freq);
    }
  }
  // The groups follow the order of their input, so sorting makes them appear by rising base
  // frequency.
  std::sort(kept_freqs.begin(), kept_freqs.end());
  out.harmonics = harmonic_groups(kept_freqs);
}

// Every frame into the store in its order (the pilot frames first), each
// also through the per-frame peak search.
void fill_store(dsp::FrameMagnitudes& frames, dsp::RankStore& store, FramePeakSearch& search) {
  // Blocks of whole 8-frame tiles: the store turns its keys 8 x 8.
  const auto [ld, per_block] = dsp::frame_block_layout(frames.n_bins(), 8);
  // Room for one block of frames, one frame per row, with rows ld floats apart.
  std::vector<float> block(per_block * ld);
  const std::size_t nf = frames.n_frames();
  for (std::size_t p0 = 0; p0 < nf; p0 += per_block) {
    const std::size_t count = std::min(per_block, nf - p0);
    for (std::size_t b = 0; b < count; ++b) {
      float* row = block.data() + b * ld;
      // Position p0 + b in the store's order is translated to the frame's number in the signal.
      const std::size_t j = store.column_at(p0 + b);
      frames.compute(j, row);
      // Filed under j and not under the position, so the vote can later read the frames in signal
      // order.
      search(j, row);
    }
    store.add_block(p0, count, block.data(), ld);
  }
}

}  // namespace

// Runs the transform with the peak search hooked into it, then takes bin medians, votes and local
// floors, then links tracks and selects tones. The magnitudes are held in one of two ways, but
// both leave the same medians, candidates and local_floors for the shared steps that follow.
StftTonals detect_tonals_stft_impl(std::span<const float> x, double fs, std::size_t nperseg, std::size_t noverlap,
                                   double per_frame_snr_db, double min_presence_fraction,
                                   std::int64_t min_frames_presence, bool keep_mag_db, const StftHolding& holding,
                                   StftForRecord* for_record) {
  if (nperseg < 1) throw ValueError("nperseg must be a positive integer");
  // An overlap equal to the segment would leave a hop of 0 between frames.
  if (noverlap >= nperseg) throw ValueError("noverlap must be less than nperseg.");
  if (x.size() < nperseg) throw ValueError("window is longer than input signal");

  // A real transform has only its non-negative frequencies: a segment of 1024 gives 513 bins.
  const std::size_t n_bins_expected = nperseg / 2 + 1;
  const std::size_t n_frames_expected = dsp::stft_frame_count(x.size(), nperseg, noverlap);
  const std::size_t n_cells = n_bins_expected * n_frames_expected;

  StftTonals out;
  // Created before the transform because it is filled while the frames are computed.
  FramePeakSearch search(n_bins_expected, n_frames_expected, per_frame_snr_db);
  const std::vector<double> window = dsp::get_window("blackmanharris", nperseg);
  dsp::StftMagnitude mags;
  std::vector<float> medians, local_floors;
  Candidates candidates;
  // A caller who wants the level matrix needs every magnitude exactly, so keep_mag_db rules the
  // store out; so does a bin count above the store's row limit.
  if (!keep_mag_db && n_cells >= holding.compact_from_cells && n_bins_expected <= dsp::RankStore::kMaxRows) {
    // Long signals: the magnitudes as 16-bit keys with the exact values near
    // each bin's middle, about half the memory of the matrix.
    dsp::FrameMagnitudes frames(x, fs, window, noverlap);
    frames.describe(mags);
    dsp::RankStore store(frames.n_bins(), frames.n_frames(), holding.store);
    fill_store(frames, store, search);
    // Lets the store ask for single frames again when its keys do not settle a middle value. It
    // captures frames by reference, so it must not leave this scope.
    const dsp::RankStore::Recompute recompute = [&frames](std::size_t j, float* dst) { frames.compute(j, dst); };
    const StoreMiddles source{store, recompute, holding.recomputed_cells};
    medians = source.bin_medians();
    // The medians do not depend on the vote, but the local floors do, since they are taken only
    // around the bins that passed.
    candidates = vote(search, mags.n_freqs, mags.n_frames, min_presence_fraction, min_frames_presence);
    local_floors = source.local_floors(candidates);
  } else {
    // Freed at the end of this branch, before the tracks are linked, so whatever needs the
    // magnitudes has to happen inside it.
    MatrixBuffer storage(n_cells);
    // Passed by reference wrapper so that the peaks land in the local search object and not in a
    // copy of it.
    dsp::stft_magnitude_frames(x, fs, window, noverlap, storage.data, mags, std::ref(search));
    const MatrixMiddles source{storage.data, mags.n_freqs, mags.n_frames};
    medians = source.bin_medians();
    candidates = vote(search, mags.n_freqs, mags.n_frames, min_presence_fraction, min_frames_presence);
    local_floors = source.local_floors(candidates);
    if (keep_mag_db) {
      // Keeps the frequency-major layout of the magnitudes.
      out.mag_db.resize(n_cells);
      for (std::size_t i = 0; i < n_cells; ++i) out.mag_db[i] = to_db(storage.data[i]);
    }
  }
  search.drop_levels();  // the vote has them
  out.n_bins = mags.n_freqs;
  out.n_frames = mags.n_frames;
  out.f = std::move(mags.f);
  out.t = std::move(mags.t);
  const std::size_t n_frames = out.n_frames;

  out.floor_db = smoothed_floor_db(medians);
  // With a single bin there is no spacing to read, and 1 Hz stands in to keep the following widths
  // defined.
  const double df = out.n_bins > 1 ? out.f[1] - out.f[0] : 1.0;
  out.sub_floor_db = block_floor_db(out.floor_db, df);
  // Eight bins, held between 5 and 20 Hz: a spacing of 0.5 Hz gives 5, 2 Hz gives 16, and 5.859375
  // Hz gives 20.
  const double max_jump_hz = std::min(std::max(5.0, 8.0 * df), 20.0);

  std::vector<TrackSpread> spreads;
  // The record needs only the bandwidths and the peak lists, so this path leaves out.tracks and
  // out.frame_peaks_hz empty. Both paths use the same jump, the same NaN rule and the same minimum
  // of two points; a change to one must be made to the other, or their bandwidths will differ.
  if (for_record) {
    // These spans point into the search's blocks, so the bins may be dropped only after the rows
    // below are built.
    std::vector<std::span<const std::uint32_t>> frames_bins(n_frames);
    for (std::size_t m = 0; m < n_frames; ++m) frames_bins[m] = search.bins_of(m);
    {
      // The tracks only as far as the bandwidths need them.
      const peak_linking::FlatTracks tracks = peak_linking::link_grid_peaks_flat(
          frames_bins, out.f, max_jump_hz, peak_linking::NanRule::kNanIsNearest);
      // Track t runs from starts[t] to starts[t + 1], so starts {0, 3, 4} describes two tracks, of
      // which the second has one point and is skipped. Writing t + 1 < size also copes with an
      // empty list, where size - 1 would wrap around.
      for (std::size_t t = 0; t + 1 < tracks.starts.size(); ++t) {
        const std::size_t first = tracks.starts[t], n = tracks.starts[t + 1] - first;
        if (n < 2) continue;
        PeakTrack summary;
        summarize(std::span<const double>(tracks.freqs.data() + first, n), summary);
        spreads.push_back({summary.mean_freq, summary.bandwidth});
      }
    }
    Value list = Value::array();
    // Works on the underlying array so that room can be reserved once for all rows.
    Value::array_t& rows = list.get_ref<Value::array_t&>();
    rows.reserve(n_frames);
    for (const std::span<const std::uint32_t> bins : frames_bins) {
      Value row = Value::array();
      Value::array_t& values = row.get_ref<Value::array_t&>();
      values.reserve(bins.size());
      for (const std::uint32_t k : bins) values.emplace_back(out.f[k]);
      rows.push_back(std::move(row));
    }
    for_record->frame_peaks_hz = std::move(list);
    search.drop_bins();
  } else {
    out.frame_peaks_hz.resize(n_frames);
    for (std::size_t m = 0; m < n_frames; ++m) {
      const std::span<const std::uint32_t> bins = search.bins_of(m);
      std::vector<double>& hz = out.frame_peaks_hz[m];
      hz.resize(bins.size());
      for (std::size_t i = 0; i < bins.size(); ++i) hz[i] = out.f[bins[i]];
    }
    // The frequencies have been copied out by now, so the bins can go before linking takes memory
    // of its own.
    search.drop_bins();
    out.tracks = simple_track(out.frame_peaks_hz, max_jump_hz);
    spreads.reserve(out.tracks.size());
    for (const PeakTrack& t : out.tracks) spreads.push_back({t.mean_freq, t.bandwidth});
  }
  keep_tonal_peaks(candidates, local_floors, spreads, n_frames, df, out);
  return out;
}

}  // namespace detail

// Asks for the level matrix as well, which means the magnitudes are held whole whatever the length
// of the signal.
StftTonals detect_tonals_stft(std::span<const float> x, double fs, std::size_t nperseg, std::size_t noverlap,
                              double per_frame_snr_db, double min_presence_fraction,
                              std::int64_t min_frames_presence) {
  return detail::detect_tonals_stft_impl(x, fs, nperseg, noverlap, per_frame_snr_db, min_presence_fraction,
                                         min_frames_presence, true);
}

// ---------------------------------------------------------------------------
// Whitening detector

Whitening detect_tonals_robust_whitening(std::span<const double> f, std::span<const double> psd_vals,
                                         double min_freq_hz, double prominence, std::int64_t max_peaks) {
  // An empty array and not null, so a caller can walk the result without a special case. Slope and
  // intercept keep their defaults.
  Whitening empty;
  empty.detected = Value::array();
  // Tested before the sizes are compared, so a too short f gives an empty result even when
  // psd_vals has another length.
  if (f.size() < kMinWhiteningBins) return empty;
  if (f.size() != psd_vals.size())
    throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(f.size()) +
                     ",) (" + std::to_string(psd_vals.size()) + ",)");

  std::vector<double> f_valid, p_valid;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // The small offset keeps a density of 0 finite, at -120 dB.
    const double db = 10.0 * std::log10(psd_vals[i] + 1e-12);
    // Bins at or below the limit are left out. With a limit of 0 or more this also keeps the 0 Hz
    // bin away from the logarithm below. From here on, indices refer to the filtered arrays and
    // not to f.
    if (f[i] > min_freq_hz && std::isfinite(db)) {
      f_valid.push_back(f[i]);
      p_valid.push_back(db);
    }
  }
  const std::size_t n_valid = f_valid.size();
  if (n_valid < kMinWhiteningBins) return empty;
  std::vector<double> log_f(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) log_f[i] = std::log10(f_valid[i]);

  // A line in dB over log10 of frequency, so the slope is in dB per decade. This first fit
  // includes the tones and serves only to tell them from the noise.
  const dsp::LineFit first = dsp::polyfit1(log_f, p_valid);
  std::vector<double> residuals(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) residuals[i] = p_valid[i] - (first.slope * log_f[i] + first.intercept);
  // Medians are used for both centre and spread because a few strong tones hardly move them,
  // whereas they would inflate a mean and a standard deviation.
  const double med = dsp::median(residuals);
  std::vector<double> dev(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) dev[i] = std::abs(residuals[i] - med);
  const double mad_val = dsp::median(dev);

  std::vector<double> noise_log_f, noise_p;
  std::vector<char> is_noise(n_valid, 0);
  for (std::size_t i = 0; i < n_valid; ++i) {
    // The comparison is strict, so when the median deviation is 0 no bin passes and the fallback
    // below takes over.
    if (dev[i] < 3.0 * mad_val) {
      is_noise[i] = 1;
      noise_log_f.push_back(log_f[i]);
      noise_p.push_back(p_valid[i]);
    }
  }
  // With too few noise bins the line would rest on too little, so all bins are used: of 200 valid
  // bins, 19 trigger this and 20 do not.
  if (static_cast<double>(noise_log_f.size()) < 0.1 * static_cast<double>(n_valid)) {
    noise_log_f = log_f;
    noise_p = p_valid;
    std::fill(is_noise.begin(), is_noise.end(), 1);
  }

  // Fitted to the noise bins alone so that tones do not pull the line up. It is then subtracted
  // from all bins, which leaves the tones standing out from a level near 0 dB.
  const dsp::LineFit second = dsp::polyfit1(noise_log_f, noise_p);
  std::vector<double> flattened(n_valid);
  std::vector<double> noise_flat;
  for (std::size_t i = 0; i < n_valid; ++i) {
    flattened[i] = p_valid[i] - (second.slope * log_f[i] + second.intercept);
    if (is_noise[i]) noise_flat.push_back(flattened[i]);
  }
  // The caller's prominence is a lower limit that rises with the noise: a prominence of 6 and a
  // spread of 2.5 dB give 7.5.
  const double threshold = std::max(prominence, 3.0 * dsp::std_population(noise_flat));

  const dsp::Peaks pk = dsp::find_peaks(flattened, std::nullopt, threshold);
  // The two lists are read with the same index below, so they must be of equal length.
  if (pk.prominences.size() != pk.indices.size())
    throw RuntimeError("peak search returned no prominences");
  std::vector<std::size_t> order(pk.indices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Strongest first, so the cap removes the weakest. Equal prominences keep the order in which the
  // search returned them.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pk.prominences.at(a) > pk.prominences.at(b); });
  // Python slice semantics for the cap.
  std::size_t cap = order.size();
  if (max_peaks >= 0) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(max_peaks));
  } else {
    const auto drop = static_cast<std::size_t>(-max_peaks);
    // A negative cap leaves off that many from the end: -2 with 10 peaks keeps 8. The comparison
    // keeps the unsigned subtraction from wrapping.
    cap = drop >= cap ? 0 : cap - drop;
  }

  Whitening out;
  out.detected = Value::array();
  for (std::size_t r = 0; r < cap; ++r) {
    const std::size_t i = order.at(r);
    const std::size_t idx = pk.indices.at(i);
    Value e = Value::object();
    e["freq"] = f_valid.at(idx);
    // The measured level, not the flattened one; only the prominence refers to the flattened
    // spectrum.
    e["amp_db"] = p_valid.at(idx);
    e["prominence"] = pk.prominences.at(i);
    e["source"] = "robust_whitening";
    e["bandwidth"] = 0.0;
    out.detected.push_back(std::move(e));
  }
  out.slope = second.slope;
  out.intercept = second.intercept;
  return out;
}

// ---------------------------------------------------------------------------
// Driver helpers

namespace detail {

std::size_t choose_nperseg(std::size_t n, double fs, const std::string& detection_mode) {
  // Strictly above 50 kHz: 48000 Hz gives 8192 and 96000 Hz gives 16384. The sensitive mode
  // overrides either with shorter frames, which follow time more closely at a coarser frequency
  // spacing.
  std::size_t base = fs > 50000.0 ? 16384 : 8192;
  if (detection_mode == "sensitive") base = 4096;
  // For 6000 samples the doubling stops at 4096, since 4096 exceeds 3000; for 8192 it reaches
  // 8192. The result therefore never exceeds a nonzero n, as the detector's window check requires.
  std::size_t pow2 = 1;
  while (pow2 <= n / 2) pow2 *= 2;  // largest power of two not above n
  return std::min(base, pow2);
}

Value time_domain_levels(std::span<const float> values) {
  if (values.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  // Four partial sums of squares in double; the largest magnitude in single
  // precision (exact), with NaN remembered apart.
  double sum_sq[4] = {0.0, 0.0, 0.0, 0.0};
  float peak_f = 0.0f;
  bool nan_seen = false;
  const std::size_t n = values.size();
  // Shared by the three loops, each of which continues where the last stopped. After the vector
  // loop fewer than four values remain, so the next loop does nothing.
  std::size_t i = 0;
#if defined(__SSE2__)
  {
    // The same sums four values at a time: lanes 0 and 1 of the first pair
    // of accumulators are sum_sq[0] and [1], those of the second [2] and [3].
    const float* v = values.data();
    __m128d s01 = _mm_setzero_pd();
    __m128d s23 = _mm_setzero_pd();
    __m128 vpeak = _mm_setzero_ps();
    __m128 vnan = _mm_setzero_ps();
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; i + 4 <= n; i += 4) {
      const __m128 x = _mm_loadu_ps(v + i);
      const __m128d d01 = _mm_cvtps_pd(x);
      // Brings the upper two floats down, since the conversion reads only the lower pair.
      const __m128d d23 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
      s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
      s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
      // max(a, peak) keeps the peak when a is NaN, as the comparison below.
      vpeak = _mm_max_ps(_mm_and_ps(x, abs_mask), vpeak);
      // A value compares as unordered with itself only when it is NaN; the flags pile up and are
      // read once after the loop.
      vnan = _mm_or_ps(vnan, _mm_cmpunord_ps(x, x));
    }
    _mm_storel_pd(&sum_sq[0], s01);
    _mm_storeh_pd(&sum_sq[1], s01);
    _mm_storel_pd(&sum_sq[2], s23);
    _mm_storeh_pd(&sum_sq[3], s23);
    alignas(16) float p[4];
    _mm_store_ps(p, vpeak);
    for (const float a : p) peak_f = a > peak_f ? a : peak_f;
    nan_seen = _mm_movemask_ps(vnan) != 0;
  }
#endif
  // Does the vector loop's work without SSE2, with the same assignment of values to partial sums.
  // Rounding depends on that assignment, so it must stay the same in both.
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const float v = values[i + j];
      const double d = static_cast<double>(v);
      sum_sq[j] += d * d;
      const float a = std::fabs(v);
      peak_f = a > peak_f ? a : peak_f;
      nan_seen |= std::isnan(v);
    }
  }
  // The leftover values all go to the first sum: of 10 values, eight are spread over the four sums
  // and the last two are added to sum_sq[0].
  for (; i < n; ++i) {
    const float v = values[i];
    sum_sq[0] += static_cast<double>(v) * static_cast<double>(v);
    const float a = std::fabs(v);
    peak_f = a > peak_f ? a : peak_f;
    nan_seen |= std::isnan(v);
  }
  double peak = static_cast<double>(peak_f);
  // The grouping of the sums is part of the result, since floating-point addition is not
  // associative. A NaN sample makes the rms NaN by itself.
  const double rms = std::sqrt(((sum_sq[0] + sum_sq[1]) + (sum_sq[2] + sum_sq[3])) / static_cast<double>(n));
  // The comparisons above pass over NaN, so it has to be put back into the peak here.
  if (nan_seen) peak = std::numeric_limits<double>::quiet_NaN();
  Value td = Value::object();
  td["rms"] = rms;
  td["peak"] = peak;
  // The small term makes the crest of pure silence 0 instead of 0 / 0.
  td["crest"] = peak / (rms + 1e-9);
  return td;
}

// Keeps all short-time peaks, even close ones, and adds whitening peaks that are not near anything
// taken so far. With 1000 Hz taken, 1020 is dropped and 1050 added, after which 1070 is dropped
// too.
Value merge_tonal_peaks(const Value& stft_peaks, const Value& whitening_peaks) {
  Value tonal = Value::array();
  std::vector<double> taken;
  for (const Value& p : stft_peaks) {
    tonal.push_back(p);
    taken.push_back(as_double(p.at("freq")));
  }
  // The order matters: the whitening list comes strongest first, so of two close newcomers the
  // stronger one stays.
  for (const Value& w : whitening_peaks) {
    const double fw = as_double(w.at("freq"));
    const bool near = std::any_of(taken.begin(), taken.end(),
                                  [&](double t) { return std::abs(fw - t) < kMergeDistanceHz; });
    if (near) continue;
    tonal.push_back(w);
    taken.push_back(fw);
  }
  std::vector<Value> items(tonal.begin(), tonal.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const Value& a, const Value& b) { return as_double(a.at("freq")) < as_double(b.at("freq")); });
  Value sorted = Value::array();
  for (auto& v : items) sorted.push_back(std::move(v));
  return sorted;
}

// Follows the order of its input. A tone kept for its presence alone, with a prominence of 8 dB or
// less, stays in the tonal list but gets no notch.
Value notch_frequencies(const Value& tonal_peaks) {
  Value out = Value::array();
  for (const Value& p : tonal_peaks)
    if (as_double(p.at("prominence")) > kNotchProminenceDb) out.push_back(as_double(p.at("freq")));
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The analysis

namespace detail {

// The refusal of samples that are not one channel, naming their shape.
static std::string one_channel_message(const SampleView& x) {
  std::vector<std::size_t> shape = x.shape;
  // The stored shape is used only if it agrees with ndim; otherwise one is rebuilt from the frame
  // and channel counts.
  if (shape.size() != x.ndim) {
    shape = {x.frames};
    if (x.ndim >= 2) shape.push_back(x.channels);
  }
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  // Written like a Python tuple, with a trailing comma for a single dimension: (5,) but (48000,
  // 2).
  text += shape.size() == 1 ? ",)" : ")";
  std::string msg = "analyze_noise needs one channel of samples; got an array of shape " + text;
  if (shape.size() == 2 && shape[1] > 1) msg += " (" + std::to_string(shape[1]) + " channels)";
  return msg;
}

}  // namespace detail

// A value without dimensions has no length at all and is a type error; any other count than one is
// a value error that names the shape.
void require_one_channel(const SampleView& x) {
  if (x.ndim == 0) throw TypeError("len() of unsized object");
  if (x.ndim != 1) throw ValueError(detail::one_channel_message(x));
}

namespace detail {

// The whitening detector is passed in, while all other steps are fixed. The order of the checks
// decides the outcome when several apply: a short signal with two channels returns null and does
// not throw.
Value analyze_noise_with(const SampleView& x, double fs, const std::optional<SampleView>& original_x,
                         const std::string& detection_mode, const WhiteningDetector& whitening) {
  // Only the time-domain levels come from the original signal when one is given; both spectra are
  // always taken from x.
  const SampleView& levels_of = original_x ? *original_x : x;
  if (x.ndim == 0) throw TypeError("len() of unsized object");
  if (x.frames < kMinSamples) return Value();  // none
  require_one_channel(x);
  // The message prints the rate, so NaN, infinities, zero and negative rates can be told apart by
  // the caller.
  if (!std::isfinite(fs) || !(fs > 0.0))
    throw ValueError("sampling rate must be a finite number above 0 Hz, got " + core::py_repr(fs));

  const std::size_t nperseg = choose_nperseg(x.frames, fs, detection_mode);
  // Three quarters of a segment: 8192 gives an overlap of 6144 and a hop of 2048.
  const std::size_t noverlap = static_cast<std::size_t>(0.75 * static_cast<double>(nperseg));

  // Done before the costly transform, so an empty original signal throws early.
  Value time_domain = time_domain_levels(levels_of.values);

  Value stft_peaks, harmonics, stft_freqs, stft_floor, stft_sub_floor, frame_peaks;
  {
    // The magnitude matrix and the tracks are dropped here, before the
    // Welch step.
    StftForRecord for_record;
    // A frame peak must stand 8 dB above its frame's median, and a bin needs votes from 30 % of
    // the frames and at least 4. Declining the level matrix allows the compact store for long
    // signals.
    StftTonals st = detect_tonals_stft_impl(x.values, fs, nperseg, noverlap, 8.0, 0.3, 4, false, {}, &for_record);
    stft_peaks = std::move(st.detected);
    harmonics = std::move(st.harmonics);
    stft_freqs = to_serializable(st.f);
    stft_floor = to_serializable(st.floor_db);
    stft_sub_floor = to_serializable(st.sub_floor_db);
    frame_peaks = std::move(for_record.frame_peaks_hz);
  }

  // The same segment length as the short-time step, so both spectra have the same bin spacing.
  const Psd psd = compute_psd(x.values, fs, nperseg);

  Whitening white;
  white.detected = Value::array();
  // A failure of the whitening step costs only its own peaks and fit; the short-time results are
  // still reported.
  try {
    white = whitening(psd.f, psd.pxx);
  } catch (const std::exception&) {
    white = Whitening{};
    // Needed again because the assignment above replaced the array, and the merge walks over it.
    white.detected = Value::array();
  }

  Value tonal = merge_tonal_peaks(stft_peaks, white.detected);
  Value notch = notch_frequencies(tonal);

  Value rec = Value::object();
  rec["time_domain"] = std::move(time_domain);
  Value psd_block = Value::object();
  psd_block["f"] = to_serializable(psd.f);
  psd_block["psd"] = to_serializable(psd.pxx);
  psd_block["meta"] = psd.meta;
  // These groups were built from the short-time peaks, although they are stored beside the Welch
  // spectrum.
  psd_block["harmonics"] = std::move(harmonics);
  rec["psd"] = std::move(psd_block);
  rec["tonal_peaks"] = to_serializable(tonal);
  Value recs = Value::object();
  recs["notch_freqs"] = std::move(notch);
  recs["filter_type"] = "IIR";
  recs["detection_mode_used"] = detection_mode;
  rec["recommendations"] = std::move(recs);
  Value diag = Value::object();
  Value params = Value::object();
  params["nperseg"] = static_cast<std::int64_t>(nperseg);
  diag["stft_params"] = std::move(params);
  diag["noise_slope"] = white.slope;
  diag["noise_intercept"] = white.intercept;
  diag["stft_freqs"] = std::move(stft_freqs);
  diag["stft_floor_db"] = std::move(stft_floor);
  diag["stft_sub_floor_db"] = std::move(stft_sub_floor);
  // One row per frame in signal order; a frame without peaks has an empty row, so the row number
  // remains the frame number.
  diag["frame_peaks_hz"] = std::move(frame_peaks);
  rec["diagnostics"] = std::move(diag);
  // The per-frame peaks, tracks and spectra of a long signal leave tens of
  // megabytes of freed heap behind.
  core::release_free_heap();
  return rec;
}

}  // namespace detail

// Supplies the whitening detector defined above, leaving its frequency limit, prominence and cap
// at their declared defaults.
Value analyze_noise(const SampleView& x, double fs, const std::optional<SampleView>& original_x,
                    const std::string& detection_mode) {
  return detail::analyze_noise_with(x, fs, original_x, detection_mode,
                                    [](std::span<const double> f, std::span<const double> psd) {
                                      return detect_tonals_robust_whitening(f, psd);
                                    });
}

Value analyze_noise_compat(const SampleView& x, double fs, const std::optional<SampleView>& original_x) {
  // choose_nperseg singles out only the sensitive mode, so here the segment length follows from
  // the sampling rate and signal length. The name itself is echoed in the recommendations.
  return analyze_noise(x, fs, original_x, "high_precision");
}

// ---------------------------------------------------------------------------
// to_serializable

Value to_serializable(const Value& obj) { return obj; }

Value to_serializable(const PeakTrack& track) {
  Value t = Value::object();
  t["freqs"] = to_serializable(track.freqs);
  t["frames"] = to_serializable(track.frames);
  t["len"] = track.len;
  t["mean_freq"] = track.mean_freq;
  t["min_freq"] = track.min_freq;
  t["max_freq"] = track.max_freq;
  t["bandwidth"] = track.bandwidth;
  return t;
}

namespace {
template <class T>
Value matrix_to_value(std::span<const T> values, std::size_t rows, std::size_t cols) {
  // Guards the indexing below, which trusts rows and cols.
  if (values.size() != rows * cols) throw ValueError("matrix shape does not match its values");
  Value out = Value::array();
  for (std::size_t r = 0; r < rows; ++r) {
    Value row = Value::array();
    // Values lie row after row: in a 2 by 3 matrix, row 1 and column 2 is index 5. Widening a
    // float to double does not change its value.
    for (std::size_t c = 0; c < cols; ++c) row.push_back(static_cast<double>(values[r * cols + c]));
    out.push_back(std::move(row));
  }
  return out;
}
}  // namespace

Value to_serializable(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return matrix_to_value(values, rows, cols);
}
Value to_serializable(std::span<const double> values, std::size_t rows, std::size_t cols) {
  return matrix_to_value(values, rows, cols);
}

}  // namespace tonewell::ai_noise_analyzer::infer
