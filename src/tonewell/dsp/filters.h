#pragma once
// Filter design, filtering and frequency responses with scipy.signal's
// defaults. Second-order sections are rows of six: b0 b1 b2 a0 a1 a2.
#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tonewell::dsp {

using Section = std::array<double, 6>;
using Sos = std::vector<Section>;

struct TransferFunction {
  std::vector<double> b;
  std::vector<double> a;
};

// scipy.signal.butter(N, Wn, btype, fs=fs, output='sos'), btype "lowpass"
// or "highpass". Wn in Hz when fs is given (fs > 0), otherwise normalised to
// Nyquist (0 < Wn < 1, else ValueError).
Sos butter_sos(int order, double wn, std::string_view btype, double fs = 0.0);
TransferFunction butter_ba(int order, double wn, std::string_view btype, double fs = 0.0);

// scipy.signal.iirnotch(w0, Q, fs=2.0): w0 in the units of fs.
// w0 outside [0, fs/2] (or NaN) raises ValueError "w0 should be such that
// 0 < w0 < 1" (the ends themselves are accepted); fs = 0 or Q = 0 raise
// ZeroDivisionError.
TransferFunction iirnotch(double w0, double Q, double fs = 2.0);

// scipy.signal.tf2sos(b, a) with pairing 'nearest', any order: the roots of
// b and a (closed form for quadratics, companion-matrix eigenvalues above),
// then SciPy's pole-zero pairing.
Sos tf2sos(std::span<const double> b, std::span<const double> a);

// scipy.signal.firwin(numtaps, cutoff, window, pass_zero=True, scale=True,
// fs=fs) for one cutoff (a low-pass). cutoff in the units of fs (fs none
// means normalised to Nyquist = 1). Errors as SciPy: "Invalid cutoff
// frequency: ..." when the normalised cutoff is not inside (0, 1) or is NaN.
std::vector<double> firwin(std::size_t numtaps, double cutoff, std::string_view window = "hamming",
                           double fs = 0.0);

struct FrequencyResponse {
  std::vector<double> w;                 // rad/sample, or Hz when fs was given
  std::vector<std::complex<double>> h;
};

// scipy.signal.freqz(b, a, worN, whole=False, fs): worN points on
// [0, pi) (grid k * pi / worN), converted to Hz as w * fs / (2 pi) when fs > 0.
FrequencyResponse freqz(std::span<const double> b, std::span<const double> a,
                        std::size_t worN = 512, double fs = 0.0);
// scipy.signal.sosfreqz(sos, worN, whole=False, fs).
FrequencyResponse sosfreqz(const Sos& sos, std::size_t worN = 512, double fs = 0.0);
// Response at given frequencies (Hz when fs > 0, else rad/sample).
FrequencyResponse freqz_at(std::span<const double> b, std::span<const double> a,
                           std::span<const double> freqs, double fs = 0.0);

// scipy.signal.sosfilt(sos, x): zero initial state. No sections or a0 != 1
// raise ValueError; an empty x gives an empty result.
std::vector<double> sosfilt(const Sos& sos, std::span<const double> x);
// The same filter computed in place over `y` (bit for bit sosfilt's result),
// for sample arrays too long to copy.
void sosfilt_inplace(const Sos& sos, std::span<double> y);
// scipy.signal.lfilter(b, a, x): zero initial state; a[0] == 0, an empty b
// or an empty a raise ValueError; b and a are normalised by a[0]; an empty x
// gives an empty result. A long FIR input is convolved by overlap-add FFTs
// (agreeing with direct summation to rounding).
std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x);

// Samples per chunk of lfilter_fir_inplace.
inline constexpr std::size_t kFirChunk = std::size_t{1} << 16;

// y = lfilter(b, [1.0], y) computed in place: up to kFirChunk samples
// exactly as lfilter; longer inputs chunk by chunk, each chunk with the
// len(b) - 1 samples before it, so that no second signal-sized buffer is
// needed (agreeing with lfilter on the whole input to rounding). An empty b
// raises ValueError as lfilter does.
void lfilter_fir_inplace(std::span<const double> b, std::span<double> y);

// scipy.signal.medfilt(x, kernel_size): zero-padded ends; an even kernel
// raises ValueError "Each element of kernel_size should be odd."; a kernel
// longer than x is fine (the window is then mostly padding). NaN ranks above
// every number.
std::vector<double> medfilt(std::span<const double> x, std::size_t kernel_size = 3);

}  // namespace tonewell::dsp
