// The per-frame kernels of the noise analysis, each alone on the data the
// analysis gives it:
//
//   build-bench/kernels_bench
//
//   FrameMedian/<bins>   the median level of every frame (dsp::median_magnitude_db)
//   FrameMedianRun/<bins>/<level>  the same along consecutive frames, each
//                        selection starting from the band of the last
//                        (SelectionState), the vector forms capped at level
//                        (0 SSE2: no band, 1 AVX2, 2 AVX-512)
//   BinMedian14064       the median of 14064 magnitudes (dsp::median_select)
//   MedianRayleigh/<n>   the median of n Rayleigh-distributed values
//   FramePeaks/<bins>/<level>  the peak search of every frame at its median
//                        + 8 dB (dsp::find_peaks_of_magnitude_db), the vector
//                        forms capped at level
//   Magnitudes/<bins>    transform bins to float magnitudes
//   MagnitudesForm/<bins>/<form>  the same through one vector form (0 SSE2,
//                        1 AVX2, 2 AVX-512)
//   FrameWindowing/<bins>  one frame of float samples windowed into the
//                        transform's input (dsp::detail::window_frame)
//   FrameMagnitudes/<bins> one frame windowed, transformed and turned into
//                        magnitudes (dsp::FrameMagnitudes::compute), the
//                        frames taken in order
//   FrameMagnitudes10Min every frame of a 10-minute recording so (per
//                        recording)
//   Welch10Min           Welch's average of a 10-minute float recording
//                        (hann, 8192 points)
//   Welch10MinForm/<form>  the same through one vector form
//   TimeDomainLevels10Min  rms, peak and crest of the same recording
//   RankStoreFill10Min   a rank store filled with the short-time magnitudes
//                        of the analysis' 10-minute recording (4097 bins x
//                        14064 frames), in the analysis' blocks
//   RankStoreBinMedians10Min  that store's median of every bin
//   RankStoreLocalFloors10Min the middles of the recording's six tones'
//                        local floor bins (five bins each)
//
// The frames are those of the short-time transform of the analysis
// benchmark's recording (48 kHz white noise with hum, harmonics and steady
// tones): 8192 points (4097 bins) as in the default mode, 4096 points (2049
// bins) as in the sensitive mode, three quarters overlap, Blackman-Harris.
// Times are per frame (per recording for the last two).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_signal.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/cpu.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/peaks.h"
#include "tonewell/dsp/rank_store.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace {

namespace dsp = tonewell::dsp;
constexpr double kFs = 48000.0;

std::vector<float> recording(double seconds) { return tonewell::bench::analysis_recording(seconds, kFs); }

const std::vector<float>& twenty_seconds() {
  static const std::vector<float> x = recording(20.0);
  return x;
}

// Ten minutes of uniform noise (the Welch and level kernels do not depend on
// the content).
const std::vector<float>& ten_minutes_noise() {
  static const std::vector<float> x = [] {
    std::vector<float> v(static_cast<std::size_t>(600.0 * kFs));
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& e : v) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      e = static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5);
    }
    return v;
  }();
  return x;
}

// The frames (frame-major, n_bins values each) of the recording.
struct Frames {
  std::size_t n_bins = 0;
  std::size_t n_frames = 0;
  std::vector<float> mag;
  const float* frame(std::size_t m) const { return mag.data() + m * n_bins; }
};

// Every frame of the 20-second recording into fr.mag; returns their number.
std::size_t transform_all(std::size_t nperseg, Frames& fr) {
  const std::vector<double> w = dsp::get_window("blackmanharris", nperseg);
  dsp::StftMagnitude out;
  fr.n_bins = nperseg / 2 + 1;
  dsp::stft_magnitude_frames(twenty_seconds(), kFs, w, nperseg * 3 / 4, nullptr, out,
                             [&](std::size_t, const float* m) { fr.mag.insert(fr.mag.end(), m, m + fr.n_bins); });
  return out.n_frames;
}

const Frames& frames_of(std::size_t nperseg) {
  static Frames cache[2];
  Frames& fr = cache[nperseg == 8192 ? 0 : 1];
  if (fr.n_bins == 0) {
    const std::size_t all = transform_all(nperseg, fr);
    // 48 frames spread over the recording, about 800 kB (8192 points): in
    // the analysis each frame is searched while it is in cache, right after
    // its transform, and these stay in the second-level cache; they are
    // still too many for the branch predictor to learn.
    fr.n_frames = 48;
    for (std::size_t m = 0; m < fr.n_frames; ++m)
      std::copy_n(fr.mag.begin() + static_cast<std::ptrdiff_t>((m * all / fr.n_frames) * fr.n_bins), fr.n_bins,
                  fr.mag.begin() + static_cast<std::ptrdiff_t>(m * fr.n_bins));
    fr.mag.resize(fr.n_frames * fr.n_bins);
  }
  return fr;
}

std::size_t nperseg_of(std::size_t bins) { return (bins - 1) * 2; }

void BM_FrameMedian(benchmark::State& state) {
  const Frames& fr = frames_of(nperseg_of(static_cast<std::size_t>(state.range(0))));
  std::vector<float> scratch;
  std::size_t m = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::median_magnitude_db({fr.frame(m), fr.n_bins}, scratch));
    if (++m == fr.n_frames) m = 0;
  }
}
BENCHMARK(BM_FrameMedian)->Arg(4097)->Arg(2049);

// 48 consecutive frames of the recording (the middle of it).
const Frames& run_of(std::size_t nperseg) {
  static Frames cache[2];
  Frames& fr = cache[nperseg == 8192 ? 0 : 1];
  if (fr.n_bins == 0) {
    const std::size_t all = transform_all(nperseg, fr);
    fr.n_frames = 48;
    fr.mag.erase(fr.mag.begin(), fr.mag.begin() + static_cast<std::ptrdiff_t>(all / 2 * fr.n_bins));
    fr.mag.resize(fr.n_frames * fr.n_bins);
  }
  return fr;
}

// The median level of consecutive frames as the analysis takes it, the band
// of each selection carried to the next (dsp::SelectionState).
void BM_FrameMedianRun(benchmark::State& state) {
  const Frames& fr = run_of(nperseg_of(static_cast<std::size_t>(state.range(0))));
  const tonewell::core::ScopedSimdCap cap(static_cast<tonewell::core::SimdLevel>(state.range(1)));
  dsp::SelectionState sel;
  std::size_t m = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::median_magnitude_db({fr.frame(m), fr.n_bins}, sel));
    if (++m == fr.n_frames) m = 0;
  }
}
BENCHMARK(BM_FrameMedianRun)->Args({4097, 2})->Args({4097, 1})->Args({4097, 0})->Args({2049, 2});

// The median of 14064 magnitudes, as the noise floor takes it along each
// bin of a 10-minute recording: runs of the frames' magnitudes.
void BM_BinMedian14064(benchmark::State& state) {
  const Frames& fr = frames_of(8192);
  constexpr std::size_t n = 14064;
  const std::size_t runs = fr.mag.size() / n;
  std::vector<float> scratch;
  std::size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::median_select({fr.mag.data() + r * n, n}, scratch));
    if (++r == runs) r = 0;
  }
}
BENCHMARK(BM_BinMedian14064);

// The median of n Rayleigh-distributed values (the selection around its
// switch points); 64 sets of each size, taken in turn.
void BM_MedianRayleigh(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t sets = std::max<std::size_t>(1, std::min<std::size_t>(64, (std::size_t{1} << 22) / n));
  std::vector<float> x(n * sets);
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1e-3f);
  for (auto& v : x) {
    const float a = g(rng), b = g(rng);
    v = std::sqrt(a * a + b * b);
  }
  std::vector<float> scratch;
  std::size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::median_select({x.data() + r * n, n}, scratch));
    if (++r == sets) r = 0;
  }
}
BENCHMARK(BM_MedianRayleigh)->Arg(48)->Arg(64)->Arg(256)->Arg(1023)->Arg(1024)->Arg(70001)->Arg(1 << 20)->Arg((1 << 20) + 1);

void BM_FramePeaks(benchmark::State& state) {
  const Frames& fr = frames_of(nperseg_of(static_cast<std::size_t>(state.range(0))));
  const tonewell::core::ScopedSimdCap cap(static_cast<tonewell::core::SimdLevel>(state.range(1)));
  std::vector<float> scratch;
  std::vector<double> heights(fr.n_frames);
  for (std::size_t m = 0; m < fr.n_frames; ++m)
    heights[m] = static_cast<double>(dsp::median_magnitude_db({fr.frame(m), fr.n_bins}, scratch)) + 8.0;
  std::vector<std::uint32_t> peaks;
  dsp::LevelCache cache;
  std::size_t m = 0, found = 0;
  for (auto _ : state) {
    dsp::find_peaks_of_magnitude_db({fr.frame(m), fr.n_bins}, heights[m], 3.0, peaks, cache);
    found += peaks.size();
    if (++m == fr.n_frames) m = 0;
  }
  state.counters["peaks_per_frame"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FramePeaks)->Args({4097, 2})->Args({4097, 0})->Args({2049, 2});

void BM_Magnitudes(benchmark::State& state) {
  const std::size_t nperseg = nperseg_of(static_cast<std::size_t>(state.range(0)));
  dsp::RealFft fft(nperseg);
  const std::vector<float>& x = twenty_seconds();
  for (std::size_t i = 0; i < nperseg; ++i) fft.input()[i] = static_cast<double>(x[i]);
  fft.execute();
  std::vector<float> out(nperseg / 2 + 1);
  for (auto _ : state) {
    dsp::detail::magnitudes(fft.output(), out.size(), 1.0 / 3000.0, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Magnitudes)->Arg(4097)->Arg(2049);

// The same through each vector form (0 SSE2, 1 AVX2, 2 AVX-512).
void BM_MagnitudesForm(benchmark::State& state) {
  const auto level = static_cast<tonewell::core::SimdLevel>(state.range(1));
  tonewell::core::ScopedSimdCap cap(level);
  if (tonewell::core::simd_level() != level) {
    state.SkipWithError("the processor lacks this form");
    return;
  }
  BM_Magnitudes(state);
}
BENCHMARK(BM_MagnitudesForm)->ArgsProduct({{4097}, {0, 1, 2}});

void BM_FrameWindowing(benchmark::State& state) {
  const std::size_t nperseg = nperseg_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<double> w = dsp::get_window("blackmanharris", nperseg);
  const std::vector<float>& x = twenty_seconds();
  dsp::RealFft fft(nperseg);
  const std::size_t hop = nperseg / 4, frames = (x.size() - nperseg) / hop;
  std::size_t m = 0;
  for (auto _ : state) {
    dsp::detail::window_frame(w.data(), x.data() + m * hop, nperseg, fft.input());
    benchmark::DoNotOptimize(fft.input());
    benchmark::ClobberMemory();
    m = m + 1 == frames ? 0 : m + 1;
  }
}
BENCHMARK(BM_FrameWindowing)->Arg(4097)->Arg(2049);

void BM_FrameMagnitudes(benchmark::State& state) {
  const std::size_t nperseg = nperseg_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<double> w = dsp::get_window("blackmanharris", nperseg);
  dsp::FrameMagnitudes frames(twenty_seconds(), kFs, w, nperseg * 3 / 4);
  std::vector<float> out(frames.n_bins());
  std::size_t m = 0;
  for (auto _ : state) {
    frames.compute(m, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    m = m + 1 == frames.n_frames() ? 0 : m + 1;
  }
}
BENCHMARK(BM_FrameMagnitudes)->Arg(4097)->Arg(2049);

// Every frame of the 10-minute recording in order (8192 points, three
// quarters overlap): the samples come from memory, not from the cache.
void BM_FrameMagnitudes10Min(benchmark::State& state) {
  const std::vector<double> w = dsp::get_window("blackmanharris", 8192);
  dsp::FrameMagnitudes frames(ten_minutes_noise(), kFs, w, 6144);
  std::vector<float> out(frames.n_bins());
  for (auto _ : state) {
    for (std::size_t m = 0; m < frames.n_frames(); ++m) {
      frames.compute(m, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_FrameMagnitudes10Min)->Unit(benchmark::kMillisecond);

void BM_Welch10Min(benchmark::State& state) {
  const std::vector<float>& x = ten_minutes_noise();
  for (auto _ : state) {
    dsp::WelchResult r = dsp::welch(x, kFs, "hann", 8192, std::nullopt);
    benchmark::DoNotOptimize(r.pxx.data());
  }
}
BENCHMARK(BM_Welch10Min)->Unit(benchmark::kMillisecond);

// The same through each vector form (0 SSE2, 1 AVX2, 2 AVX-512).
void BM_Welch10MinForm(benchmark::State& state) {
  const auto level = static_cast<tonewell::core::SimdLevel>(state.range(0));
  tonewell::core::ScopedSimdCap cap(level);
  if (tonewell::core::simd_level() != level) {
    state.SkipWithError("the processor lacks this form");
    return;
  }
  BM_Welch10Min(state);
}
BENCHMARK(BM_Welch10MinForm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The transforms Welch's loop makes, alone: the share of Welch's time that
// is not the loop around them.
void BM_Welch10MinTransformsOnly(benchmark::State& state) {
  const std::vector<float>& x = ten_minutes_noise();
  constexpr std::size_t nps = 8192, step = 4096;
  dsp::RealFft fft(nps);
  for (auto _ : state) {
    for (std::size_t s = 0; s + nps <= x.size(); s += step) {
      fft.input()[0] = static_cast<double>(x[s]);
      fft.execute();
      benchmark::DoNotOptimize(fft.output());
    }
  }
}
BENCHMARK(BM_Welch10MinTransformsOnly)->Unit(benchmark::kMillisecond);

void BM_TimeDomainLevels10Min(benchmark::State& state) {
  const std::vector<float>& x = ten_minutes_noise();
  for (auto _ : state) {
    tonewell::Value v = tonewell::ai_noise_analyzer::infer::detail::time_domain_levels(x);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TimeDomainLevels10Min)->Unit(benchmark::kMillisecond);

// The short-time magnitudes of the analysis' 10-minute recording (8192
// points, three quarters overlap, Blackman-Harris), frame by frame in the
// rank store's order, in the analysis' block layout: position p at
// frame(p), `ld` floats apart.
struct StoreFrames {
  std::size_t n_bins = 0, n_frames = 0, ld = 0, per_block = 0;
  std::vector<float> mag;
  const float* frame(std::size_t p) const { return mag.data() + p * ld; }
};

const StoreFrames& store_frames() {
  static const StoreFrames fr = [] {
    StoreFrames f;
    static const std::vector<float> x = tonewell::bench::analysis_recording(600.0, kFs);
    const std::vector<double> w = dsp::get_window("blackmanharris", 8192);
    dsp::FrameMagnitudes frames(x, kFs, w, 6144);
    f.n_bins = frames.n_bins();
    f.n_frames = frames.n_frames();
    const auto layout = dsp::frame_block_layout(f.n_bins, 8);
    f.ld = layout.ld;
    f.per_block = layout.per_block;
    f.mag.assign(f.n_frames * f.ld, 0.0f);
    const dsp::RankStore order(f.n_bins, f.n_frames);
    for (std::size_t p = 0; p < f.n_frames; ++p) frames.compute(order.column_at(p), f.mag.data() + p * f.ld);
    return f;
  }();
  return fr;
}

// Each block first copied to one buffer, as the analysis computes its
// blocks into one: the store reads them from cache.
void fill(dsp::RankStore& store, const StoreFrames& fr) {
  static std::vector<float> block(fr.per_block * fr.ld);
  for (std::size_t p0 = 0; p0 < fr.n_frames; p0 += fr.per_block) {
    const std::size_t count = std::min(fr.per_block, fr.n_frames - p0);
    std::copy_n(fr.frame(p0), count * fr.ld, block.data());
    store.add_block(p0, count, block.data(), fr.ld);
  }
}

void BM_RankStoreFill10Min(benchmark::State& state) {
  const StoreFrames& fr = store_frames();
  for (auto _ : state) {
    dsp::RankStore store(fr.n_bins, fr.n_frames);
    fill(store, fr);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RankStoreFill10Min)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A filled store, and its bin sets and the recording's tones' floor sets.
struct FilledStore {
  dsp::RankStore store;
  std::vector<std::size_t> position_of;
  dsp::RankStore::Recompute recompute;
  std::vector<std::pair<std::size_t, std::size_t>> bins, floors;
  explicit FilledStore(const StoreFrames& fr) : store(fr.n_bins, fr.n_frames), position_of(fr.n_frames) {
    fill(store, fr);
    for (std::size_t p = 0; p < fr.n_frames; ++p) position_of[store.column_at(p)] = p;
    recompute = [this, &fr](std::size_t j, float* dst) { std::copy_n(fr.frame(position_of[j]), fr.n_bins, dst); };
    for (std::size_t k = 0; k < fr.n_bins; ++k) bins.emplace_back(k, k + 1);
    for (const double hz : {50.0, 100.0, 150.0, 1000.0, 3150.0, 7777.0}) {
      const auto b = static_cast<std::size_t>(std::lround(hz / (kFs / 8192.0)));
      floors.emplace_back(b - 2, b + 3);
    }
  }
};

FilledStore& filled_store() {
  static FilledStore s(store_frames());
  return s;
}

void BM_RankStoreBinMedians10Min(benchmark::State& state) {
  FilledStore& s = filled_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.store.middles(s.bins, s.recompute));
  state.counters["recomputed_cells"] = static_cast<double>(s.store.recomputed_cells());
}
BENCHMARK(BM_RankStoreBinMedians10Min)->Unit(benchmark::kMillisecond);

void BM_RankStoreLocalFloors10Min(benchmark::State& state) {
  FilledStore& s = filled_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.store.middles(s.floors, s.recompute));
  state.counters["recomputed_cells"] = static_cast<double>(s.store.recomputed_cells());
}
BENCHMARK(BM_RankStoreLocalFloors10Min)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
