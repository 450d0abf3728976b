#include "tonewell/filter_designer/metrics_engine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <limits>
#include <string>
#include <string_view>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"
#include "tonewell/filter_designer/records.h"

namespace tonewell::filter_designer::metrics_engine {

namespace {

using core::find;
using core::get_or;
using core::get_set_or;
using core::is_present_not_none;
using core::is_set;
using core::is_truthy;
using core::empty_map;
using core::empty_list;
using core::describe;
using core::require_map;
using core::to_double_named;
using core::none_value;
using detail::Spectrum;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPowerFloor = 1e-30;

// The design's stage list (a design that is not a map is refused).
const Value& stages_of(const Value& design) { return records::pipeline(design); }

void apply_floor(std::vector<double>& p) {
  for (double& v : p)
    if (v < kPowerFloor) v = kPowerFloor;
}

// NumPy's max / min: NaN anywhere gives NaN.
double nan_max(std::span<const double> v) {
  double m = -kInf;
  for (double x : v) {
    if (std::isnan(x)) return kNaN;
    if (x > m) m = x;
  }
  return m;
}
double nan_min(std::span<const double> v) {
  double m = kInf;
  for (double x : v) {
    if (std::isnan(x)) return kNaN;
    if (x < m) m = x;
  }
  return m;
}

// The max-hold of |STFT|^2 with SciPy's framing: Hann window (periodic),
// hop nperseg - nperseg // 2, nperseg // 2 zeros at each end, zero padding at
// the end to a whole number of hops, each frame divided by the window sum.
// Frames are transformed one at a time; no matrix is held.
Spectrum max_hold_stft(std::span<const double> x, double fs, std::size_t n) {
  // The frequency grid divides by the rate: a rate of 0 has no spectrum.
  if (fs == 0.0) throw ZeroDivisionError("float division by zero");
  const std::size_t half = n / 2;
  const std::size_t step = n - half;
  const std::size_t ext_len = x.size() + 2 * half;
  const std::size_t rem = (ext_len - n) % step;
  const std::size_t pad = ((step - rem) % step) % n;
  const std::size_t total = ext_len + pad;
  const std::size_t frames = (total - n) / step + 1;

  const std::vector<double> win = dsp::get_window("hann", n, true);
  double win_sum = 0.0;
  for (double w : win) win_sum += w;
  const double scale = 1.0 / win_sum;

  const std::size_t bins = n / 2 + 1;
  Spectrum out;
  out.f = dsp::rfftfreq(n, 1.0 / fs);
  out.p.assign(bins, -kInf);
  std::vector<bool> nan_bin(bins, false);

  dsp::RealFft fft(n);
  std::vector<double> frame(n);
  std::vector<std::complex<double>> spec(bins);
  for (std::size_t j = 0; j < frames; ++j) {
    // Frame j covers positions [j*step, j*step + n) of the extended signal,
    // whose sample i is x[i - half] (zero outside x).
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(j * step) - static_cast<std::ptrdiff_t>(half);
    for (std::size_t k = 0; k < n; ++k) {
      const std::ptrdiff_t i = start + static_cast<std::ptrdiff_t>(k);
      const double s = (i >= 0 && i < static_cast<std::ptrdiff_t>(x.size())) ? x[static_cast<std::size_t>(i)] : 0.0;
      frame[k] = s * win[k];
    }
    fft.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const double re = spec[k].real() * scale;
      const double im = spec[k].imag() * scale;
      const double v = re * re + im * im;
      if (std::isnan(v)) {
        nan_bin[k] = true;
      } else if (v > out.p[k]) {
        out.p[k] = v;
      }
    }
  }
  for (std::size_t k = 0; k < bins; ++k)
    if (nan_bin[k]) out.p[k] = kNaN;
  apply_floor(out.p);
  return out;
}

// Sum of a[i] * b[i] in eight interleaved partial sums.
double dot(const double* a, const double* b, std::size_t n) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t n8 = n - n % 8;
  for (std::size_t i = 0; i < n8; i += 8)
    for (std::size_t k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  for (std::size_t i = n8; i < n; ++i) s[0] += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The same max-hold at the chosen bins only: each bin is a direct sum of the
// windowed frame against its twiddles, so a measurement that reads a few
// bins does not transform every frame. `out` receives the value of each bin.
void max_hold_bins(std::span<const double> x, std::size_t n, std::span<const std::size_t> bins,
                   std::span<double> out) {
  const std::size_t half = n / 2;
  const std::size_t step = n - half;
  const std::size_t ext_len = x.size() + 2 * half;
  const std::size_t rem = (ext_len - n) % step;
  const std::size_t pad = ((step - rem) % step) % n;
  const std::size_t frames = (ext_len + pad - n) / step + 1;

  const std::vector<double> win = dsp::get_window("hann", n, true);
  double win_sum = 0.0;
  for (double w : win) win_sum += w;
  const double scale = 1.0 / win_sum;

  // Windowed twiddles of every bin: cos and -sin of 2 pi k m / n.
  const std::size_t nb = bins.size();
  std::vector<double> wc(nb * n), ws(nb * n);
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t k = bins[b];
    for (std::size_t m = 0; m < n; ++m) {
      const double angle = kTwoPi * static_cast<double>((k * m) % n) / static_cast<double>(n);
      wc[b * n + m] = win[m] * std::cos(angle);
      ws[b * n + m] = -win[m] * std::sin(angle);
    }
  }

  std::vector<double> best(nb, -kInf);
  std::vector<bool> nan_bin(nb, false);
  std::vector<double> frame(n);
  for (std::size_t j = 0; j < frames; ++j) {
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(j * step) - static_cast<std::ptrdiff_t>(half);
    const double* seg;
    if (start >= 0 && static_cast<std::size_t>(start) + n <= x.size()) {
      seg = x.data() + start;
    } else {
      for (std::size_t m = 0; m < n; ++m) {
        const std::ptrdiff_t i = start + static_cast<std::ptrdiff_t>(m);
        frame[m] = (i >= 0 && i < static_cast<std::ptrdiff_t>(x.size())) ? x[static_cast<std::size_t>(i)] : 0.0;
      }
      seg = frame.data();
    }
    auto keep = [&](std::size_t b, double re, double im) {
      re *= scale;
      im *= scale;
      const double v = re * re + im * im;
      if (std::isnan(v)) {
        nan_bin[b] = true;
      } else if (v > best[b]) {
        best[b] = v;
      }
    };
    for (std::size_t b = 0; b < nb; ++b) keep(b, dot(seg, wc.data() + b * n, n), dot(seg, ws.data() + b * n, n));
  }
  for (std::size_t b = 0; b < nb; ++b) {
    double v = nan_bin[b] ? kNaN : best[b];
    if (v < kPowerFloor) v = kPowerFloor;
    out[b] = v;
  }
}

// The spectra of one signal, each computed at most once per measurement.
class SignalSpectra {
 public:
  SignalSpectra(std::span<const double> x, std::optional<double> fs) : x_(x), fs_(fs) {}
  std::span<const double> samples() const { return x_; }
  std::optional<double> fs() const { return fs_; }
  // Welch with the default segment of 4096.
  const Spectrum& welch() {
    if (!welch_) welch_ = detail::compute_psd(x_, fs_);
    return *welch_;
  }
  // The max-hold spectrum with the default segment of 1024, holding valid
  // values at least at `bins` (the one-segment Welch density of a shorter
  // signal is computed whole). Other bins of a partial spectrum hold 0.0.
  const Spectrum& max_hold(std::span<const std::size_t> bins) {
    constexpr std::size_t n = 1024;
    if (x_.size() < n) {
      if (!max_hold_) max_hold_ = detail::compute_transient_spectrum(x_, fs_, n);
      return *max_hold_;
    }
    if (!max_hold_) {
      if (fs_ && *fs_ == 0.0) throw ZeroDivisionError("float division by zero");
      max_hold_ = Spectrum{dsp::rfftfreq(n, 1.0 / fs_.value_or(kNaN)), std::vector<double>(n / 2 + 1, 0.0)};
      have_.assign(n / 2 + 1, false);
    }
    std::vector<std::size_t> missing;
    for (std::size_t b : bins)
      if (b < have_.size() && !have_[b] && std::find(missing.begin(), missing.end(), b) == missing.end())
        missing.push_back(b);
    if (!missing.empty()) {
      std::vector<double> values(missing.size());
      max_hold_bins(x_, n, missing, values);
      for (std::size_t i = 0; i < missing.size(); ++i) {
        max_hold_->p[missing[i]] = values[i];
        have_[missing[i]] = true;
      }
    }
    return *max_hold_;
  }
  // The frequencies of the default max-hold spectrum.
  std::vector<double> max_hold_freqs() {
    if (x_.size() < 1024) return max_hold({}).f;
    if (fs_ && *fs_ == 0.0) throw ZeroDivisionError("float division by zero");
    return dsp::rfftfreq(1024, 1.0 / fs_.value_or(kNaN));
  }

 private:
  std::span<const double> x_;
  std::optional<double> fs_;
  std::optional<Spectrum> welch_;
  std::optional<Spectrum> max_hold_;
  std::vector<bool> have_;
};

// The bins that interpolation at f0 over the ascending grid f reads: the end
// bin beyond either end, the bin itself on a grid point, else its bracket.
std::vector<std::size_t> interp_bins(const std::vector<double>& f, double f0) {
  if (f.empty()) return {};
  const std::size_t n = f.size();
  if (std::isnan(f0)) return {};
  if (f0 < f[0]) return {0};
  if (f0 > f[n - 1] || n == 1) return {n - 1};
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(f.begin(), f.end(), f0) - f.begin()) - 1;
  if (j >= n - 1) return {n - 1};
  if (f[j] == f0) return {j};
  return {j, j + 1};
}

detail::Suppression tonal_suppression(SignalSpectra& before, SignalSpectra& after, std::optional<double> f0) {
  if (!f0 || !(*f0 > 0)) return {kNaN, kNaN, kNaN};
  const Spectrum& wb = before.welch();
  const Spectrum& wa = after.welch();
  if (wb.f.size() < 2 || wa.f.size() < 2) return {kNaN, kNaN, kNaN};
  const double p_before = dsp::interp(*f0, wb.f, wb.p);
  const double p_after = dsp::interp(*f0, wa.f, wa.p);
  const double supp_welch =
      (p_before > 0 && p_after > 0) ? 10.0 * std::log10(p_before / p_after) : -kInf;

  const std::vector<std::size_t> bins_b = interp_bins(before.max_hold_freqs(), *f0);
  const std::vector<std::size_t> bins_a = interp_bins(after.max_hold_freqs(), *f0);
  const Spectrum& tb = before.max_hold(bins_b);
  const Spectrum& ta = after.max_hold(bins_a);
  const double p_before_t = dsp::interp(*f0, tb.f, tb.p);
  const double p_after_t = dsp::interp(*f0, ta.f, ta.p);
  const double supp_transient =
      (p_before_t > 0 && p_after_t > 0) ? 10.0 * std::log10(p_before_t / p_after_t) : -kInf;

  if (supp_transient > supp_welch + 2.0) return {supp_transient, p_before_t, p_after_t};
  if (p_before <= 0 || p_after <= 0) return {kNaN, p_before, p_after};
  return {supp_welch, p_before, p_after};
}

detail::NoiseFloorSnr noise_floor_snr(const Spectrum& spectrum, std::optional<double> passband_hi) {
  std::vector<double> pxx;
  if (passband_hi) {
    const double hi = *passband_hi;
    for (std::size_t i = 0; i < spectrum.f.size(); ++i)
      if (spectrum.f[i] > 0 && spectrum.f[i] <= hi) pxx.push_back(spectrum.p[i]);
    if (pxx.empty()) pxx = spectrum.p;
  } else {
    pxx = spectrum.p;
  }
  if (pxx.empty()) return {kNaN, kNaN, kNaN};

  const double thr = dsp::percentile(pxx, 10.0);
  std::vector<double> p_use;
  for (double v : pxx)
    if (v > thr) p_use.push_back(v);
  const std::size_t need = std::max<std::size_t>(32, pxx.size() / 10);
  if (p_use.size() < need) p_use = pxx;

  const double noise_floor = dsp::percentile(p_use, 20.0);
  const double signal_band = dsp::percentile(pxx, 90.0);
  if (noise_floor <= 0) return {kNaN, noise_floor, signal_band};
  return {10.0 * std::log10(signal_band / noise_floor), noise_floor, signal_band};
}

double total_minus_median_snr(std::span<const double> pxx) {
  if (pxx.empty()) return kNaN;
  double p_total = 0.0;
  for (double v : pxx) p_total += v;
  const double p_noise = dsp::median(pxx) * static_cast<double>(pxx.size());
  if (p_total <= 0 || p_noise <= 0) return kNaN;
  const double signal_power = p_total - p_noise;
  if (signal_power <= 0) return kNaN;
  return 10.0 * std::log10(signal_power / (p_noise + 1e-18));
}

// A notch stage's sections as the filtering takes them: an empty `sos`
// leaves the samples as they are.
std::optional<records::Sections> measured_sections(const Value& stage) {
  return records::notch_sections(stage, records::SectionShape::matrix, records::SectionsPresent::holds_a_value);
}

// The samples after the design's notch and FIR stages, or none when no stage
// changed them (the caller then measures x itself, without a copy). Long
// signals are filtered in place in one buffer.
std::optional<detail::LargeSamples> filtered(const Value& design, std::span<const double> x) {
  std::optional<detail::LargeSamples> y;
  const bool long_signal = x.size() > dsp::kFirChunk;
  const Value& stages = stages_of(design);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Value& stage = records::stage(stages, i);
    const std::span<const double> in = y ? std::span<const double>(*y) : x;
    if (records::is_type(stage, "iir_notch")) {
      const std::optional<records::Sections> notch = measured_sections(stage);
      if (!notch) continue;
      const dsp::Sos& sections = notch->values;
      if (long_signal) {
        if (!y) y.emplace(x.begin(), x.end());
        dsp::sosfilt_inplace(sections, *y);
      } else {
        const std::vector<double> out = dsp::sosfilt(sections, in);
        y.emplace(out.begin(), out.end());
      }
    } else if (records::is_type(stage, "fir_lpf")) {
      const std::optional<records::Taps> taps = records::fir_taps(stage, records::TapsReading::numbers);
      if (!taps) continue;
      const std::vector<double>& b = taps->values;
      if (long_signal) {
        if (!y) y.emplace(x.begin(), x.end());
        dsp::lfilter_fir_inplace(b, *y);
      } else {
        const double a[] = {1.0};
        const std::vector<double> out = dsp::lfilter(b, a, in);
        y.emplace(out.begin(), out.end());
      }
    }
  }
  return y;
}

// The design's notch and FIR stages applied to y in place, with the same
// arithmetic as filtered(); false when no stage changed y.
bool filter_in_place(const Value& design, detail::LargeSamples& y) {
  bool changed = false;
  const Value& stages = stages_of(design);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Value& stage = records::stage(stages, i);
    if (records::is_type(stage, "iir_notch")) {
      const std::optional<records::Sections> notch = measured_sections(stage);
      if (!notch) continue;
      dsp::sosfilt_inplace(notch->values, y);
      changed = true;
    } else if (records::is_type(stage, "fir_lpf")) {
      const std::optional<records::Taps> taps = records::fir_taps(stage, records::TapsReading::numbers);
      if (!taps) continue;
      const std::vector<double>& b = taps->values;
      dsp::lfilter_fir_inplace(b, y);
      changed = true;
    }
  }
  return changed;
}

// The tonal-frequency picker's rules. Each returns the frequency it yields,
// or nothing: when it does not apply, when it finds no frequency, and when it
// meets an entry it cannot read (an entry that is not a map, a value that is
// not a number) or a spectrum that cannot be computed, which abandons the
// rule; the next rule is then tried.
using PeakList = std::vector<const Value*>;

// Rule 1: the peak nearest the first notch (the first on ties).
std::optional<double> nearest_peak_to_first_notch(const PeakList& peaks, const std::vector<double>& notches) {
  if (peaks.empty() || notches.empty()) return std::nullopt;
  const double target = notches.front();
  const Value* best = nullptr;
  double best_d = 0.0;
  for (const Value* p : peaks) {
    const std::optional<double> f = records::readable_peak_number(*p, "freq", 0.0);
    if (!f) return std::nullopt;
    const double d = std::fabs(*f - target);
    if (best == nullptr || d < best_d) {
      best = p;
      best_d = d;
    }
  }
  return records::readable_peak_number(*best, "freq", std::nullopt);
}

// Rule 2: the peak of the best prominence x coverage x spectral density.
std::optional<double> weighted_peak(const PeakList& peaks, SignalSpectra* signal) {
  if (peaks.empty() || signal == nullptr) return std::nullopt;
  const Spectrum& s = signal->welch();
  if (s.f.empty()) return std::nullopt;
  double best_score = -kInf;
  std::optional<double> best_f;
  for (const Value* p : peaks) {
    const std::optional<double> f0 = records::readable_peak_number(*p, "freq", 0.0);
    if (!f0) return std::nullopt;
    if (*f0 <= 0) continue;
    const std::optional<double> prom = records::readable_peak_number(*p, "prominence", 0.0);
    if (!prom) return std::nullopt;
    const Value& cov_v = records::peak_coverage_value(*p);
    const std::optional<double> coverage = cov_v.is_null() ? 1.0 : core::try_double(cov_v);
    if (!coverage) return std::nullopt;
    const double pw = dsp::interp(*f0, s.f, s.p);
    if (pw <= 0) continue;
    const double score = *prom * *coverage * pw;
    if (score > best_score) {
      best_score = score;
      best_f = *f0;
    }
  }
  return best_f;
}

// Rule 3: the most prominent peak (the first on ties).
std::optional<double> most_prominent_peak(const PeakList& peaks) {
  if (peaks.empty()) return std::nullopt;
  const Value* best = nullptr;
  double best_p = 0.0;
  for (const Value* p : peaks) {
    const std::optional<double> pr = records::readable_peak_number(*p, "prominence", 0.0);
    if (!pr) return std::nullopt;
    if (best == nullptr || *pr > best_p) {
      best = p;
      best_p = *pr;
    }
  }
  return records::readable_peak_number(*best, "freq", std::nullopt);
}

// Rule 4: the notch with the loudest max-hold bin (the bin nearest each
// notch, the lower bin on ties). Without samples, or at a rate of 0, there is
// no spectrum.
std::optional<double> loudest_notch(const std::vector<double>& notches, SignalSpectra* signal) {
  if (notches.empty() || signal == nullptr) return std::nullopt;
  const std::span<const double> x = signal->samples();
  const std::size_t n = std::min<std::size_t>(1024, x.size());
  if (n == 0 || *signal->fs() == 0.0) return std::nullopt;
  std::optional<Spectrum> own;
  if (n != 1024) own = detail::compute_transient_spectrum(x, signal->fs(), n);
  const std::vector<double> f = own ? own->f : signal->max_hold_freqs();
  if (f.empty()) return std::nullopt;
  std::vector<std::size_t> nearest;
  std::vector<double> dist(f.size());
  for (double c : notches) {
    for (std::size_t k = 0; k < f.size(); ++k) dist[k] = std::fabs(f[k] - c);
    nearest.push_back(dsp::argmin(dist));
  }
  const Spectrum* m = own ? &*own : &signal->max_hold(nearest);
  std::vector<double> values;
  for (std::size_t b : nearest) values.push_back(m->p[b]);
  return notches[dsp::argmax(values)];
}

// The peaks farther than the tolerance from the main tone (an entry exactly
// at the tolerance is dropped). Bad entries raise: this step is no rule.
PeakList away_from_main_tone(const PeakList& peaks, double main_tone, double tolerance) {
  PeakList kept;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Value& peak = records::peak_entry(*peaks[i]);
    const double f = records::number(peak, "freq", records::Missing::unset, 0.0, records::peak_value_name(i, "freq"));
    if (std::fabs(f - main_tone) > tolerance) kept.push_back(peaks[i]);
  }
  return kept;
}

// The notch centres in pipeline order (a stage whose centre cannot be read is
// passed over), without those near the protected main tone.
std::vector<double> picker_notches(const Value& design, std::optional<double> main_tone, double tolerance) {
  std::vector<double> notches;
  const Value& stages = stages_of(design);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Value& stage = records::stage(stages, i);
    if (!records::is_type(stage, "iir_notch")) continue;
    const std::optional<double> center = records::notch_center(stage);
    if (!center) continue;
    if (main_tone && !(std::fabs(*center - *main_tone) > tolerance)) continue;
    notches.push_back(*center);
  }
  return notches;
}

std::optional<double> pick_tonal(const Value& analysis, const Value& design, SignalSpectra* signal) {
  require_map(analysis, "analysis");
  require_map(design, "design");
  // 1-2. Peaks and the user's specification.
  const Value& all_peaks = records::tonal_peaks(analysis);
  const Value& spec = records::design_user_spec(design);
  PeakList peaks;
  for (const auto& p : all_peaks) peaks.push_back(&p);

  // 3. Main-tone protection.
  const std::optional<double> main_tone = records::spec_number(spec, "main_tone_hz", records::SpecPresence::present);
  double tolerance = 25.0;
  if (main_tone) {
    tolerance = records::main_tone_tolerance_hz(spec, records::MainToneTolerance::picker);
    peaks = away_from_main_tone(peaks, *main_tone, tolerance);
  }
  // 4. Notch centres.
  const std::vector<double> notches = picker_notches(design, main_tone, tolerance);

  SignalSpectra* spectra = signal != nullptr && signal->fs().has_value() ? signal : nullptr;
  if (auto f = nearest_peak_to_first_notch(peaks, notches)) return f;
  if (auto f = weighted_peak(peaks, spectra)) return f;
  if (auto f = most_prominent_peak(peaks)) return f;
  return loudest_notch(notches, spectra);
}

Value metrics_record(double supp, std::optional<double> tonal_freq, double snr_before, double snr_after,
                     double snr_improvement, const std::vector<double>& notch_list, double ripple,
                     double stop_att, Value internal) {
  Value r = Value::object();
  r["tonal_suppression_db"] = supp;
  r["tonal_freq_hz"] = tonal_freq ? Value(*tonal_freq) : Value();
  r["snr_before_db"] = snr_before;
  r["snr_after_db"] = snr_after;
  r["snr_improvement_db"] = snr_improvement;
  Value notches = Value::array();
  for (double c : notch_list) notches.push_back(c);
  r["snr_notch_excluded_hz"] = std::move(notches);
  r["fir_passband_ripple_db"] = ripple;
  r["fir_stopband_att_db"] = stop_att;
  r["internal"] = std::move(internal);
  return r;
}

Value internal_block(double psd_before, double psd_after, Value prominence, Value coverage,
                     const detail::NoiseFloorSnr& before, const detail::NoiseFloorSnr& after,
                     double nf_improvement, double pkpk, double stop_min) {
  Value in = Value::object();
  in["tonal_psd_before"] = psd_before;
  in["tonal_psd_after"] = psd_after;
  in["tonal_peak_prominence"] = std::move(prominence);
  in["tonal_peak_coverage"] = std::move(coverage);
  in["noise_floor_before"] = before.noise_floor;
  in["noise_floor_after"] = after.noise_floor;
  in["signal_band_before"] = before.signal_band;
  in["signal_band_after"] = after.signal_band;
  in["snr_noise_floor_before_db"] = before.snr_db;
  in["snr_noise_floor_after_db"] = after.snr_db;
  in["snr_noise_floor_improvement_db"] = nf_improvement;
  in["fir_passband_ripple_pkpk_db"] = pkpk;
  in["fir_stopband_att_min_db"] = stop_min;
  return in;
}

}  // namespace

namespace detail {

Spectrum compute_psd(std::span<const double> x, std::optional<double> fs, std::size_t nperseg) {
  if (x.empty() || !fs || *fs <= 0) return {};
  const std::size_t n = std::min(nperseg, x.size());
  dsp::WelchResult w = dsp::welch(x, *fs, "hann", n);
  Spectrum out{std::move(w.f), std::move(w.pxx)};
  apply_floor(out.p);
  return out;
}

Spectrum compute_transient_spectrum(std::span<const double> x, std::optional<double> fs,
                                    std::size_t nperseg) {
  if (x.size() < nperseg) return compute_psd(x, fs, x.size());
  return max_hold_stft(x, fs.value_or(kNaN), nperseg);
}

Suppression estimate_tonal_suppression(std::span<const double> x_b, std::span<const double> x_a,
                                       double fs, std::optional<double> f0) {
  SignalSpectra before(x_b, fs);
  SignalSpectra after(x_a, fs);
  return tonal_suppression(before, after, f0);
}

NoiseFloorSnr estimate_noise_floor_snr(std::span<const double> x, double fs,
                                       std::optional<double> passband_hi) {
  return noise_floor_snr(compute_psd(x, fs), passband_hi);
}

double estimate_snr_psd(std::span<const double> x, double fs) {
  return total_minus_median_snr(compute_psd(x, fs).p);
}

double estimate_snr_psd_excluding_notches(std::span<const double> x, double fs,
                                          std::optional<std::span<const double>> notch_freqs,
                                          std::optional<double> passband_hi) {
  if (!notch_freqs || notch_freqs->empty()) return estimate_snr_psd(x, fs);
  const Spectrum s = compute_psd(x, fs);
  if (s.f.size() < 8) return estimate_snr_psd(x, fs);

  std::vector<double> centres;
  for (double c : *notch_freqs)
    if (c > 0) centres.push_back(c);
  std::sort(centres.begin(), centres.end());
  centres.erase(std::unique(centres.begin(), centres.end()), centres.end());

  std::vector<bool> mask(s.f.size(), true);
  if (passband_hi)
    for (std::size_t i = 0; i < s.f.size(); ++i) mask[i] = s.f[i] > 0 && s.f[i] <= *passband_hi;
  for (double f0 : centres) {
    const double bw = std::max(5.0, 0.02 * f0);
    const double lo = f0 - bw / 2;
    const double hi = f0 + bw / 2;
    for (std::size_t i = 0; i < s.f.size(); ++i)
      if (lo <= s.f[i] && s.f[i] <= hi) mask[i] = false;
  }
  std::vector<double> p_use;
  for (std::size_t i = 0; i < s.f.size(); ++i)
    if (mask[i]) p_use.push_back(s.p[i]);
  if (p_use.size() < std::max<std::size_t>(8, s.p.size() / 4)) return estimate_snr_psd(x, fs);
  return total_minus_median_snr(p_use);
}

std::vector<double> apply_pipeline(const Value& design, std::span<const double> x) {
  const std::optional<LargeSamples> y = filtered(design, x);
  if (!y) return std::vector<double>(x.begin(), x.end());
  return std::vector<double>(y->begin(), y->end());
}

FirMetrics estimate_fir_metrics(const Value& design, double fs) {
  const Value* fir = records::find_stage(stages_of(design), "fir_lpf", records::Which::first);
  if (fir == nullptr) return {kNaN, kNaN, kNaN, kNaN};
  const std::optional<records::Taps> fir_taps = records::fir_taps(*fir, records::TapsReading::numbers);
  const double cutoff = records::fir_cutoff(*fir, 0.0);
  if (!fir_taps || fs <= 0) return {kNaN, kNaN, kNaN, kNaN};
  const std::vector<double>& taps = fir_taps->values;

  const double one[] = {1.0};
  const dsp::FrequencyResponse r = dsp::freqz(taps, one, 4096, fs);
  std::vector<double> mag_db(r.h.size());
  for (std::size_t i = 0; i < r.h.size(); ++i) {
    double a = std::abs(r.h[i]);
    if (a < 1e-12) a = 1e-12;
    mag_db[i] = 20.0 * std::log10(a);
  }

  FirMetrics out{kNaN, kNaN, kNaN, kNaN};
  const double passband_edge = std::min(0.9 * cutoff, 0.48 * fs);
  std::vector<double> pb;
  for (std::size_t i = 0; i < r.w.size(); ++i)
    if (r.w[i] <= passband_edge) pb.push_back(mag_db[i]);
  if (!pb.empty()) {
    out.ripple = nan_max(pb) - nan_min(pb);
    constexpr std::size_t win = 32;
    if (pb.size() < win) {
      out.pkpk = out.ripple;
    } else {
      double best = 0.0;
      for (std::size_t i = 0; i + win <= pb.size(); ++i) {
        const std::span<const double> w(pb.data() + i, win);
        const double v = nan_max(w) - nan_min(w);
        if (i == 0 || v > best) best = v;
      }
      out.pkpk = best;
    }
  }

  const double sb_start = std::min(cutoff * 1.2, 0.95 * (fs / 2));
  std::vector<double> sb;
  for (std::size_t i = 0; i < r.w.size(); ++i)
    if (r.w[i] >= sb_start) sb.push_back(mag_db[i]);
  if (!sb.empty()) {
    out.stop_att = -dsp::percentile(sb, 95.0);
    out.stop_min = -nan_max(sb);
  }
  return out;
}

std::optional<double> pick_tonal_frequency(const Value& analysis, const Value& design,
                                           std::optional<std::span<const double>> raw_x,
                                           std::optional<double> fs) {
  if (!raw_x) return pick_tonal(analysis, design, nullptr);
  SignalSpectra signal(*raw_x, fs);
  return pick_tonal(analysis, design, fs ? &signal : nullptr);
}

}  // namespace detail

namespace {

// Empty or silent signals (every sample below 1e-9 in magnitude, no NaN)
// are not measured.
bool worth_measuring(std::span<const double> x) {
  if (x.empty()) return false;
  double peak = 0.0;
  for (double v : x) {
    if (std::isnan(v)) return true;
    peak = std::max(peak, std::fabs(v));
  }
  return !(peak < 1e-9);
}

// The record of a signal that is not measured: every figure withheld.
Value unmeasured_record() {
  const detail::NoiseFloorSnr none{kNaN, kNaN, kNaN};
  return metrics_record(kNaN, std::nullopt, kNaN, kNaN, kNaN, {}, kNaN, kNaN,
                        internal_block(kNaN, kNaN, Value(), Value(), none, none, kNaN, kNaN, kNaN));
}

// Band edge: the first FIR stage's cutoff (fs / 2 when it cannot be read).
double band_edge_hz(const Value& pipeline, double fs) {
  for (const auto& stage : pipeline)
    if (records::is_type(stage, "fir_lpf")) return records::fir_band_edge(stage, fs / 2);
  return fs / 2;
}

// Notch centres above 0 Hz (a centre that cannot be read is passed over).
std::vector<double> positive_notch_centres(const Value& pipeline) {
  std::vector<double> notch_list;
  for (const auto& stage : pipeline) {
    if (!records::is_type(stage, "iir_notch")) continue;
    const std::optional<double> c = records::notch_center(stage);
    if (c && *c > 0) notch_list.push_back(*c);
  }
  return notch_list;
}

// The largest prominence of the full peak list, from 0 (an entry that cannot
// be read is skipped; a NaN never counts).
double largest_prominence(const Value& peaks) {
  double max_prom = 0.0;
  for (const auto& p : peaks) {
    const std::optional<double> v = records::readable_peak_number(p, "prominence", 0.0);
    if (v && *v > max_prom) max_prom = *v;
  }
  return max_prom;
}

struct PeakDetails {
  Value prominence;  // none when no entry gives one
  Value coverage;
};

// The prominence and coverage of the first entry at the tonal frequency
// whose prominence can be read (entries that cannot be read are passed over).
PeakDetails tonal_peak_details(const Value& peaks, std::optional<double> tonal_freq) {
  PeakDetails d;
  if (!tonal_freq || *tonal_freq == 0.0 || peaks.empty()) return d;
  for (const auto& p : peaks) {
    const std::optional<double> pf = records::readable_peak_number(p, "freq", 0.0);
    if (!pf || !(std::fabs(*pf - *tonal_freq) < 1e-6)) continue;
    const std::optional<double> prom = records::readable_peak_number(p, "prominence", std::nullopt);
    if (!prom) continue;
    d.prominence = *prom;
    d.coverage = records::peak_coverage_value(p);
    break;
  }
  return d;
}

// The measurement. With `owned`, x is that buffer and may be overwritten:
// every figure of the unfiltered samples is taken first, then the buffer is
// filtered in place, so that a long signal needs one buffer instead of two.
Value measure(const Value& design, const Value& analysis, std::span<const double> x, double fs,
              detail::LargeSamples* owned) {
  if (!worth_measuring(x)) return unmeasured_record();

  require_map(design, "design");
  require_map(analysis, "analysis");
  std::optional<detail::LargeSamples> y_filtered;
  if (owned == nullptr) y_filtered = filtered(design, x);
  const std::span<const double> y = y_filtered ? std::span<const double>(*y_filtered) : x;

  const Value& pipeline = stages_of(design);
  const double band_edge = band_edge_hz(pipeline, fs);
  const std::vector<double> notch_list = positive_notch_centres(pipeline);

  SignalSpectra before(x, fs);
  std::optional<double> tonal_freq = pick_tonal(analysis, design, &before);
  const Value& peaks = records::tonal_peaks(analysis);
  const Value& spec = records::design_user_spec(design);
  if (peaks.empty() && !is_present_not_none(spec, "main_tone_hz")) tonal_freq.reset();
  const detail::NoiseFloorSnr nf_before = noise_floor_snr(before.welch(), band_edge);

  bool changed = y_filtered.has_value();
  if (owned != nullptr) {
    // The unfiltered spectra the suppression reads, before x is overwritten.
    if (tonal_freq && *tonal_freq > 0 && before.welch().f.size() >= 2)
      before.max_hold(interp_bins(before.max_hold_freqs(), *tonal_freq));
    changed = filter_in_place(design, *owned);
  }
  SignalSpectra filtered_spectra(y, fs);
  // Unfiltered samples share the spectra of x.
  SignalSpectra& after = changed ? filtered_spectra : before;

  const detail::Suppression supp = tonal_suppression(before, after, tonal_freq);
  const detail::NoiseFloorSnr nf_after = noise_floor_snr(after.welch(), band_edge);

  double snr_before = nf_before.snr_db;
  double snr_after = nf_after.snr_db;
  if (!std::isfinite(snr_before) || !std::isfinite(snr_after)) snr_before = snr_after = kNaN;

  if (largest_prominence(peaks) >= 20.0 || nf_before.noise_floor <= 1e-16) snr_before = snr_after = kNaN;

  const double snr_improvement =
      (std::isfinite(snr_before) && std::isfinite(snr_after)) ? snr_after - snr_before : kNaN;

  const detail::FirMetrics fir = detail::estimate_fir_metrics(design, fs);

  PeakDetails details = tonal_peak_details(peaks, tonal_freq);

  const double nf_improvement = (std::isfinite(nf_before.snr_db) && std::isfinite(nf_after.snr_db))
                                    ? nf_after.snr_db - nf_before.snr_db
                                    : kNaN;

  return metrics_record(supp.db, tonal_freq, snr_before, snr_after, snr_improvement, notch_list,
                        fir.ripple, fir.stop_att,
                        internal_block(supp.power_before, supp.power_after, std::move(details.prominence),
                                       std::move(details.coverage), nf_before, nf_after, nf_improvement,
                                       fir.pkpk, fir.stop_min));
}

}  // namespace

Value compute_all_metrics(const Value& design, const Value& analysis, std::span<const double> raw_x,
                          double fs) {
  return measure(design, analysis, raw_x, fs, nullptr);
}

namespace detail {

Value compute_all_metrics_consuming(const Value& design, const Value& analysis, LargeSamples&& x, double fs) {
  LargeSamples samples = std::move(x);
  return measure(design, analysis, samples, fs, &samples);
}

}  // namespace detail

}  // namespace tonewell::filter_designer::metrics_engine
