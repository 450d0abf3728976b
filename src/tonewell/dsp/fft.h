#pragma once
// Real FFTs through FFTW3 (double precision), plans cached per length.
// Any length is accepted, primes included. Single-threaded.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace tonewell::dsp {

// numpy.fft.rfft(x, n): n/2 + 1 bins; x is zero-padded or truncated to n
// (n == 0 means x.size()).
std::vector<std::complex<double>> rfft(std::span<const double> x, std::size_t n = 0);

// numpy.fft.irfft(X, n): n real samples (n == 0 means 2 * (X.size() - 1)).
std::vector<double> irfft(std::span<const std::complex<double>> X, std::size_t n = 0);

// A reusable forward transform of one length: for loops over many frames.
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  std::size_t size() const { return n_; }
  // in: n samples; out: n/2 + 1 bins.
  void forward(const double* in, std::complex<double>* out);
  // In-place use without copies: fill input() with n samples, execute(),
  // read n/2 + 1 bins from output().
  double* input() { return in_; }
  void execute();
  // The same transform of input(), the n/2 + 1 bins written to out (FFTW
  // writes straight into out when it is 16-byte aligned, else they are copied).
  void execute(std::complex<double>* out);
  const std::complex<double>* output() const;
  std::complex<double>* output();
  // The inverse of output()'s n/2 + 1 bins into input(), unnormalised (n
  // times the samples); output() is overwritten.
  void execute_inverse();

 private:
  std::size_t n_;
  void* plan_;
  double* in_;
  void* out_;
};

}  // namespace tonewell::dsp
