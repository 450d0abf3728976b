#pragma once
// Spectral estimation with scipy.signal's defaults.
#include <algorithm>
#include <complex>
#include <functional>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tonewell/dsp/fft.h"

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
// The same over float samples (each value widened to double): equal to the
// welch of the widened array, without holding it.
WelchResult welch(std::span<const float> x, double fs, const std::string& window = "hann",
                  std::optional<std::size_t> nperseg = std::nullopt,
                  std::optional<std::size_t> noverlap = std::nullopt);

namespace detail {
// Releases storage taken with ::operator new[] without running element
// destructors (the elements are trivially destructible): the short-time
// matrix is allocated uninitialised, every value being written once.
struct RawArrayDelete {
  void operator()(std::complex<double>* p) const noexcept { ::operator delete[](p); }
};
}  // namespace detail

// The short-time spectrum, held frame by frame: the n_freqs bins of each
// frame are contiguous, Z[j * n_freqs + k] is bin k of frame j (the transpose
// of SciPy's Zxx layout, with the same values). Move-only.
struct StftResult {
  std::vector<double> f;  // nperseg/2 + 1 frequencies
  std::vector<double> t;  // frame times
  std::size_t n_freqs = 0;
  std::size_t n_frames = 0;
  std::unique_ptr<std::complex<double>[], detail::RawArrayDelete> Z;  // n_frames * n_freqs values, null when empty

  // Bin k of frame j (Zxx[k, j]).
  std::complex<double> at(std::size_t k, std::size_t j) const { return Z[j * n_freqs + k]; }
  // The n_freqs bins of frame j.
  const std::complex<double>* frame(std::size_t j) const { return Z.get() + j * n_freqs; }
  std::size_t size() const { return n_freqs * n_frames; }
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

namespace detail {
// dst[k * ld_dst + b] = src[b * ld_src + k] for b < rows, k < cols: a
// cache-friendly transpose of a float matrix (or of a block of one).
void transpose_f32(const float* src, std::size_t ld_src, std::size_t rows, std::size_t cols, float* dst,
                   std::size_t ld_dst);

// dst[k] = float32(sqrt((re * scale)^2 + (im * scale)^2)) for the n bins z[k]
// of a transform: the magnitudes of the short-time spectra.
void magnitudes(const std::complex<double>* z, std::size_t n, double scale, float* dst);

// out[i] = w[i] * x[i] for i < n, the float samples widened to double: a
// frame of the short-time transform windowed.
void window_frame(const double* w, const float* x, std::size_t n, double* out);
// out[i] = w[i] * (x[i] - mean) for i < n, the samples taken as doubles: a
// segment of Welch's average detrended and windowed.
void window_detrended(const double* w, const float* x, double mean, std::size_t n, double* out);
void window_detrended(const double* w, const double* x, double mean, std::size_t n, double* out);
// sum[k] += ((re^2 + im^2) * scale) * 2.0 for the bins k in [k0, k1) of the
// transform z (re, im interleaved), without the doubling unless `doubled`:
// a segment's periodogram added to Welch's running sums.
void accumulate_density(const double* z, std::size_t k0, std::size_t k1, double scale, bool doubled, double* sum);
}  // namespace detail

// A fixed-size float array whose storage is left uninitialised when it is
// made (every value is then written once by its producer). Copyable and
// movable; compares element-wise, also with a std::vector<float>.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(std::size_t n) : data_(n ? new float[n] : nullptr), size_(n) {}
  FloatBuffer(const FloatBuffer& o) : FloatBuffer(o.size_) {
    if (size_) std::copy(o.begin(), o.end(), data_.get());
  }
  FloatBuffer(FloatBuffer&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
  FloatBuffer& operator=(const FloatBuffer& o) {
    if (this != &o) *this = FloatBuffer(o);
    return *this;
  }
  FloatBuffer& operator=(FloatBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  float& operator[](std::size_t i) { return data_[i]; }
  const float& operator[](std::size_t i) const { return data_[i]; }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float* begin() { return data_.get(); }
  float* end() { return data_.get() + size_; }
  const float* begin() const { return data_.get(); }
  const float* end() const { return data_.get() + size_; }

  friend bool operator==(const FloatBuffer& a, const FloatBuffer& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const FloatBuffer& a, const std::vector<float>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t size_ = 0;
};

struct StftMagnitude {
  std::vector<double> f;
  std::vector<double> t;
  std::size_t n_freqs = 0;
  std::size_t n_frames = 0;
  // |Z| held as float32, frequency-major: mag[k * n_frames + j].
  FloatBuffer mag;
};

// The same framing and scaling as stft, keeping only the magnitudes
// (FFT in double, result rounded to float32). No complex matrix is held.
StftMagnitude stft_magnitude(std::span<const double> x, double fs, const std::string& window = "hann",
                             std::size_t nperseg = 256,
                             std::optional<std::size_t> noverlap = std::nullopt);
StftMagnitude stft_magnitude(std::span<const double> x, double fs, std::span<const double> window,
                             std::optional<std::size_t> noverlap = std::nullopt);

// The number of frames of the short-time transform of n samples
// (boundary='zeros', padded=True).
std::size_t stft_frame_count(std::size_t n, std::size_t nperseg, std::size_t noverlap);

// Blocks of float32 frames on their way into a frequency-major layout: rows
// `ld` floats apart (an odd number of cache lines, so that reading one bin of
// every frame does not keep hitting the same cache sets) and `per_block`
// frames of about half a megabyte in all (16 to 64, a whole number of
// `frames_multiple`).
struct FrameBlockLayout {
  std::size_t ld;
  std::size_t per_block;
};
FrameBlockLayout frame_block_layout(std::size_t n_bins, std::size_t frames_multiple = 1);

// Frames per block of stft_magnitude_blocks: small enough that a block of
// 8193-bin magnitudes stays in cache while its frames are examined.
inline constexpr std::size_t kStftFramesPerBlock = 64;

// The magnitudes of float32 samples computed block by block, so that neither
// a double copy of the whole signal nor a complex matrix is ever held; each
// value equals stft_magnitude of the samples as doubles with the same window
// and overlap (nperseg = window.size(), at most x.size(); noverlap below it).
// Each block of frames is handed to `visit` as it is computed:
// visit(first_frame, count, mag, stride) with the magnitude of bin k in frame
// first_frame + j at mag[k * stride + j]. Fills `out` except its `mag`; the
// whole matrix is written to `matrix` (n_freqs * n_frames values,
// frequency-major) unless it is null.
using StftBlockVisitor = std::function<void(std::size_t, std::size_t, const float*, std::size_t)>;
void stft_magnitude_blocks(std::span<const float> x, double fs, std::span<const double> window,
                           std::size_t noverlap, float* matrix, StftMagnitude& out, const StftBlockVisitor& visit);

// The same magnitudes (and `out`) as stft_magnitude_blocks, frame by frame
// from the float32 samples: visit(frame, mag) receives the n_freqs
// magnitudes of each frame, in frame order, as soon as they are computed;
// the whole matrix is written to `matrix` (frequency-major) unless it is
// null. No copy of the signal is made.
using StftFrameVisitor = std::function<void(std::size_t, const float*)>;

// Single frames of those magnitudes, in any order: compute(j, dst) writes the
// n_bins() magnitudes of frame j, each the value stft_magnitude_frames gives
// it (one plan and one set of transform buffers for every frame, so a frame
// computed twice comes out the same to the last bit). Raises as
// stft_magnitude_frames does for a signal shorter than the window, an
// overlap not below it or a rate of 0. Holds `x` by reference.
class FrameMagnitudes {
 public:
  FrameMagnitudes(std::span<const float> x, double fs, std::span<const double> window, std::size_t noverlap);
  std::size_t n_bins() const { return n_bins_; }
  std::size_t n_frames() const { return n_frames_; }
  void compute(std::size_t frame, float* dst);
  // The axes and sizes of `out` (its `mag` left empty).
  void describe(StftMagnitude& out) const;

 private:
  std::span<const float> x_;
  double fs_;
  std::vector<double> win_;
  std::size_t step_ = 0;
  std::size_t lead_ = 0;
  std::size_t n_frames_ = 0;
  std::size_t n_bins_ = 0;
  double scale_ = 1.0;
  RealFft fft_;
};
void stft_magnitude_frames(std::span<const float> x, double fs, std::span<const double> window,
                           std::size_t noverlap, float* matrix, StftMagnitude& out, const StftFrameVisitor& visit);

// The whole magnitude matrix of float32 samples, computed block-wise as
// above.
StftMagnitude stft_magnitude(std::span<const float> x, double fs, std::span<const double> window,
                             std::size_t noverlap);

}  // namespace tonewell::dsp
