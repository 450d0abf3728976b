#include "tonewell/dsp/spectral.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#include "tonewell/dsp/wide.h"

#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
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

FrameBlockLayout frame_block_layout(std::size_t n_bins, std::size_t frames_multiple) {
  constexpr std::size_t kBlockBytes = 512 * 1024;
  constexpr std::size_t kMinBlock = 16;
  constexpr std::size_t kMaxBlock = 64;
  std::size_t lines = (n_bins * sizeof(float) + 63) / 64;
  if (lines % 2 == 0) ++lines;
  const std::size_t ld = lines * 64 / sizeof(float);
  const std::size_t m = std::max<std::size_t>(1, frames_multiple);
  const std::size_t frames = kBlockBytes / (ld * sizeof(float)) / m * m;
  return {ld, std::clamp<std::size_t>(frames, kMinBlock, kMaxBlock)};
}

namespace detail {

// Runs of 64 source rows at a time, each run in 4 x 4 tiles: the source
// lines of a run stay in cache while every column is written.
void transpose_f32(const float* src, std::size_t ld_src, std::size_t rows, std::size_t cols, float* dst,
                   std::size_t ld_dst) {
  constexpr std::size_t kRun = 64;
  for (std::size_t r0 = 0; r0 < rows; r0 += kRun) {
    const std::size_t r1 = std::min(rows, r0 + kRun);
    std::size_t k0 = 0;
#if defined(__SSE2__)
    const std::size_t r4 = r0 + (r1 - r0) / 4 * 4;
    for (; k0 + 4 <= cols; k0 += 4) {
      float* d0 = dst + k0 * ld_dst;
      float* d1 = d0 + ld_dst;
      float* d2 = d1 + ld_dst;
      float* d3 = d2 + ld_dst;
      std::size_t b = r0;
      for (; b < r4; b += 4) {
        const float* s = src + b * ld_src + k0;
        __m128 v0 = _mm_loadu_ps(s);
        __m128 v1 = _mm_loadu_ps(s + ld_src);
        __m128 v2 = _mm_loadu_ps(s + 2 * ld_src);
        __m128 v3 = _mm_loadu_ps(s + 3 * ld_src);
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        _mm_storeu_ps(d0 + b, v0);
        _mm_storeu_ps(d1 + b, v1);
        _mm_storeu_ps(d2 + b, v2);
        _mm_storeu_ps(d3 + b, v3);
      }
      for (; b < r1; ++b) {
        const float* s = src + b * ld_src + k0;
        d0[b] = s[0];
        d1[b] = s[1];
        d2[b] = s[2];
        d3[b] = s[3];
      }
    }
#endif
    for (std::size_t k = k0; k < cols; ++k) {
      float* row = dst + k * ld_dst;
      for (std::size_t b = r0; b < r1; ++b) row[b] = src[b * ld_src + k];
    }
  }
}

#if defined(TONEWELL_WIDE)
namespace {

// Eight bins at a time: the squares of the scaled parts, re^2 + im^2 (the
// real parts' squares gathered from the even lanes, the imaginary ones'
// from the odd lanes), the double square root, rounded to float. Returns
// the number of bins done (a multiple of 8).
TONEWELL_AVX512 std::size_t magnitudes_avx512(const double* p, std::size_t n, double scale, float* dst) {
  const __m512d s = _mm512_set1_pd(scale);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d a = _mm512_mul_pd(_mm512_loadu_pd(p + 2 * k), s);
    const __m512d b = _mm512_mul_pd(_mm512_loadu_pd(p + 2 * k + 8), s);
    const __m512d a2 = _mm512_mul_pd(a, a);
    const __m512d b2 = _mm512_mul_pd(b, b);
    const __m512d sum = _mm512_add_pd(_mm512_permutex2var_pd(a2, even, b2), _mm512_permutex2var_pd(a2, odd, b2));
    _mm256_storeu_ps(dst + k, _mm512_cvtpd_ps(_mm512_sqrt_pd(sum)));
  }
  return k;
}

// Four bins at a time (the sums come out as bins 0 2 1 3 and are put back
// in order before the square root).
TONEWELL_AVX2 std::size_t magnitudes_avx2(const double* p, std::size_t n, double scale, float* dst) {
  const __m256d s = _mm256_set1_pd(scale);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(p + 2 * k), s);
    const __m256d b = _mm256_mul_pd(_mm256_loadu_pd(p + 2 * k + 4), s);
    const __m256d a2 = _mm256_mul_pd(a, a);
    const __m256d b2 = _mm256_mul_pd(b, b);
    const __m256d sum = _mm256_permute4x64_pd(_mm256_add_pd(_mm256_unpacklo_pd(a2, b2), _mm256_unpackhi_pd(a2, b2)), 0xD8);
    _mm_storeu_ps(dst + k, _mm256_cvtpd_ps(_mm256_sqrt_pd(sum)));
  }
  return k;
}

}  // namespace
#endif

// dst[k] = float32(sqrt((re * scale)^2 + (im * scale)^2)) for each bin; the
// vector forms do the same IEEE operations 8, 4 or 2 bins at a time.
void magnitudes(const std::complex<double>* z, std::size_t n, double scale, float* dst) {
  std::size_t k = 0;
#if defined(TONEWELL_WIDE)
  switch (core::simd_level()) {
    case core::SimdLevel::avx512:
      k = magnitudes_avx512(reinterpret_cast<const double*>(z), n, scale, dst);
      break;
    case core::SimdLevel::avx2:
      k = magnitudes_avx2(reinterpret_cast<const double*>(z), n, scale, dst);
      break;
    case core::SimdLevel::sse2:
      break;
  }
#endif
#if defined(__SSE2__)
  const __m128d s = _mm_set1_pd(scale);
  const double* p = reinterpret_cast<const double*>(z);
  for (; k + 2 <= n; k += 2) {
    const __m128d a = _mm_mul_pd(_mm_loadu_pd(p + 2 * k), s);
    const __m128d b = _mm_mul_pd(_mm_loadu_pd(p + 2 * k + 2), s);
    const __m128d a2 = _mm_mul_pd(a, a);
    const __m128d b2 = _mm_mul_pd(b, b);
    const __m128d sum = _mm_add_pd(_mm_unpacklo_pd(a2, b2), _mm_unpackhi_pd(a2, b2));
    _mm_storel_pi(reinterpret_cast<__m64*>(dst + k), _mm_cvtpd_ps(_mm_sqrt_pd(sum)));
  }
#endif
  for (; k < n; ++k) {
    const double re = z[k].real() * scale;
    const double im = z[k].imag() * scale;
    dst[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

}  // namespace detail

namespace {

// The windowing and averaging loops of the framing and of Welch's average.
// Each loop's wider forms do its plain operations, in its order, 8 or 4
// values at a time, and leave the rest of the values to the plain loop
// (which the compiler vectorises for SSE2).

#if defined(TONEWELL_WIDE)
TONEWELL_AVX512 inline __m512d load8_pd(const double* a) { return _mm512_loadu_pd(a); }
TONEWELL_AVX512 inline __m512d load8_pd(const float* a) { return _mm512_cvtps_pd(_mm256_loadu_ps(a)); }
TONEWELL_AVX2 inline __m256d load4_pd(const double* a) { return _mm256_loadu_pd(a); }
TONEWELL_AVX2 inline __m256d load4_pd(const float* a) { return _mm256_cvtps_pd(_mm_loadu_ps(a)); }

TONEWELL_AVX512 std::size_t window_avx512(const double* w, const float* x, std::size_t n, double* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, _mm512_mul_pd(_mm512_loadu_pd(w + i), load8_pd(x + i)));
  return i;
}
TONEWELL_AVX2 std::size_t window_avx2(const double* w, const float* x, std::size_t n, double* out) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_loadu_pd(w + i), load4_pd(x + i)));
  return i;
}

template <class T>
TONEWELL_AVX512 std::size_t window_detrended_avx512(const double* w, const T* x, double mean, std::size_t n,
                                                    double* out) {
  const __m512d m = _mm512_set1_pd(mean);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(out + i, _mm512_mul_pd(_mm512_loadu_pd(w + i), _mm512_sub_pd(load8_pd(x + i), m)));
  return i;
}
template <class T>
TONEWELL_AVX2 std::size_t window_detrended_avx2(const double* w, const T* x, double mean, std::size_t n,
                                                double* out) {
  const __m256d m = _mm256_set1_pd(mean);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_loadu_pd(w + i), _mm256_sub_pd(load4_pd(x + i), m)));
  return i;
}

// sum[k] += ((re^2 + im^2) * scale) * 2.0 (or without the doubling) for k
// from k0; returns the first k not done.
TONEWELL_AVX512 std::size_t accumulate_avx512(const double* z, std::size_t k0, std::size_t k1, double scale,
                                              bool doubled, double* sum) {
  const __m512d s = _mm512_set1_pd(scale);
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  std::size_t k = k0;
  for (; k + 8 <= k1; k += 8) {
    const __m512d a = _mm512_loadu_pd(z + 2 * k);
    const __m512d b = _mm512_loadu_pd(z + 2 * k + 8);
    const __m512d re = _mm512_permutex2var_pd(a, even, b);
    const __m512d im = _mm512_permutex2var_pd(a, odd, b);
    __m512d t = _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(re, re), _mm512_mul_pd(im, im)), s);
    if (doubled) t = _mm512_mul_pd(t, two);
    _mm512_storeu_pd(sum + k, _mm512_add_pd(_mm512_loadu_pd(sum + k), t));
  }
  return k;
}
TONEWELL_AVX2 std::size_t accumulate_avx2(const double* z, std::size_t k0, std::size_t k1, double scale,
                                          bool doubled, double* sum) {
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d two = _mm256_set1_pd(2.0);
  std::size_t k = k0;
  for (; k + 4 <= k1; k += 4) {
    // a: re0 im0 re1 im1, b: re2 im2 re3 im3; unpacking gives bins 0 2 1 3.
    const __m256d a = _mm256_loadu_pd(z + 2 * k);
    const __m256d b = _mm256_loadu_pd(z + 2 * k + 4);
    const __m256d re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
    const __m256d im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
    __m256d t = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im)), s);
    if (doubled) t = _mm256_mul_pd(t, two);
    _mm256_storeu_pd(sum + k, _mm256_add_pd(_mm256_loadu_pd(sum + k), t));
  }
  return k;
}
#endif

template <class T>
void window_detrended_of(const double* __restrict w, const T* __restrict x, double mean, std::size_t n,
                         double* __restrict out) {
  std::size_t i = 0;
#if defined(TONEWELL_WIDE)
  const core::SimdLevel level = core::simd_level();
  if (level == core::SimdLevel::avx512)
    i = window_detrended_avx512(w, x, mean, n, out);
  else if (level == core::SimdLevel::avx2)
    i = window_detrended_avx2(w, x, mean, n, out);
#endif
  for (; i < n; ++i) out[i] = w[i] * (static_cast<double>(x[i]) - mean);
}

}  // namespace

namespace detail {

void window_frame(const double* __restrict w, const float* __restrict x, std::size_t n, double* __restrict out) {
  std::size_t i = 0;
#if defined(TONEWELL_WIDE)
  const core::SimdLevel level = core::simd_level();
  if (level == core::SimdLevel::avx512)
    i = window_avx512(w, x, n, out);
  else if (level == core::SimdLevel::avx2)
    i = window_avx2(w, x, n, out);
#endif
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    const __m128 f = _mm_loadu_ps(x + i);
    _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(w + i), _mm_cvtps_pd(f)));
    _mm_storeu_pd(out + i + 2, _mm_mul_pd(_mm_loadu_pd(w + i + 2), _mm_cvtps_pd(_mm_movehl_ps(f, f))));
  }
#endif
  for (; i < n; ++i) out[i] = w[i] * static_cast<double>(x[i]);
}

void window_detrended(const double* w, const float* x, double mean, std::size_t n, double* out) {
  window_detrended_of(w, x, mean, n, out);
}
void window_detrended(const double* w, const double* x, double mean, std::size_t n, double* out) {
  window_detrended_of(w, x, mean, n, out);
}

void accumulate_density(const double* __restrict z, std::size_t k0, std::size_t k1, double scale, bool doubled,
                        double* __restrict sum) {
  std::size_t k = k0;
#if defined(TONEWELL_WIDE)
  const core::SimdLevel level = core::simd_level();
  if (level == core::SimdLevel::avx512)
    k = accumulate_avx512(z, k0, k1, scale, doubled, sum);
  else if (level == core::SimdLevel::avx2)
    k = accumulate_avx2(z, k0, k1, scale, doubled, sum);
#endif
  if (doubled) {
    for (; k < k1; ++k) {
      const double re = z[2 * k];
      const double im = z[2 * k + 1];
      sum[k] += ((re * re + im * im) * scale) * 2.0;
    }
  } else {
    for (; k < k1; ++k) {
      const double re = z[2 * k];
      const double im = z[2 * k + 1];
      sum[k] += (re * re + im * im) * scale;
    }
  }
}

}  // namespace detail

namespace {

// The frequency axis divides by the rate: a rate of 0 is a division by zero
// (checked after the empty-input return, as the reference orders it).
void check_rate(double fs) {
  if (fs == 0.0) throw ZeroDivisionError("float division by zero");
}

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

std::vector<double> frame_times(std::size_t nperseg, std::size_t step, std::size_t n_frames, double fs) {
  const double half = static_cast<double>(nperseg) / 2.0;
  const double shift = half / fs;
  std::vector<double> t(n_frames);
  for (std::size_t j = 0; j < n_frames; ++j)
    t[j] = (half + static_cast<double>(j) * static_cast<double>(step)) / fs - shift;
  return t;
}

std::vector<double> frame_times(const Framing& fr, std::size_t n_frames, double fs) {
  return frame_times(fr.nperseg, fr.step, n_frames, fs);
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

// Runs the frames in blocks of 16 to 64 frames (about half a megabyte): each
// frame's bins are converted (`convert(bins, count, dst)`, scaling included)
// into a frame-major block, and the block is then written to the
// frequency-major matrix `out` (row k holds bin k of every frame), one run of
// consecutive frames per row at a time. Used for the float magnitudes.
template <class T, class Convert>
void run_frames(const Framing& fr, std::span<const double> x, T* out, Convert convert) {
  RealFft fft(fr.nperseg);
  const std::size_t nb = fr.n_bins;
  const std::size_t nf = fr.n_frames;
  const auto [ld, per_block] = frame_block_layout(nb);
  std::vector<T> block(per_block * ld);
  for (std::size_t j0 = 0; j0 < nf; j0 += per_block) {
    const std::size_t count = std::min(per_block, nf - j0);
    for (std::size_t b = 0; b < count; ++b) {
      load_frame(fr, x, j0 + b, fft.input());
      fft.execute();
      const std::complex<double>* bins = fft.output();
      convert(bins, nb, block.data() + b * ld);
    }
    detail::transpose_f32(block.data(), ld, count, nb, out + j0, nf);
  }
}

void magnitudes(const std::complex<double>* z, std::size_t n, double scale, float* dst) {
  detail::magnitudes(z, n, scale, dst);
}

StftResult stft_impl(std::span<const double> x, double fs, std::vector<double> win,
                     std::optional<std::size_t> noverlap) {
  StftResult r;
  const Framing fr = make_framing(x.size(), std::move(win), noverlap);
  r.f = rfftfreq(fr.nperseg, 1.0 / fs);
  r.n_freqs = fr.n_bins;
  r.n_frames = fr.n_frames;
  r.t = frame_times(fr, fr.n_frames, fs);
  // Uninitialised storage: each frame's bins are written by the transform,
  // then scaled in place while they are still in cache.
  const std::size_t bytes = r.size() * sizeof(std::complex<double>);
  r.Z.reset(static_cast<std::complex<double>*>(::operator new[](bytes)));
  core::advise_huge_pages(r.Z.get(), bytes);
  RealFft fft(fr.nperseg);
  const double scale = fr.scale;
  for (std::size_t j = 0; j < fr.n_frames; ++j) {
    std::complex<double>* z = r.Z.get() + j * fr.n_bins;
    load_frame(fr, x, j, fft.input());
    fft.execute(z);
    for (std::size_t k = 0; k < fr.n_bins; ++k) z[k] = std::complex<double>(z[k].real() * scale, z[k].imag() * scale);
  }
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
  // Uninitialised storage: every value is written once from the blocks.
  r.mag = FloatBuffer(r.n_freqs * r.n_frames);
  core::advise_huge_pages(r.mag.data(), r.mag.size() * sizeof(float));
  const double scale = fr.scale;
  run_frames(fr, x, r.mag.data(), [scale](const std::complex<double>* z, std::size_t n, float* dst) {
    magnitudes(z, n, scale, dst);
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

// Welch's average over samples of type T; float samples are widened to
// double as they are read, so the result equals that of the widened array.
template <class T>
WelchResult welch_of(std::span<const T> x, double fs, const std::string& window,
                     std::optional<std::size_t> nperseg, std::optional<std::size_t> noverlap) {
  if (nperseg) check_nperseg(*nperseg);
  WelchResult r;
  const std::size_t n = x.size();
  if (n == 0) return r;
  check_rate(fs);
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
  double* const in = fft.input();
  const double* const w = win.data();
  double* const sum = acc.data();
  const double inv_n = static_cast<double>(nps);
  // The sum of a segment of more than 128 values and at most one summation
  // buffer is the sum of its two halves (the first a multiple of 8 long);
  // when the segments overlap by that first half exactly, a segment's second
  // half is the next one's first, and each half is summed once.
  const std::size_t first_half = nps / 2 - (nps / 2) % 8;
  const bool halves = nps > 128 && nps <= 8192 && first_half == step && nps - first_half == step;
  auto half_sum = [](const T* a, std::size_t n) {
    if constexpr (std::is_same_v<T, double>)
      return detail::pairwise_block(a, n);
    else
      return detail::pairwise_block_widened(a, n);
  };
  double next_half = halves && nseg > 0 ? half_sum(x.data(), first_half) : 0.0;
  for (std::size_t s = 0; s < nseg; ++s) {
    const T* const seg = x.data() + s * step;
    double mean;
    if (halves) {
      const double first = next_half;
      next_half = half_sum(seg + first_half, step);
      mean = (0.0 + (first + next_half)) / inv_n;
    } else if constexpr (std::is_same_v<T, double>) {
      mean = detail::numpy_sum(seg, nps) / inv_n;
    } else {
      mean = detail::numpy_sum_widened(seg, nps) / inv_n;
    }
    detail::window_detrended(w, seg, mean, nps, in);
    fft.execute();
    // |X|^2 * scale, doubled for the bins in [1, dbl_end).
    const double* const z = reinterpret_cast<const double*>(fft.output());
    sum[0] += (z[0] * z[0] + z[1] * z[1]) * scale;
    detail::accumulate_density(z, 1, dbl_end, scale, true, sum);
    detail::accumulate_density(z, std::max<std::size_t>(dbl_end, 1), bins, scale, false, sum);
  }
  r.pxx.resize(bins);
  const double cnt = static_cast<double>(nseg);
  for (std::size_t k = 0; k < bins; ++k) r.pxx[k] = nseg > 1 ? acc[k] / cnt : acc[k];
  return r;
}

}  // namespace

WelchResult welch(std::span<const double> x, double fs, const std::string& window,
                  std::optional<std::size_t> nperseg, std::optional<std::size_t> noverlap) {
  return welch_of(x, fs, window, nperseg, noverlap);
}

WelchResult welch(std::span<const float> x, double fs, const std::string& window,
                  std::optional<std::size_t> nperseg, std::optional<std::size_t> noverlap) {
  return welch_of(x, fs, window, nperseg, noverlap);
}

StftResult stft(std::span<const double> x, double fs, const std::string& window, std::size_t nperseg,
                std::optional<std::size_t> noverlap) {
  check_nperseg(nperseg);
  if (x.empty()) return {};
  check_rate(fs);
  return stft_impl(x, fs, named_window(x.size(), window, nperseg), noverlap);
}

StftResult stft(std::span<const double> x, double fs, std::span<const double> window,
                std::optional<std::size_t> noverlap) {
  if (x.empty()) return {};
  check_rate(fs);
  return stft_impl(x, fs, given_window(x.size(), window), noverlap);
}

StftMagnitude stft_magnitude(std::span<const double> x, double fs, const std::string& window,
                             std::size_t nperseg, std::optional<std::size_t> noverlap) {
  check_nperseg(nperseg);
  if (x.empty()) return {};
  check_rate(fs);
  return stft_magnitude_impl(x, fs, named_window(x.size(), window, nperseg), noverlap);
}

StftMagnitude stft_magnitude(std::span<const double> x, double fs, std::span<const double> window,
                             std::optional<std::size_t> noverlap) {
  if (x.empty()) return {};
  check_rate(fs);
  return stft_magnitude_impl(x, fs, given_window(x.size(), window), noverlap);
}

std::size_t stft_frame_count(std::size_t n, std::size_t nperseg, std::size_t noverlap) {
  const std::size_t hop = nperseg - noverlap;
  const std::size_t half = nperseg / 2;
  // The signal is extended by `half` zeros at each end, then padded with
  // zeros to a whole number of hops.
  std::size_t ext = n + 2 * half;
  ext += (hop - (ext - nperseg) % hop) % hop;
  return (ext - nperseg) / hop + 1;
}

void stft_magnitude_blocks(std::span<const float> x, double fs, std::span<const double> window,
                           std::size_t noverlap, float* matrix, StftMagnitude& out, const StftBlockVisitor& visit) {
  const std::size_t nperseg = window.size();
  const std::size_t n = x.size();
  // The block walk below needs at least one whole window of samples and a
  // hop of at least one sample.
  if (n < nperseg) throw ValueError("window is longer than input signal");
  if (noverlap >= nperseg) throw ValueError("noverlap must be less than nperseg.");
  const std::size_t hop = nperseg - noverlap;
  const std::size_t half = nperseg / 2;
  out.n_freqs = nperseg / 2 + 1;
  out.n_frames = stft_frame_count(n, nperseg, noverlap);
  out.mag = FloatBuffer();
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
  for (std::size_t m0 = 0; m0 < out.n_frames; m0 += kStftFramesPerBlock) {
    const std::size_t m1 = std::min(out.n_frames, m0 + kStftFramesPerBlock);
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
    StftMagnitude r = stft_magnitude(y, fs, window, noverlap);
    if (r.n_freqs != out.n_freqs || m1 - first > r.n_frames)
      throw RuntimeError("short-time transform returned an unexpected frame layout");
    if (out.f.empty()) out.f = r.f;
    const float* block = r.mag.data() + (m0 - first);
    if (visit) visit(m0, m1 - m0, block, r.n_frames);
    if (matrix) {
      for (std::size_t k = 0; k < out.n_freqs; ++k) {
        const float* src = block + k * r.n_frames;
        std::copy(src, src + (m1 - m0), matrix + k * out.n_frames + m0);
      }
    }
  }
}

StftMagnitude stft_magnitude(std::span<const float> x, double fs, std::span<const double> window,
                             std::size_t noverlap) {
  StftMagnitude out;
  FloatBuffer mag((window.size() / 2 + 1) * stft_frame_count(x.size(), window.size(), noverlap));
  stft_magnitude_blocks(x, fs, window, noverlap, mag.data(), out, nullptr);
  out.mag = std::move(mag);
  return out;
}

namespace {
// The window length of a frame source, once the signal, rate and overlap are
// known to fit it (checked before any transform is planned).
std::size_t checked_frame_length(std::size_t n, double fs, std::size_t nperseg, std::size_t noverlap) {
  if (n < nperseg) throw ValueError("window is longer than input signal");
  check_rate(fs);
  resolve_noverlap(nperseg, noverlap);
  return nperseg;
}
}  // namespace

FrameMagnitudes::FrameMagnitudes(std::span<const float> x, double fs, std::span<const double> window,
                                 std::size_t noverlap)
    : x_(x), fs_(fs), fft_(checked_frame_length(x.size(), fs, window.size(), noverlap)) {
  const std::size_t n = x.size();
  const std::size_t nperseg = window.size();
  Framing fr = make_framing(n, std::vector<double>(window.begin(), window.end()), noverlap);
  if (stft_frame_count(n, nperseg, fr.noverlap) != fr.n_frames)
    throw RuntimeError("short-time transform framing disagrees with its frame count");
  win_ = std::move(fr.win);
  step_ = fr.step;
  lead_ = fr.lead;
  n_frames_ = fr.n_frames;
  n_bins_ = fr.n_bins;
  scale_ = fr.scale;
}

void FrameMagnitudes::compute(std::size_t frame, float* dst) {
  const std::size_t n = x_.size();
  const std::size_t nperseg = win_.size();
  const std::size_t start = frame * step_;  // in extended coordinates
  double* in = fft_.input();
  const double* wd = win_.data();
  if (start >= lead_ && start - lead_ + nperseg <= n) {
    detail::window_frame(wd, x_.data() + (start - lead_), nperseg, in);
  } else {
    for (std::size_t i = 0; i < nperseg; ++i) {
      const std::size_t e = start + i;
      const bool inside = e >= lead_ && e - lead_ < n;
      in[i] = wd[i] * (inside ? static_cast<double>(x_[e - lead_]) : 0.0);
    }
  }
  fft_.execute();
  magnitudes(fft_.output(), n_bins_, scale_, dst);
}

void FrameMagnitudes::describe(StftMagnitude& out) const {
  out.n_freqs = n_bins_;
  out.n_frames = n_frames_;
  out.f = rfftfreq(win_.size(), 1.0 / fs_);
  out.mag = FloatBuffer();
  out.t = frame_times(win_.size(), step_, n_frames_, fs_);
}

void stft_magnitude_frames(std::span<const float> x, double fs, std::span<const double> window,
                           std::size_t noverlap, float* matrix, StftMagnitude& out, const StftFrameVisitor& visit) {
  FrameMagnitudes frames(x, fs, window, noverlap);
  frames.describe(out);

  // Frames in blocks of about half a megabyte: each frame's magnitudes go to
  // a row of the block (and to `visit` while they are in cache); the block
  // is then written to the frequency-major matrix in one transpose.
  const std::size_t nb = frames.n_bins();
  const std::size_t nf = frames.n_frames();
  const auto [ld, per_block] = frame_block_layout(nb);
  std::vector<float> block(per_block * ld);
  for (std::size_t j0 = 0; j0 < nf; j0 += per_block) {
    const std::size_t count = std::min(per_block, nf - j0);
    for (std::size_t b = 0; b < count; ++b) {
      float* row = block.data() + b * ld;
      frames.compute(j0 + b, row);
      if (visit) visit(j0 + b, row);
    }
    if (matrix) detail::transpose_f32(block.data(), ld, count, nb, matrix + j0, nf);
  }
}

}  // namespace tonewell::dsp
