// The figure set of one 10-minute 48 kHz recording with five notches and the
// FIR, records in memory: generate_all_plots as a whole, then its numerics
// (filtering, spectra, responses, the figure models) and its rendering (the
// prepared figures drawn and written) apart. The peak resident memory of the
// process is reported as the counter peak_rss_mb, beside setup_rss_mb, the
// peak before the first figure (the samples and the analysis). The analysis is made once,
// outside the timing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <sstream>
#include <vector>

#include "bench_signal.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/plot/render.h"
#include "tonewell/report_generator/plots.h"

namespace {

using tonewell::Value;
namespace plots = tonewell::report_generator::plots;
namespace fs = std::filesystem;

// The input that every benchmark here shares. It owns the samples, so the spans that prepare()
// takes over them stay valid for the whole run.
struct Recording {
  double fs = 48000.0;
  std::vector<float> samples;
  Value analysis;
  Value design;
  fs::path out_dir;
  double setup_rss_mb = 0.0;  // after the signal and the analysis were made
};

// Linux gives ru_maxrss in kilobytes, so 204800 becomes 200. It is a high-water mark that never
// falls: a benchmark run later in the same process reports at least the peak of those before it.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Built on the first call and kept until exit. Each benchmark calls it ahead of its loop, so the
// cost falls outside the timing whichever benchmark runs first.
const Recording& recording() {
  static const Recording r = [] {
    Recording rec;
    // 600 s at 48 kHz is 28.8 million floats, about 115 MB.
    rec.samples = tonewell::bench::hum_recording(600.0, rec.fs);
    rec.analysis = tonewell::ai_noise_analyzer::infer::analyze_noise(
        tonewell::ai_noise_analyzer::infer::SampleView(std::span<const float>(rec.samples)), rec.fs);
    Value pipeline = Value::array();
    for (double f0 : {50.0, 100.0, 150.0, 1000.0, 3300.0}) {
      const auto tf = tonewell::dsp::iirnotch(f0, 30.0, rec.fs);
      // A notch is one second-order section, stored as a single row of b0, b1, b2, a0, a1, a2.
      pipeline.push_back(Value{{"type", "iir_notch"}, {"center", f0}, {"Q", 30.0},
                               {"sos", {{tf.b[0], tf.b[1], tf.b[2], tf.a[0], tf.a[1], tf.a[2]}}}});
    }
    // A FIR of order N has N + 1 coefficients, hence order 100 beside 101 taps.
    pipeline.push_back(Value{{"type", "fir_lpf"}, {"cutoff", 10000.0}, {"order", 100},
                             {"taps", tonewell::dsp::firwin(101, 10000.0, "hamming", rec.fs)}});
    rec.design = Value{{"pipeline", pipeline}};
    rec.out_dir = fs::temp_directory_path() / "tonewell-figures-bench";
    fs::create_directories(rec.out_dir);
    // Read last, so that it covers the samples and the analysis but no figure.
    rec.setup_rss_mb = peak_rss_mb();
    return rec;
  }();
  return r;
}

// Everything generate_all_plots computes, as figure models.
std::vector<std::pair<tonewell::plot::Figure, tonewell::plot::BBox>> prepare(const Recording& r) {
  using tonewell::plot::BBox;
  const std::span<const float> x(r.samples);
  const auto st = plots::detail::read_figure_stages(r.design);
  std::vector<std::pair<tonewell::plot::Figure, BBox>> figs;
  figs.emplace_back(plots::waveform_figure(x, r.fs), BBox::tight);
  figs.emplace_back(plots::psd_figure(x, r.fs), BBox::tight);
  figs.emplace_back(plots::tonal_debug_figure(r.analysis), BBox::full);
  figs.emplace_back(plots::iir_response_figure(st.sections, r.fs), BBox::tight);
  figs.emplace_back(plots::pz_figure(st.zeros, st.poles), BBox::tight);
  {
    // The filter works in place, so it needs its own copy, in double: 28.8 million values, about
    // 230 MB. The enclosing block frees it before the responses are computed.
    std::vector<double> y(x.begin(), x.end());
    tonewell::dsp::sosfilt_inplace(st.sections, y);
    figs.emplace_back(plots::before_after_psd_figure(x, y, r.fs), BBox::tight);
  }
  // The dereference needs taps to be set; recording() puts a FIR stage with its taps in the
  // design.
  figs.emplace_back(plots::fir_response_figure(*st.taps, r.fs), BBox::tight);
  // Computed once for the five figures that follow.
  const auto resp = plots::detail::filter_responses(st, r.fs);
  figs.emplace_back(plots::phase_response_figure(resp.w, resp.h), BBox::tight);
  figs.emplace_back(plots::group_delay_figure(resp.w, resp.h, r.fs), BBox::tight);
  figs.emplace_back(plots::attenuation_mask_figure(resp.w, resp.mag_db), BBox::tight);
  figs.emplace_back(plots::impulse_response_figure(resp.imp), BBox::tight);
  figs.emplace_back(plots::step_response_figure(resp.imp), BBox::tight);
  return figs;
}

void BM_GenerateAllPlots(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    // A fresh stream for each iteration, so a message from one is not counted against the next.
    // Any text in it is reported as an error.
    std::ostringstream errors;
    plots::generate_all_plots(r.design, r.analysis, r.fs, r.samples, r.out_dir, errors);
    if (!errors.str().empty()) state.SkipWithError(errors.str().c_str());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["setup_rss_mb"] = r.setup_rss_mb;
}
BENCHMARK(BM_GenerateAllPlots)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Numerics(benchmark::State& state) {
  const Recording& r = recording();
  // The temporary figures are destroyed inside the loop, so freeing them is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(prepare(r));
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["setup_rss_mb"] = r.setup_rss_mb;
}
BENCHMARK(BM_Numerics)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Rendering(benchmark::State& state) {
  const Recording& r = recording();
  // Prepared before the loop, which leaves only drawing and writing in the timing. The memory peak
  // still includes this step.
  const auto figs = prepare(r);
  for (auto _ : state) {
    // Restarts in each iteration, so the same twelve names, figure0.png to figure11.png, are used
    // again.
    int i = 0;
    for (const auto& [fig, bbox] : figs)
      tonewell::plot::save_png(fig, r.out_dir / ("figure" + std::to_string(i++) + ".png"), bbox);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["setup_rss_mb"] = r.setup_rss_mb;
}
BENCHMARK(BM_Rendering)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
