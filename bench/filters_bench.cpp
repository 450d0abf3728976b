// sosfilt (a 2nd-order high-pass section and a notch section) and lfilter
// (a 101-tap FIR) on a 10-minute signal at 48 kHz, and medfilt with a
// kernel of 5; bench/scipy_filters.py times the same calls in SciPy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tonewell/dsp/filters.h"

namespace {

constexpr double kFs = 48000.0;
constexpr std::size_t kSamples = static_cast<std::size_t>(600 * kFs);

const std::vector<double>& signal() {
  static const std::vector<double> x = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist;
    std::vector<double> v(kSamples);
    for (double& s : v) s = dist(rng);
    return v;
  }();
  return x;
}

void BM_Sosfilt(benchmark::State& state) {
  using namespace tonewell::dsp;
  Sos sos = butter_sos(2, 20.0, "highpass", kFs);
  const TransferFunction notch = iirnotch(50.0, 30.0, kFs);
  const Sos ns = tf2sos(notch.b, notch.a);
  sos.insert(sos.end(), ns.begin(), ns.end());
  const std::vector<double>& x = signal();
  for (auto _ : state) benchmark::DoNotOptimize(sosfilt(sos, x));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * x.size()));
}

void BM_LfilterFir101(benchmark::State& state) {
  using namespace tonewell::dsp;
  const std::vector<double> taps = firwin(101, 10800.0, "hamming", kFs);
  const std::vector<double> one{1.0};
  const std::vector<double>& x = signal();
  for (auto _ : state) benchmark::DoNotOptimize(lfilter(taps, one, x));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * x.size()));
}

// The despiking median filter (kernel 5) over the same signal.
void BM_Medfilt5(benchmark::State& state) {
  const std::vector<double>& x = signal();
  for (auto _ : state) benchmark::DoNotOptimize(tonewell::dsp::medfilt(x, 5));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * x.size()));
}

}  // namespace

BENCHMARK(BM_Sosfilt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LfilterFir101)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Medfilt5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
