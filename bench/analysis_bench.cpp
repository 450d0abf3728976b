// Noise analysis timing and memory.
//
//   build-bench/analysis_bench                      the report on a 10-minute
//                                                   recording: FFT-only time,
//                                                   analysis time, their ratio,
//                                                   peak memory
//   build-bench/analysis_bench --benchmark_filter=. timings (Google Benchmark)
//   /usr/bin/time -v build-bench/analysis_bench --analyze-once=60
//                                                   one analysis of a 60-minute
//                                                   recording, for peak memory
//
// The recording: 48 kHz white noise with 50 Hz hum and its harmonics and a
// few steady tones, as float32 samples.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_signal.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/windows.h"

namespace {

namespace infer = tonewell::ai_noise_analyzer::infer;
constexpr double kFs = 48000.0;

std::vector<float> recording(double minutes) { return tonewell::bench::analysis_recording(minutes * 60.0, kFs); }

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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

double peak_resident_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0 / 1e6;
}

// The transforms of the short-time detector alone: every frame of the
// recording (8192 samples, hop 2048, half a window of zeros at each end),
// windowed and transformed through the same cached plan. Only the transforms
// are timed, not the windowing (`with_framing` receives the time of the whole
// loop, windowing included).
double fft_only_seconds(const std::vector<float>& x, std::size_t& transforms, double& with_framing) {
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t nperseg = 8192, noverlap = 6144, hop = nperseg - noverlap, half = nperseg / 2;
  const std::vector<double> w = tonewell::dsp::get_window("blackmanharris", nperseg);
  const std::size_t n_frames = tonewell::dsp::stft_frame_count(x.size(), nperseg, noverlap);
  tonewell::dsp::RealFft fft(nperseg);
  double* in = fft.input();
  double total = 0.0, sink = 0.0;
  for (std::size_t m = 0; m < n_frames; ++m) {
    for (std::size_t i = 0; i < nperseg; ++i) {
      const std::size_t e = m * hop + i;  // position in the zero-extended signal
      in[i] = e >= half && e - half < x.size() ? w[i] * static_cast<double>(x[e - half]) : 0.0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    fft.execute();
    total += seconds_since(t0);
    sink += fft.output()[1].real();
  }
  benchmark::DoNotOptimize(sink);
  with_framing = seconds_since(start);
  transforms = n_frames;
  return total;
}

// The transforms of Welch's average in the same analysis (segments of
// 8192 samples, half overlapping), through the same cached plan: the rest of
// the analysis' FFT work, reported beside the target's measure.
double welch_fft_seconds(const std::vector<float>& x, std::size_t& transforms) {
  constexpr std::size_t nperseg = 8192, step = nperseg / 2;
  const std::vector<double> w = tonewell::dsp::get_window("hann", nperseg);
  tonewell::dsp::RealFft fft(nperseg);
  double* in = fft.input();
  const std::size_t nseg = (x.size() - step) / step;
  double total = 0.0, sink = 0.0;
  for (std::size_t s = 0; s < nseg; ++s) {
    for (std::size_t i = 0; i < nperseg; ++i) in[i] = w[i] * static_cast<double>(x[s * step + i]);
    const auto t0 = std::chrono::steady_clock::now();
    fft.execute();
    total += seconds_since(t0);
    sink += fft.output()[1].real();
  }
  benchmark::DoNotOptimize(sink);
  transforms = nseg;
  return total;
}

// One run: the FFT-only time, the whole analysis (and the first alone),
// their ratio and the peak memory against the float32 magnitude matrix.
int report() {
  const std::vector<float>& x = ten_minutes();
  const double before_mb = resident_mb();
  // The three measures taken in turn, five rounds, each the best of its
  // rounds: the machine's drift then weighs on all of them alike.
  constexpr int kRounds = 5;
  std::size_t transforms = 0, welch_transforms = 0;
  double fft_s = 1e300, framed_s = 1e300, welch_s = 1e300;
  double analysis_s = 1e300, first_s = 0.0;
  std::size_t n_frames = 0, nperseg = 0, peaks = 0;
  for (int r = 0; r < kRounds; ++r) {
    double framed = 0.0;
    fft_s = std::min(fft_s, fft_only_seconds(x, transforms, framed));
    framed_s = std::min(framed_s, framed);
    welch_s = std::min(welch_s, welch_fft_seconds(x, welch_transforms));
    const auto t0 = std::chrono::steady_clock::now();
    const tonewell::Value rec = infer::analyze_noise(x, kFs);
    const double s = seconds_since(t0);
    if (r == 0) first_s = s;
    analysis_s = std::min(analysis_s, s);
    nperseg = rec["diagnostics"]["stft_params"]["nperseg"].get<std::size_t>();
    n_frames = rec["diagnostics"]["frame_peaks_hz"].size();
    peaks = rec["tonal_peaks"].size();
  }
  const double matrix_mb = static_cast<double>((nperseg / 2 + 1) * n_frames * sizeof(float)) / 1e6;
  const double peak_mb = peak_resident_mb();
  std::printf("signal            10 min at 48 kHz, %zu samples (%.1f MB float32), %zu tonal peaks\n", x.size(),
              static_cast<double>(x.size() * sizeof(float)) / 1e6, peaks);
  std::printf("FFT only          %.3f s  (%zu transforms of %zu points; %.3f s with the windowing)\n", fft_s,
              transforms, nperseg, framed_s);
  std::printf("analyze_noise     %.3f s  (best of %d; the first, on fresh pages, %.3f s)\n", analysis_s, kRounds,
              first_s);
  std::printf("ratio             %.2f  (%.2f against the transforms with the windowing; first run %.2f)\n",
              analysis_s / fft_s, analysis_s / framed_s, first_s / fft_s);
  std::printf("all transforms    %.3f s  (with Welch's %zu; ratio %.2f against them)\n", fft_s + welch_s,
              welch_transforms, analysis_s / (fft_s + welch_s));
  std::printf("magnitude matrix  %.1f MB  (%zu bins x %zu frames, float32)\n", matrix_mb, nperseg / 2 + 1, n_frames);
  std::printf("peak resident     %.1f MB  (%.2f x matrix; %.1f MB above the samples, %.2f x matrix)\n", peak_mb,
              peak_mb / matrix_mb, peak_mb - before_mb, (peak_mb - before_mb) / matrix_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return report();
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
