#include "tonewell/dsp/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace tonewell::dsp {
namespace {

// One plan per length and direction, made once and kept for the life of the
// process (FFTW_ESTIMATE: deterministic, no timing runs). Plans are executed
// on other aligned buffers through FFTW's new-array interface.
struct PlanCache {
  std::map<std::size_t, fftw_plan> r2c;
  std::map<std::size_t, fftw_plan> c2r;
};

PlanCache& cache() {
  static PlanCache* c = new PlanCache();  // never destroyed: plans outlive static teardown
  return *c;
}

template <class T>
T* alloc(std::size_t count) {
  void* p = fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// An FFTW buffer freed when it leaves scope, for the scratch arrays a plan is
// made on (so a failed second allocation does not leak the first).
template <class T>
struct Scratch {
  explicit Scratch(std::size_t count) : p(alloc<T>(count)) {}
  ~Scratch() { fftw_free(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* p;
};

fftw_plan r2c_plan(std::size_t n) {
  auto& m = cache().r2c;
  auto it = m.find(n);
  if (it != m.end()) return it->second;
  Scratch<double> in(n);
  Scratch<fftw_complex> out(n / 2 + 1);
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.p, out.p, FFTW_ESTIMATE);
  if (p == nullptr) throw std::bad_alloc();
  m.emplace(n, p);
  return p;
}

fftw_plan c2r_plan(std::size_t n) {
  auto& m = cache().c2r;
  auto it = m.find(n);
  if (it != m.end()) return it->second;
  Scratch<fftw_complex> in(n / 2 + 1);
  Scratch<double> out(n);
  fftw_plan p = fftw_plan_dft_c2r_1d(static_cast<int>(n), in.p, out.p, FFTW_ESTIMATE);
  if (p == nullptr) throw std::bad_alloc();
  m.emplace(n, p);
  return p;
}

}  // namespace

std::vector<std::complex<double>> rfft(std::span<const double> x, std::size_t n) {
  if (n == 0) n = x.size();
  if (n == 0) return {};
  RealFft f(n);
  double* in = f.input();
  const std::size_t m = std::min(n, x.size());
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m), in);
  std::fill(in + m, in + n, 0.0);
  f.execute();
  const std::complex<double>* out = f.output();
  return std::vector<std::complex<double>>(out, out + n / 2 + 1);
}

std::vector<double> irfft(std::span<const std::complex<double>> X, std::size_t n) {
  if (n == 0) n = X.empty() ? 0 : 2 * (X.size() - 1);
  if (n == 0) return {};
  const std::size_t bins = n / 2 + 1;
  RealFft f(n);  // owns the buffers: nothing leaks when an allocation throws
  std::complex<double>* in = f.output();
  for (std::size_t k = 0; k < bins; ++k) in[k] = k < X.size() ? X[k] : std::complex<double>(0.0, 0.0);
  // The imaginary parts of the DC and Nyquist bins do not enter a real signal.
  in[0].imag(0.0);
  if (n % 2 == 0) in[bins - 1].imag(0.0);
  f.execute_inverse();
  const double fct = 1.0 / static_cast<double>(n);
  const double* out = f.input();
  std::vector<double> r(out, out + n);
  for (double& v : r) v *= fct;
  return r;
}

RealFft::RealFft(std::size_t n) : n_(n), plan_(nullptr), in_(nullptr), out_(nullptr) {
  if (n_ == 0) return;
  plan_ = r2c_plan(n_);
  in_ = alloc<double>(n_);
  try {
    out_ = alloc<fftw_complex>(n_ / 2 + 1);
  } catch (...) {
    fftw_free(in_);
    throw;
  }
}

RealFft::~RealFft() {
  if (in_ != nullptr) fftw_free(in_);
  if (out_ != nullptr) fftw_free(out_);
}

void RealFft::execute() {
  if (n_ == 0) return;
  fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), in_, static_cast<fftw_complex*>(out_));
}

void RealFft::execute(std::complex<double>* out) {
  if (n_ == 0) return;
  double* o = reinterpret_cast<double*>(out);
  if (fftw_alignment_of(o) == fftw_alignment_of(reinterpret_cast<double*>(out_))) {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), in_, reinterpret_cast<fftw_complex*>(out));
    return;
  }
  execute();
  std::memcpy(static_cast<void*>(out), out_, (n_ / 2 + 1) * sizeof(fftw_complex));
}

void RealFft::forward(const double* in, std::complex<double>* out) {
  if (n_ == 0) return;
  std::memcpy(in_, in, n_ * sizeof(double));
  execute();
  std::memcpy(static_cast<void*>(out), out_, (n_ / 2 + 1) * sizeof(fftw_complex));
}

const std::complex<double>* RealFft::output() const {
  return reinterpret_cast<const std::complex<double>*>(out_);
}

std::complex<double>* RealFft::output() { return reinterpret_cast<std::complex<double>*>(out_); }

void RealFft::execute_inverse() {
  if (n_ == 0) return;
  fftw_execute_dft_c2r(c2r_plan(n_), static_cast<fftw_complex*>(out_), in_);
}

}  // namespace tonewell::dsp
