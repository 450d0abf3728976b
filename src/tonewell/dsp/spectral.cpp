#include "tonewell/dsp/spectral.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tonewell/core/error.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::dsp {

std::vector<double> rfftfreq(std::size_t n, double d) {
  if (n == 0) throw ZeroDivisionError("float division by zero");
  const double val = 1.0 / (static_cast<double>(n) * d);
  const std::size_t bins = n / 2 + 1;
  std::vector<double> f(bins);
  for (std::size_t k = 0; k < bins; ++k) f[k] = static_cast<double>(k) * val;
  return f;
}

namespace {

void check_nperseg(std::size_t nperseg) {
  if (nperseg < 1) throw ValueError("nperseg must be a positive integer");
}

std::size_t resolve_noverlap(std::size_t nperseg, std::optional<std::size_t> noverlap) {
  const std::size_t nov = noverlap.value_or(nperseg / 2);
  if (nov >= nperseg) throw ValueError("noverlap must be less than nperseg.");
  return nov;
}

// The short-time framing: the signal extended by nperseg // 2 zeros at both
// ends, then zero-padded at the end to a whole number of hops.
struct Framing {
  std::vector<double> win;
  std::size_t nperseg = 0;
  std::size_t noverlap = 0;
  std::size_t step = 0;
  std::size_t lead = 0;  // zeros before the first sample
  std::size_t n_frames = 0;
  std::size_t n_bins = 0;
  double scale = 1.0;
};

Framing make_framing(std::size_t n, std::vector<double> win, std::optional<std::size_t> noverlap) {
  Framing fr;
  fr.nperseg = win.size();
  fr.win = std::move(win);
  fr.noverlap = resolve_noverlap(fr.nperseg, noverlap);
  fr.step = fr.nperseg - fr.noverlap;
  fr.lead = fr.nperseg / 2;
  const std::size_t ext = n + 2 * fr.lead;
  const std::size_t rem = (ext - fr.nperseg) % fr.step;
  const std::size_t nadd = (rem == 0 ? 0 : fr.step - rem) % fr.nperseg;
  const std::size_t total = ext + nadd;
  fr.n_frames = (total - fr.noverlap) / fr.step;
  fr.n_bins = fr.nperseg / 2 + 1;
  const double s = detail::numpy_sum(fr.win.data(), fr.win.size());
  fr.scale = std::sqrt(1.0 / (s * s));
  return fr;
}

std::vector<double> frame_times(const Framing& fr, std::size_t n_frames, double fs) {
  const double half = static_cast<double>(fr.nperseg) / 2.0;
  const double shift = half / fs;
  std::vector<double> t(n_frames);
  for (std::size_t j = 0; j < n_frames; ++j)
    t[j] = (half + static_cast<double>(j) * static_cast<double>(fr.step)) / fs - shift;
  return t;
}

// Fills fft.input() with the windowed frame j of the extended signal.
void load_frame(const Framing& fr, std::span<const double> x, std::size_t j, double* in) {
  const std::size_t n = x.size();
  const std::size_t start = j * fr.step;  // in extended coordinates
  const double* w = fr.win.data();
  if (start >= fr.lead && start - fr.lead + fr.nperseg <= n) {
    const double* seg = x.data() + (start - fr.lead);
    for (std::size_t i = 0; i < fr.nperseg; ++i) in[i] = w[i] * seg[i];
    return;
  }
  for (std::size_t i = 0; i < fr.nperseg; ++i) {
    const std::size_t e = start + i;
    const bool inside = e >= fr.lead && e - fr.lead < n;
    in[i] = w[i] * (inside ? x[e - fr.lead] : 0.0);
  }
}

// Runs the frames in blocks, handing each block's scaled bins (frame-major
// within the block) to `store(first_frame, count, bins)`, so that the
// frequency-major output is written a cache line at a time.
constexpr std::size_t kBlock = 16;

template <class Store>
void run_frames(const Framing& fr, std::span<const double> x, Store store) {
  RealFft fft(fr.nperseg);
  std::vector<std::complex<double>> block(kBlock * fr.n_bins);
  for (std::size_t j0 = 0; j0 < fr.n_frames; j0 += kBlock) {
    const std::size_t count = std::min(kBlock, fr.n_frames - j0);
    for (std::size_t b = 0; b < count; ++b) {
      load_frame(fr, x, j0 + b, fft.input());
      fft.execute();
      const std::complex<double>* out = fft.output();
      std::complex<double>* dst = block.data() + b * fr.n_bins;
      for (std::size_t k = 0; k < fr.n_bins; ++k)
        dst[k] = std::complex<double>(out[k].real() * fr.scale, out[k].imag() * fr.scale);
    }
    store(j0, count, block.data());
  }
}

StftResult stft_impl(std::span<const double> x, double fs, std::vector<double> win,
                     std::optional<std::size_t> noverlap) {
  StftResult r;
  const Framing fr = make_framing(x.size(), std::move(win), noverlap);
  r.f = rfftfreq(fr.nperseg, 1.0 / fs);
  r.n_freqs = fr.n_bins;
  r.n_frames = fr.n_frames;
  r.t = frame_times(fr, fr.n_frames, fs);
  r.Z.resize(r.n_freqs * r.n_frames);
  const std::size_t nf = r.n_frames;
  std::complex<double>* Z = r.Z.data();
  run_frames(fr, x, [&](std::size_t j0, std::size_t count, const std::complex<double>* bins) {
    for (std::size_t k = 0; k < fr.n_bins; ++k) {
      std::complex<double>* row = Z + k * nf + j0;
      for (std::size_t b = 0; b < count; ++b) row[b] = bins[b * fr.n_bins + k];
    }
  });
  return r;
}

StftMagnitude stft_magnitude_impl(std::span<const double> x, double fs, std::vector<double> win,
                                  std::optional<std::size_t> noverlap) {
  StftMagnitude r;
  const Framing fr = make_framing(x.size(), std::move(win), noverlap);
  r.f = rfftfreq(fr.nperseg, 1.0 / fs);
  r.n_freqs = fr.n_bins;
  r.n_frames = fr.n_frames;
  r.t = frame_times(fr, fr.n_frames, fs);
  r.mag.resize(r.n_freqs * r.n_frames);
  const std::size_t nf = r.n_frames;
  float* M = r.mag.data();
  run_frames(fr, x, [&](std::size_t j0, std::size_t count, const std::complex<double>* bins) {
    for (std::size_t k = 0; k < fr.n_bins; ++k) {
      float* row = M + k * nf + j0;
      for (std::size_t b = 0; b < count; ++b) {
        const std::complex<double> z = bins[b * fr.n_bins + k];
        row[b] = static_cast<float>(std::sqrt(z.real() * z.real() + z.imag() * z.imag()));
      }
    }
  });
  return r;
}

// A window named by text is cut to the input length when it is longer; a
// window given as samples must fit the input.
std::vector<double> named_window(std::size_t n, const std::string& window, std::size_t nperseg) {
  check_nperseg(nperseg);
  return get_window(window, std::min(nperseg, n));
}

std::vector<double> given_window(std::size_t n, std::span<const double> window) {
  if (n < window.size()) throw ValueError("window is longer than input signal");
  return std::vector<double>(window.begin(), window.end());
}

}  // namespace

WelchResult welch(std::span<const double> x, double fs, const std::string& window,
                  std::optional<std::size_t> nperseg, std::optional<std::size_t> noverlap) {
  if (nperseg) check_nperseg(*nperseg);
  WelchResult r;
  const std::size_t n = x.size();
  if (n == 0) return r;
  const std::size_t nps = std::min<std::size_t>(nperseg.value_or(256), n);
  const std::vector<double> win = get_window(window, nps);
  const std::size_t nov = resolve_noverlap(nps, noverlap);
  const std::size_t step = nps - nov;
  std::vector<double> w2(nps);
  for (std::size_t i = 0; i < nps; ++i) w2[i] = win[i] * win[i];
  const double scale = 1.0 / (fs * detail::numpy_sum(w2.data(), nps));
  r.f = rfftfreq(nps, 1.0 / fs);
  const std::size_t bins = nps / 2 + 1;
  // Doubled bins: all but DC for an odd length, all but DC and Nyquist for an even one.
  const std::size_t dbl_end = nps % 2 == 1 ? bins : bins - 1;
  const std::size_t nseg = (n - nov) / step;
  std::vector<double> acc(bins, 0.0);
  RealFft fft(nps);
  double* in = fft.input();
  const double inv_n = static_cast<double>(nps);
  for (std::size_t s = 0; s < nseg; ++s) {
    const double* seg = x.data() + s * step;
    const double mean = detail::numpy_sum(seg, nps) / inv_n;
    for (std::size_t i = 0; i < nps; ++i) in[i] = win[i] * (seg[i] - mean);
    fft.execute();
    const std::complex<double>* out = fft.output();
    for (std::size_t k = 0; k < bins; ++k) {
      double p = (out[k].real() * out[k].real() + out[k].imag() * out[k].imag()) * scale;
      if (k >= 1 && k < dbl_end) p *= 2.0;
      acc[k] += p;
    }
  }
  r.pxx.resize(bins);
  const double cnt = static_cast<double>(nseg);
  for (std::size_t k = 0; k < bins; ++k) r.pxx[k] = nseg > 1 ? acc[k] / cnt : acc[k];
  return r;
}

StftResult stft(std::span<const double> x, double fs, const std::string& window, std::size_t nperseg,
                std::optional<std::size_t> noverlap) {
  check_nperseg(nperseg);
  if (x.empty()) return {};
  return stft_impl(x, fs, named_window(x.size(), window, nperseg), noverlap);
}

StftResult stft(std::span<const double> x, double fs, std::span<const double> window,
                std::optional<std::size_t> noverlap) {
  if (x.empty()) return {};
  return stft_impl(x, fs, given_window(x.size(), window), noverlap);
}

StftMagnitude stft_magnitude(std::span<const double> x, double fs, const std::string& window,
                             std::size_t nperseg, std::optional<std::size_t> noverlap) {
  check_nperseg(nperseg);
  if (x.empty()) return {};
  return stft_magnitude_impl(x, fs, named_window(x.size(), window, nperseg), noverlap);
}

StftMagnitude stft_magnitude(std::span<const double> x, double fs, std::span<const double> window,
                             std::optional<std::size_t> noverlap) {
  if (x.empty()) return {};
  return stft_magnitude_impl(x, fs, given_window(x.size(), window), noverlap);
}

}  // namespace tonewell::dsp
