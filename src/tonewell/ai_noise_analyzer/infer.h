#pragma once
// Noise analysis of one signal: segment choice, time-domain levels, the
// short-time voting detector with its peak tracker, the Welch spectrum, the
// whitening detector, the merge of both detectors' tonal peaks, the notch
// recommendations and the analysis record (`NoiseAnalysis`).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/dsp/rank_store.h"
#include "tonewell/utils/io.h"

namespace tonewell::ai_noise_analyzer::infer {

// Samples as 32-bit floats in row-major order with their shape: one channel
// ({n}) or frames x channels ({n, channels}), as the signal loader returns
// them. Only one-dimensional samples are analysed.
struct SampleView {
  std::span<const float> values;
  std::size_t frames = 0;    // length of the first dimension
  std::size_t channels = 1;  // values per frame
  std::size_t ndim = 1;
  std::vector<std::size_t> shape;  // as the loader gives it; empty: {frames, channels} up to ndim

  SampleView() = default;
  SampleView(std::span<const float> v) : values(v), frames(v.size()) {}
  SampleView(const std::vector<float>& v) : SampleView(std::span<const float>(v)) {}
  SampleView(const utils::io::Samples& s)
      : values(s.values), frames(s.n_samples()), channels(s.frame_size()), ndim(s.ndim()), shape(s.shape) {}
  static SampleView matrix(std::span<const float> v, std::size_t frames, std::size_t channels) {
    SampleView s;
    s.values = v;
    s.frames = frames;
    s.channels = channels;
    s.ndim = 2;
    return s;
  }
};

// The analysis works on one channel: TypeError("len() of unsized object")
// for a zero-dimensional array, ValueError naming the shape (and, for
// frames x channels, the channel count) for more than one dimension.
void require_one_channel(const SampleView& x);

// The analysis record of `x` sampled at `fs` Hz, or none (a null Value) when
// `x` holds fewer than 512 samples (frames). `original_x`, when given, is
// used for the time-domain block alone. `detection_mode` "sensitive" selects
// 4096-sample segments; any other text behaves as "high_precision" and is
// echoed in the record.
// Raises ValueError for samples of more than one dimension (naming their
// shape, and the channel count of frames x channels) and for a sampling rate that is not finite or not above 0;
// TypeError for a zero-dimensional array.
Value analyze_noise(const SampleView& x, double fs, const std::optional<SampleView>& original_x = std::nullopt,
                    const std::string& detection_mode = "high_precision");

// analyze_noise with the detection mode "high_precision".
Value analyze_noise_compat(const SampleView& x, double fs,
                           const std::optional<SampleView>& original_x = std::nullopt);

// Welch power spectral density (periodic Hann, half overlap, segment means
// removed, one-sided density). `nperseg` none means max(1024, min(n, 16384));
// a segment longer than the signal is shortened to it.
struct Psd {
  std::vector<double> f;    // Hz
  std::vector<double> pxx;  // squared signal unit per Hz
  Value meta;               // {resolution}: f[1] - f[0], 0.0 for a single bin
};
Psd compute_psd(std::span<const float> x, double fs, std::optional<std::size_t> nperseg = std::nullopt);
Psd compute_psd(std::span<const double> x, double fs, std::optional<std::size_t> nperseg = std::nullopt);

// One track of the short-time detector's tracker.
struct PeakTrack {
  std::vector<double> freqs;         // Hz, frame order
  std::vector<std::int64_t> frames;  // frame positions, strictly ascending
  std::int64_t len = 0;
  double mean_freq = 0.0;
  double min_freq = 0.0;
  double max_freq = 0.0;
  double bandwidth = 0.0;  // max_freq - min_freq
};

// Greedy nearest-peak tracking: tracks never end; in each frame every track,
// in opening order, takes its nearest peak (the first of equal distances)
// when that is at most `max_jump_hz` away and still free; no second choice;
// free peaks open tracks. A NaN in a frame is every track's nearest peak.
// Returns the tracks of at least 2 points in opening order.
std::vector<PeakTrack> simple_track(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                    double max_jump_hz = 5.0);

// The nine results of the short-time voting detector.
struct StftTonals {
  Value detected;   // list of TonalPeak maps (source "stft_voting"), ascending freq
  Value harmonics;  // list of HarmonicGroup maps, ascending base
  std::vector<double> f;  // Hz, n_bins values
  std::vector<double> t;  // s, n_frames values
  std::size_t n_bins = 0;
  std::size_t n_frames = 0;
  std::vector<float> mag_db;  // 20 log10(|Z| + 1e-20), mag_db[k * n_frames + m]
  std::vector<double> floor_db;      // per-bin floor, smoothed, dB
  std::vector<double> sub_floor_db;  // per-bin 200 Hz block median of floor_db, dB
  std::vector<std::vector<double>> frame_peaks_hz;  // per frame, its peak frequencies
  std::vector<PeakTrack> tracks;
};

// Blackman-Harris STFT of `x` (at least `nperseg` samples), per-frame peaks
// at least `per_frame_snr_db` above the frame's median with 3 dB prominence,
// tracks, and the vote over frames. Raises ValueError for nperseg 0, for
// noverlap >= nperseg and for a signal shorter than nperseg.
StftTonals detect_tonals_stft(std::span<const float> x, double fs, std::size_t nperseg = 8192,
                              std::size_t noverlap = 6144, double per_frame_snr_db = 8.0,
                              double min_presence_fraction = 0.3, std::int64_t min_frames_presence = 4);

// Results of the whitening detector.
struct Whitening {
  Value detected;           // list of TonalPeak maps (source "robust_whitening"), descending prominence
  double slope = 0.0;       // dB per decade
  double intercept = -100.0;  // dB at 1 Hz
};

// Fits the noise as a line in dB over log10 f, refits it on the bins a MAD
// rule classes as noise, and picks the most prominent peaks of the flattened
// spectrum above `min_freq_hz` (exclusive). Fewer than 10 bins, or fewer
// than 10 usable ones, give (empty list, 0.0, -100.0). Bins of unequal
// count raise ValueError.
Whitening detect_tonals_robust_whitening(std::span<const double> f, std::span<const double> psd_vals,
                                         double min_freq_hz = 20.0, double prominence = 3.0,
                                         std::int64_t max_peaks = 50);

// ---- to_serializable: typed values to plain record values ----------------
// Arithmetic values become numbers (integers stay integers, reals become
// doubles), texts stay texts, none stays none, ranges and tuples become
// lists (nested shapes kept), maps and records become maps with the same keys
// in the same order, tracks become PeakTrack maps.
Value to_serializable(const Value& obj);
Value to_serializable(const PeakTrack& track);
// A row-major matrix of `rows` x `cols` values as a list of rows.
Value to_serializable(std::span<const float> values, std::size_t rows, std::size_t cols);
Value to_serializable(std::span<const double> values, std::size_t rows, std::size_t cols);

template <class T>
Value to_serializable(const T& obj);

namespace detail {

// analyze_noise with the whitening detector given by the caller (the
// analysis passes detect_tonals_robust_whitening with its defaults).
using WhiteningDetector = std::function<Whitening(std::span<const double> f, std::span<const double> psd)>;
Value analyze_noise_with(const SampleView& x, double fs, const std::optional<SampleView>& original_x,
                         const std::string& detection_mode, const WhiteningDetector& whitening);

template <class T>
struct is_tuple_like : std::false_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

// Associative containers (std::map, std::unordered_map, ...).
template <class T, class = void>
struct is_map_like : std::false_type {};
template <class T>
struct is_map_like<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};

// Segment length for `n` samples at `fs` Hz in `detection_mode`.
std::size_t choose_nperseg(std::size_t n, double fs, const std::string& detection_mode);

// Levels of every value: {rms, peak, crest}.
Value time_domain_levels(std::span<const float> values);

// The merge of the two detectors' peaks: whitening peaks at least 30.0 Hz
// from every short-time peak and every whitening peak admitted before them,
// then a stable sort by freq.
Value merge_tonal_peaks(const Value& stft_peaks, const Value& whitening_peaks);

// freq of every entry whose prominence is above 8.0 dB, in list order.
Value notch_frequencies(const Value& tonal_peaks);

// Harmonic groups among the ascending frequencies `freqs`.
Value harmonic_groups(const std::vector<double>& freqs);

// How the detector holds the magnitudes when `mag_db` is not returned: the
// whole float32 matrix, or, from `compact_from_cells` cells on, a
// dsp::RankStore (16-bit keys, exact values near each bin's middle; about
// half the memory). Every result is the same either way.
// `recomputed_cells`, when given, is increased by the cells the store had
// to compute again.
struct StftHolding {
  std::size_t compact_from_cells = std::size_t{1} << 22;
  dsp::RankStoreOptions store;
  std::size_t* recomputed_cells = nullptr;
};

// The analysis' own form of two results: the per-frame peaks straight as a
// record value, and the tracks only as far as the bandwidths need them.
struct StftForRecord {
  Value frame_peaks_hz;  // what to_serializable(frame_peaks_hz) gives
};

// The detector with the choice of returning `mag_db` (the analysis drops it
// and never builds it) and, with `for_record`, of handing frame_peaks_hz
// over as a record value there and returning neither `frame_peaks_hz` nor
// `tracks`; every other result is the same.
StftTonals detect_tonals_stft_impl(std::span<const float> x, double fs, std::size_t nperseg,
                                   std::size_t noverlap, double per_frame_snr_db,
                                   double min_presence_fraction, std::int64_t min_frames_presence,
                                   bool keep_mag_db, const StftHolding& holding = {},
                                   StftForRecord* for_record = nullptr);

}  // namespace detail

template <class T>
Value to_serializable(const T& obj) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Value(obj);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>)
      return Value(static_cast<std::int64_t>(obj));
    else
      return Value(static_cast<std::uint64_t>(obj));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value(static_cast<double>(obj));
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return Value();  // none
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value(std::string(std::string_view(obj)));
  } else if constexpr (std::is_convertible_v<const U&, std::string>) {
    return Value(std::string(obj));
  } else if constexpr (detail::is_map_like<U>::value) {
    // A new map with the same keys in the same order, values converted.
    static_assert(std::is_convertible_v<const typename U::key_type&, std::string_view>,
                  "record maps have text keys");
    Value out = Value::object();
    for (const auto& [k, v] : obj) out[std::string(std::string_view(k))] = to_serializable(v);
    return out;
  } else if constexpr (detail::is_tuple_like<U>::value) {
    Value out = Value::array();
    std::apply([&](const auto&... e) { (out.push_back(to_serializable(e)), ...); }, obj);
    return out;
  } else {
    Value out = Value::array();
    for (const auto& e : obj) out.push_back(to_serializable(e));
    return out;
  }
}

}  // namespace tonewell::ai_noise_analyzer::infer
