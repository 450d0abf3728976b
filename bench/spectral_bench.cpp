// Welch and short-time spectra on a 10-minute 48 kHz signal (deterministic
// noise plus tones), at the segment sizes the analysis uses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tonewell/dsp/spectral.h"

namespace {

constexpr double kFs = 48000.0;

// The signal is built on the first call and kept for the whole process, so every benchmark reads
// the same 600 × 48000 = 28,800,000 doubles (about 230 MB). The benchmarks call this before their
// timing loop, which keeps generation out of the measured time.
const std::vector<double>& ten_minutes() {
  static const std::vector<double> x = [] {
    const std::size_t n = static_cast<std::size_t>(600 * kFs);
    std::vector<double> v(n);
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
      // Unsigned overflow gives the modulo 2^64 this generator relies on, and the fixed seed makes
      // each run see identical noise. The top 53 bits times 2^-53 lie in [0, 1), so the noise lies
      // in [-0.5, 0.5).
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
      const double t = static_cast<double>(i) / kFs;
      v[i] = noise + std::sin(2.0 * std::numbers::pi * 50.0 * t) + 0.3 * std::sin(2.0 * std::numbers::pi * 1234.5 * t);
    }
    return v;
  }();
  return x;
}

void BM_welch(benchmark::State& state) {
  const auto& x = ten_minutes();
  const std::size_t nperseg = static_cast<std::size_t>(state.range(0));
  const std::size_t noverlap = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto r = tonewell::dsp::welch(x, kFs, "hann", nperseg, noverlap);
    benchmark::DoNotOptimize(r.pxx.data());
  }
}
// Each pair is segment length and overlap, so the hop is their difference: 8192 - 6144 = 2048
// samples, and 256 - 128 = 128. The iteration count is pinned at three instead of being chosen by
// the library.
BENCHMARK(BM_welch)->Args({8192, 6144})->Args({256, 128})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_stft_magnitude(benchmark::State& state) {
  const auto& x = ten_minutes();
  const std::size_t nperseg = static_cast<std::size_t>(state.range(0));
  const std::size_t noverlap = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto r = tonewell::dsp::stft_magnitude(x, kFs, "blackmanharris", nperseg, noverlap);
    benchmark::DoNotOptimize(r.mag.data());
  }
}
BENCHMARK(BM_stft_magnitude)->Args({8192, 6144})->Args({4096, 3072})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_stft(benchmark::State& state) {
  const auto& x = ten_minutes();
  const std::size_t nperseg = static_cast<std::size_t>(state.range(0));
  const std::size_t noverlap = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto r = tonewell::dsp::stft(x, kFs, "blackmanharris", nperseg, noverlap);
    benchmark::DoNotOptimize(r.Z.data());
  }
}
BENCHMARK(BM_stft)->Args({8192, 6144})->Args({4096, 3072})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
