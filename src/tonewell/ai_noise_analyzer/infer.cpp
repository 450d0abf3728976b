#include "tonewell/ai_noise_analyzer/infer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "tonewell/ai_noise_analyzer/peak_linking.h"
#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/dsp/peaks.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::ai_noise_analyzer::infer {
namespace {

constexpr std::size_t kMinSamples = 512;
constexpr double kMergeDistanceHz = 30.0;
constexpr double kNotchProminenceDb = 8.0;

// Short-time detector constants.
constexpr double kFreqBandWidthHz = 200.0;
constexpr double kFramePeakProminenceDb = 3.0;
constexpr float kMagOffset = 1e-20f;
constexpr double kKeepProminenceDb = 12.0;

// Whitening detector constants.
constexpr std::size_t kMinWhiteningBins = 10;

// Frames per block of the short-time transform.
constexpr std::size_t kFramesPerBlock = 256;
// Frames transposed at a time for the per-frame peak search.
constexpr std::size_t kColumnsPerPass = 16;

// int() of a real: truncation toward zero; NaN and infinities cannot convert.
std::int64_t truncate_to_int(double v) {
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ValueError("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::trunc(v));
}

// 20 log10(m + 1e-20) in single precision.
inline float to_db(float m) { return 20.0f * std::log10(m + kMagOffset); }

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

Psd compute_psd(std::span<const double> x, double fs, std::optional<std::size_t> nperseg) {
  const std::size_t n = x.size();
  const std::size_t seg = nperseg ? *nperseg : std::max<std::size_t>(1024, std::min<std::size_t>(n, 16384));
  dsp::WelchResult w = dsp::welch(x, fs, "hann", seg, std::nullopt);
  Psd out;
  out.f = std::move(w.f);
  out.pxx = std::move(w.pxx);
  out.meta = Value::object();
  out.meta["resolution"] = out.f.size() > 1 ? out.f[1] - out.f[0] : 0.0;
  return out;
}

Psd compute_psd(std::span<const float> x, double fs, std::optional<std::size_t> nperseg) {
  const std::vector<double> xd(x.begin(), x.end());
  return compute_psd(std::span<const double>(xd), fs, nperseg);
}

// ---------------------------------------------------------------------------
// Tracker

std::vector<PeakTrack> simple_track(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                    double max_jump_hz) {
  std::vector<peak_linking::RawTrack> raw =
      peak_linking::link_peaks(peaks_per_frame_hz, max_jump_hz, peak_linking::NanRule::kNanIsNearest);
  std::vector<PeakTrack> out;
  for (auto& r : raw) {
    if (r.freqs.size() < 2) continue;
    PeakTrack t;
    t.len = static_cast<std::int64_t>(r.freqs.size());
    t.mean_freq = dsp::mean(r.freqs);
    // np.min / np.max: a NaN is the result.
    double lo = r.freqs[0], hi = r.freqs[0];
    for (double v : r.freqs) {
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
    t.freqs = std::move(r.freqs);
    t.frames = std::move(r.frames);
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Short-time voting detector

namespace detail {

Magnitudes stft_magnitudes(std::span<const float> x, double fs, std::size_t nperseg, std::size_t noverlap) {
  const std::size_t n = x.size();
  const std::size_t hop = nperseg - noverlap;
  const std::size_t half = nperseg / 2;
  // The signal is extended by `half` zeros at each end, then padded with
  // zeros to a whole number of hops.
  std::size_t ext = n + 2 * half;
  ext += (hop - (ext - nperseg) % hop) % hop;
  Magnitudes out;
  out.n_bins = nperseg / 2 + 1;
  out.n_frames = (ext - nperseg) / hop + 1;
  out.mag.assign(out.n_bins * out.n_frames, 0.0f);
  out.t.resize(out.n_frames);
  const double half_t = static_cast<double>(nperseg) / 2.0;
  for (std::size_t m = 0; m < out.n_frames; ++m)
    out.t[m] = (half_t + static_cast<double>(m * hop)) / fs - half_t / fs;

  // Frame m starts at sample m*hop - half. A block of frames [m0, m1) is
  // computed from the samples starting `lead` hops before m0, so that the
  // block's frames never see the zeros the transform adds to its own input,
  // except at the true ends of the signal.
  const std::size_t lead = (half + hop - 1) / hop;
  std::vector<double> y;
  for (std::size_t m0 = 0; m0 < out.n_frames; m0 += kFramesPerBlock) {
    const std::size_t m1 = std::min(out.n_frames, m0 + kFramesPerBlock);
    std::size_t first = m0 >= lead ? m0 - lead : 0;
    std::size_t s = first * hop;
    std::size_t e = std::min(n, (m1 - 1) * hop + (nperseg - half));
    while (e - s < nperseg) {
      if (first > 0) {
        --first;
        s -= hop;
      } else {
        e = std::min(n, s + nperseg);
      }
    }
    y.assign(x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(e));
    dsp::StftMagnitude r = dsp::stft_magnitude(y, fs, "blackmanharris", nperseg, noverlap);
    if (r.n_freqs != out.n_bins || m1 - first > r.n_frames)
      throw RuntimeError("short-time transform returned an unexpected frame layout");
    if (out.f.empty()) out.f = r.f;
    for (std::size_t k = 0; k < out.n_bins; ++k) {
      const float* src = r.mag.data() + k * r.n_frames + (m0 - first);
      std::copy(src, src + (m1 - m0), out.mag.data() + k * out.n_frames + m0);
    }
  }
  return out;
}

Value harmonic_groups(const std::vector<double>& freqs) {
  Value groups = Value::array();
  for (double f0 : freqs) {
    if (!(f0 > 0.0)) continue;
    Value members = Value::array();
    members.push_back(f0);
    for (int k = 2; k <= 11; ++k) {
      const double target = k * f0;
      const double tol = std::max(1.0, 0.01 * f0 * k);
      bool found = false;
      double lowest = 0.0;
      for (double p : freqs) {
        if (std::abs(p - target) < tol && (!found || p < lowest)) {
          lowest = p;
          found = true;
        }
      }
      if (found) members.push_back(lowest);
    }
    if (members.size() >= 2) {
      Value g = Value::object();
      g["base_freq"] = f0;
      g["members"] = std::move(members);
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

}  // namespace detail

StftTonals detect_tonals_stft(std::span<const float> x, double fs, std::size_t nperseg, std::size_t noverlap,
                              double per_frame_snr_db, double min_presence_fraction,
                              std::int64_t min_frames_presence) {
  if (nperseg < 1) throw ValueError("nperseg must be a positive integer");
  if (noverlap >= nperseg) throw ValueError("noverlap must be less than nperseg.");
  if (x.size() < nperseg) throw ValueError("window is longer than input signal");

  detail::Magnitudes mags = detail::stft_magnitudes(x, fs, nperseg, noverlap);
  StftTonals out;
  out.n_bins = mags.n_bins;
  out.n_frames = mags.n_frames;
  out.f = std::move(mags.f);
  out.t = std::move(mags.t);
  const std::size_t n_bins = out.n_bins;
  const std::size_t n_frames = out.n_frames;

  // Per-bin floor: median of the linear magnitudes over the frames, in dB.
  std::vector<double> floor_db(n_bins);
  for (std::size_t k = 0; k < n_bins; ++k) {
    const float med = dsp::median(std::span<const float>(mags.mag.data() + k * n_frames, n_frames));
    floor_db[k] = static_cast<double>(to_db(med));
  }
  // Then the magnitudes become levels, in place.
  out.mag_db = std::move(mags.mag);
  for (float& v : out.mag_db) v = to_db(v);

  // 5-point moving average with zero-padded ends.
  if (n_bins >= 5) {
    const std::vector<double> kernel(5, 1.0 / 5.0);
    out.floor_db = dsp::convolve(floor_db, kernel, "same");
  } else {
    out.floor_db = floor_db;
  }

  const double df = n_bins > 1 ? out.f[1] - out.f[0] : 1.0;
  const double band_raw = std::nearbyint(kFreqBandWidthHz / std::max(df, 1e-9));
  const std::size_t band_bins = band_raw < 1.0 ? 1 : static_cast<std::size_t>(band_raw);
  out.sub_floor_db.assign(n_bins, 0.0);
  for (std::size_t i = 0; i < n_bins; i += band_bins) {
    const std::size_t end = std::min(i + band_bins, n_bins);
    const double med = dsp::median(std::span<const double>(out.floor_db.data() + i, end - i));
    std::fill(out.sub_floor_db.begin() + static_cast<std::ptrdiff_t>(i),
              out.sub_floor_db.begin() + static_cast<std::ptrdiff_t>(end), med);
  }

  // Per-frame peaks, a few frames transposed at a time.
  std::vector<std::vector<std::uint32_t>> frame_bins(n_frames);
  out.frame_peaks_hz.assign(n_frames, {});
  std::vector<float> cols(kColumnsPerPass * n_bins);
  std::vector<double> col(n_bins);
  for (std::size_t m0 = 0; m0 < n_frames; m0 += kColumnsPerPass) {
    const std::size_t width = std::min(kColumnsPerPass, n_frames - m0);
    for (std::size_t k = 0; k < n_bins; ++k) {
      const float* row = out.mag_db.data() + k * n_frames + m0;
      for (std::size_t j = 0; j < width; ++j) cols[j * n_bins + k] = row[j];
    }
    for (std::size_t j = 0; j < width; ++j) {
      const std::span<const float> c(cols.data() + j * n_bins, n_bins);
      const double height = static_cast<double>(dsp::median(c)) + per_frame_snr_db;
      std::copy(c.begin(), c.end(), col.begin());
      const dsp::Peaks pk = dsp::find_peaks(col, height, kFramePeakProminenceDb);
      auto& bins = frame_bins[m0 + j];
      auto& hz = out.frame_peaks_hz[m0 + j];
      bins.reserve(pk.indices.size());
      hz.reserve(pk.indices.size());
      for (std::size_t idx : pk.indices) {
        bins.push_back(static_cast<std::uint32_t>(idx));
        hz.push_back(out.f[idx]);
      }
    }
  }

  // Tracking.
  const double max_jump_hz = std::min(std::max(5.0, 8.0 * df), 20.0);
  out.tracks = simple_track(out.frame_peaks_hz, max_jump_hz);

  // Vote.
  std::vector<std::int64_t> counts(n_bins, 0);
  for (const auto& bins : frame_bins)
    for (std::uint32_t b : bins) ++counts[b];
  const std::int64_t presence_thresh =
      std::max(truncate_to_int(min_presence_fraction * static_cast<double>(n_frames)), min_frames_presence);
  std::vector<std::size_t> candidates;
  std::vector<std::int64_t> slot(n_bins, -1);
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (counts[b] >= presence_thresh) {
      slot[b] = static_cast<std::int64_t>(candidates.size());
      candidates.push_back(b);
    }
  }
  std::vector<std::vector<float>> levels(candidates.size());
  for (std::size_t m = 0; m < n_frames; ++m)
    for (std::uint32_t b : frame_bins[m])
      if (slot[b] >= 0) levels[static_cast<std::size_t>(slot[b])].push_back(out.mag_db[b * n_frames + m]);

  const std::int64_t keep_frames =
      std::max<std::int64_t>(3, truncate_to_int(0.15 * static_cast<double>(n_frames)));
  const double match_hz = std::max(2.0 * df, 5.0);
  out.detected = Value::array();
  std::vector<double> kept_freqs;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::size_t b = candidates[c];
    const double amp_db = static_cast<double>(dsp::mean_f32(levels[c]));
    const double freq = out.f[b];
    const std::size_t lo = b >= 2 ? b - 2 : 0;
    const std::size_t hi = std::min(n_bins, b + 3);
    const float local_floor =
        dsp::median(std::span<const float>(out.mag_db.data() + lo * n_frames, (hi - lo) * n_frames));
    const double diff = amp_db - static_cast<double>(local_floor);
    const double prominence = diff >= 0.0 ? diff : 0.0;
    double bandwidth = 0.0;
    for (const PeakTrack& t : out.tracks)
      if (std::abs(t.mean_freq - freq) < match_hz) bandwidth = std::max(bandwidth, t.bandwidth);
    const auto presence = static_cast<std::int64_t>(levels[c].size());
    if (prominence >= kKeepProminenceDb || presence >= keep_frames) {
      out.detected.push_back(stft_entry(freq, amp_db, prominence, presence, bandwidth));
      kept_freqs.push_back(freq);
    }
  }

  std::sort(kept_freqs.begin(), kept_freqs.end());
  out.harmonics = detail::harmonic_groups(kept_freqs);
  return out;
}

// ---------------------------------------------------------------------------
// Whitening detector

Whitening detect_tonals_robust_whitening(std::span<const double> f, std::span<const double> psd_vals,
                                         double min_freq_hz, double prominence, std::int64_t max_peaks) {
  Whitening empty;
  empty.detected = Value::array();
  if (f.size() < kMinWhiteningBins) return empty;
  if (f.size() != psd_vals.size())
    throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(f.size()) +
                     ",) (" + std::to_string(psd_vals.size()) + ",)");

  std::vector<double> f_valid, p_valid;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double db = 10.0 * std::log10(psd_vals[i] + 1e-12);
    if (f[i] > min_freq_hz && std::isfinite(db)) {
      f_valid.push_back(f[i]);
      p_valid.push_back(db);
    }
  }
  const std::size_t n_valid = f_valid.size();
  if (n_valid < kMinWhiteningBins) return empty;
  std::vector<double> log_f(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) log_f[i] = std::log10(f_valid[i]);

  const dsp::LineFit first = dsp::polyfit1(log_f, p_valid);
  std::vector<double> residuals(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) residuals[i] = p_valid[i] - (first.slope * log_f[i] + first.intercept);
  const double med = dsp::median(residuals);
  std::vector<double> dev(n_valid);
  for (std::size_t i = 0; i < n_valid; ++i) dev[i] = std::abs(residuals[i] - med);
  const double mad_val = dsp::median(dev);

  std::vector<double> noise_log_f, noise_p;
  std::vector<char> is_noise(n_valid, 0);
  for (std::size_t i = 0; i < n_valid; ++i) {
    if (dev[i] < 3.0 * mad_val) {
      is_noise[i] = 1;
      noise_log_f.push_back(log_f[i]);
      noise_p.push_back(p_valid[i]);
    }
  }
  if (static_cast<double>(noise_log_f.size()) < 0.1 * static_cast<double>(n_valid)) {
    noise_log_f = log_f;
    noise_p = p_valid;
    std::fill(is_noise.begin(), is_noise.end(), 1);
  }

  const dsp::LineFit second = dsp::polyfit1(noise_log_f, noise_p);
  std::vector<double> flattened(n_valid);
  std::vector<double> noise_flat;
  for (std::size_t i = 0; i < n_valid; ++i) {
    flattened[i] = p_valid[i] - (second.slope * log_f[i] + second.intercept);
    if (is_noise[i]) noise_flat.push_back(flattened[i]);
  }
  const double threshold = std::max(prominence, 3.0 * dsp::std_population(noise_flat));

  const dsp::Peaks pk = dsp::find_peaks(flattened, std::nullopt, threshold);
  if (pk.prominences.size() != pk.indices.size())
    throw RuntimeError("peak search returned no prominences");
  std::vector<std::size_t> order(pk.indices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pk.prominences.at(a) > pk.prominences.at(b); });
  // Python slice semantics for the cap.
  std::size_t cap = order.size();
  if (max_peaks >= 0) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(max_peaks));
  } else {
    const auto drop = static_cast<std::size_t>(-max_peaks);
    cap = drop >= cap ? 0 : cap - drop;
  }

  Whitening out;
  out.detected = Value::array();
  for (std::size_t r = 0; r < cap; ++r) {
    const std::size_t i = order.at(r);
    const std::size_t idx = pk.indices.at(i);
    Value e = Value::object();
    e["freq"] = f_valid.at(idx);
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
  std::size_t base = fs > 50000.0 ? 16384 : 8192;
  if (detection_mode == "sensitive") base = 4096;
  std::size_t pow2 = 1;
  while (pow2 <= n / 2) pow2 *= 2;  // largest power of two not above n
  return std::min(base, pow2);
}

Value time_domain_levels(std::span<const float> values) {
  if (values.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  double sum_sq = 0.0;
  double peak = 0.0;
  bool nan_seen = false;
  for (float v : values) {
    const double d = static_cast<double>(v);
    sum_sq += d * d;
    if (std::isnan(d)) nan_seen = true;
    else peak = std::max(peak, std::abs(d));
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(values.size()));
  if (nan_seen) peak = std::numeric_limits<double>::quiet_NaN();
  Value td = Value::object();
  td["rms"] = rms;
  td["peak"] = peak;
  td["crest"] = peak / (rms + 1e-9);
  return td;
}

Value merge_tonal_peaks(const Value& stft_peaks, const Value& whitening_peaks) {
  Value tonal = Value::array();
  std::vector<double> taken;
  for (const Value& p : stft_peaks) {
    tonal.push_back(p);
    taken.push_back(as_double(p.at("freq")));
  }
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

Value analyze_noise_with(const SampleView& x, double fs, const std::optional<SampleView>& original_x,
                         const std::string& detection_mode, const WhiteningDetector& whitening) {
  const SampleView& levels_of = original_x ? *original_x : x;
  if (x.ndim == 0) throw TypeError("len() of unsized object");
  if (x.frames < kMinSamples) return Value();  // none
  if (x.ndim == 2)
    throw ValueError("analyze_noise needs one channel of samples; got a two-dimensional array with " +
                     std::to_string(x.channels) + (x.channels == 1 ? " channel" : " channels"));
  if (x.ndim > 2)
    throw ValueError("analyze_noise needs one channel of samples; got a " + std::to_string(x.ndim) +
                     "-dimensional array with " + std::to_string(x.channels) + " values per frame");
  if (!std::isfinite(fs) || !(fs > 0.0))
    throw ValueError("sampling rate must be a finite number above 0 Hz, got " + core::py_repr(fs));

  const std::size_t nperseg = choose_nperseg(x.frames, fs, detection_mode);
  const std::size_t noverlap = static_cast<std::size_t>(0.75 * static_cast<double>(nperseg));

  Value time_domain = time_domain_levels(levels_of.values);

  Value stft_peaks, harmonics, stft_freqs, stft_floor, stft_sub_floor, frame_peaks;
  {
    // The magnitude matrix and the tracks are dropped here, before the
    // Welch step needs its own copy of the signal.
    StftTonals st = detect_tonals_stft(x.values, fs, nperseg, noverlap);
    stft_peaks = std::move(st.detected);
    harmonics = std::move(st.harmonics);
    stft_freqs = to_serializable(st.f);
    stft_floor = to_serializable(st.floor_db);
    stft_sub_floor = to_serializable(st.sub_floor_db);
    frame_peaks = to_serializable(st.frame_peaks_hz);
  }

  Psd psd = compute_psd(x.values, fs, nperseg);

  Whitening white;
  white.detected = Value::array();
  try {
    white = whitening(psd.f, psd.pxx);
  } catch (const std::exception&) {
    white = Whitening{};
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
  diag["frame_peaks_hz"] = std::move(frame_peaks);
  rec["diagnostics"] = std::move(diag);
  return rec;
}

}  // namespace detail

Value analyze_noise(const SampleView& x, double fs, const std::optional<SampleView>& original_x,
                    const std::string& detection_mode) {
  return detail::analyze_noise_with(x, fs, original_x, detection_mode,
                                    [](std::span<const double> f, std::span<const double> psd) {
                                      return detect_tonals_robust_whitening(f, psd);
                                    });
}

Value analyze_noise_compat(const SampleView& x, double fs, const std::optional<SampleView>& original_x) {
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
  if (values.size() != rows * cols) throw ValueError("matrix shape does not match its values");
  Value out = Value::array();
  for (std::size_t r = 0; r < rows; ++r) {
    Value row = Value::array();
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
