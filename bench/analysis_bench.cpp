// Noise analysis timing and memory.
//
//   build-bench/analysis_bench                      timings (Google Benchmark)
//   /usr/bin/time -v build-bench/analysis_bench --analyze-once=60
//                                                   one analysis of a 60-minute
//                                                   recording, for peak memory
//
// The recording: 48 kHz white noise with 50 Hz hum and its harmonics and a
// few steady tones, as float32 samples.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tonewell/ai_noise_analyzer/infer.h"

namespace {

namespace infer = tonewell::ai_noise_analyzer::infer;
constexpr double kFs = 48000.0;

std::vector<float> recording(double minutes) {
  const auto n = static_cast<std::size_t>(minutes * 60.0 * kFs);
  std::vector<float> x(n);
  std::mt19937_64 rng(1234);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const double tones[][2] = {{50.0, 0.3}, {100.0, 0.12}, {150.0, 0.08}, {1000.0, 0.1}, {3150.0, 0.05}, {7777.0, 0.03}};
  for (std::size_t i = 0; i < n; ++i) {
    double v = noise(rng);
    const double t = static_cast<double>(i) / kFs;
    for (const auto& tn : tones) v += tn[1] * std::sin(2.0 * 3.141592653589793 * tn[0] * t);
    x[i] = static_cast<float>(v);
  }
  return x;
}

const std::vector<float>& ten_minutes() {
  static const std::vector<float> x = recording(10.0);
  return x;
}

void BM_AnalyzeNoise10Min(benchmark::State& state) {
  const auto& x = ten_minutes();
  std::size_t peaks = 0;
  for (auto _ : state) {
    tonewell::Value rec = infer::analyze_noise(x, kFs);
    peaks = rec["tonal_peaks"].size();
    benchmark::DoNotOptimize(rec);
  }
  state.counters["tonal_peaks"] = static_cast<double>(peaks);
}
BENCHMARK(BM_AnalyzeNoise10Min)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DetectTonalsStft10Min(benchmark::State& state) {
  const auto& x = ten_minutes();
  for (auto _ : state) {
    infer::StftTonals r = infer::detect_tonals_stft(x, kFs, 8192, 6144);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectTonalsStft10Min)->Unit(benchmark::kMillisecond)->Iterations(3);

// The tracker alone on the per-frame peaks of the 10-minute recording.
void BM_SimpleTrack10Min(benchmark::State& state) {
  static const infer::StftTonals r = infer::detect_tonals_stft(ten_minutes(), kFs, 8192, 6144);
  std::size_t points = 0;
  for (const auto& f : r.frame_peaks_hz) points += f.size();
  std::size_t tracks = 0;
  for (auto _ : state) {
    auto t = infer::simple_track(r.frame_peaks_hz, 20.0);
    tracks = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["frames"] = static_cast<double>(r.frame_peaks_hz.size());
  state.counters["peaks"] = static_cast<double>(points);
  state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_SimpleTrack10Min)->Unit(benchmark::kMillisecond)->Iterations(5);

int analyze_once(double minutes) {
  const std::vector<float> x = recording(minutes);
  const tonewell::Value rec = infer::analyze_noise(x, kFs);
  const std::size_t nperseg = rec["diagnostics"]["stft_params"]["nperseg"].get<std::size_t>();
  const std::size_t n_frames = rec["diagnostics"]["frame_peaks_hz"].size();
  const double matrix_mb = static_cast<double>((nperseg / 2 + 1) * n_frames * sizeof(float)) / 1e6;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const double peak_mb = static_cast<double>(ru.ru_maxrss) * 1024.0 / 1e6;
  std::printf("minutes %.1f  samples %zu  frames %zu  tonal_peaks %zu\n", minutes, x.size(), n_frames,
              rec["tonal_peaks"].size());
  std::printf("magnitude matrix %.1f MB  input %.1f MB  peak resident %.1f MB  (%.2f x matrix)\n", matrix_mb,
              static_cast<double>(x.size() * sizeof(float)) / 1e6, peak_mb, peak_mb / matrix_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* flag = "--analyze-once=";
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return analyze_once(std::atof(argv[i] + std::strlen(flag)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
