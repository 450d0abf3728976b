#pragma once
// Spectral estimation with scipy.signal's defaults.
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tonewell::dsp {

// numpy.fft.rfftfreq(n, d) with NumPy's arithmetic: k * (1 / (n * d)).
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);

struct WelchResult {
  std::vector<double> f;
  std::vector<double> pxx;
};

// scipy.signal.welch(x, fs, window, nperseg, noverlap) with
// detrend='constant', return_onesided=True, scaling='density', average='mean'.
// nperseg none means 256; an nperseg above len(x) is shortened to len(x);
// noverlap none means nperseg // 2 (of the possibly shortened nperseg).
// The trailing partial segment is dropped.
WelchResult welch(std::span<const double> x, double fs, const std::string& window = "hann",
                  std::optional<std::size_t> nperseg = std::nullopt,
                  std::optional<std::size_t> noverlap = std::nullopt);

struct StftResult {
  std::vector<double> f;  // nperseg/2 + 1 frequencies
  std::vector<double> t;  // frame times
  std::size_t n_freqs = 0;
  std::size_t n_frames = 0;
  // Z[k * n_frames + j]: bin k of frame j (frequency-major, as SciPy's Zxx).
  std::vector<std::complex<double>> Z;
};

// scipy.signal.stft(x, fs, window, nperseg, noverlap) with boundary='zeros',
// padded=True, detrend=False, return_onesided=True, scaling='spectrum'
// (each frame divided by the window sum).
StftResult stft(std::span<const double> x, double fs, const std::string& window = "hann",
                std::size_t nperseg = 256, std::optional<std::size_t> noverlap = std::nullopt);

// The same with the window given as samples (nperseg = window.size()): the
// window is never shortened, and an input shorter than the window raises
// ValueError "window is longer than input signal".
StftResult stft(std::span<const double> x, double fs, std::span<const double> window,
                std::optional<std::size_t> noverlap = std::nullopt);

struct StftMagnitude {
  std::vector<double> f;
  std::vector<double> t;
  std::size_t n_freqs = 0;
  std::size_t n_frames = 0;
  // |Z| held as float32, frequency-major: mag[k * n_frames + j].
  std::vector<float> mag;
};

// The same framing and scaling as stft, keeping only the magnitudes
// (FFT in double, result rounded to float32). No complex matrix is held.
StftMagnitude stft_magnitude(std::span<const double> x, double fs, const std::string& window = "hann",
                             std::size_t nperseg = 256,
                             std::optional<std::size_t> noverlap = std::nullopt);
StftMagnitude stft_magnitude(std::span<const double> x, double fs, std::span<const double> window,
                             std::optional<std::size_t> noverlap = std::nullopt);

}  // namespace tonewell::dsp
