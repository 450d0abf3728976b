// Design and measurement of one 10-minute 48 kHz recording (noise, mains hum
// with harmonics, two steady tones): auto_design_from_analysis,
// verify_filter_performance and build_spec_evaluation. The analysis is made
// once, outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <vector>

#include "bench_signal.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/json.h"
#include "tonewell/filter_designer/auto_design.h"
#include "tonewell/filter_designer/verify.h"

namespace {

using tonewell::Value;

// The samples sit beside the analysis made from them, because the verification step takes both, at
// the same sampling rate.
struct Recording {
  double fs = 48000.0;
  std::vector<float> samples;
  Value analysis;
  Value user_spec;
};

// The function-local static is built on the first call and shared afterwards. The benchmark calls
// this before its loop, so the synthesis and the analysis stay out of the measured time.
const Recording& recording() {
  static const Recording r = [] {
    Recording rec;
    rec.samples = tonewell::bench::hum_recording(600.0, rec.fs);
    // The view refers to rec.samples without copying them, so they have to be filled first: 600 s
    // at 48 kHz make 28,800,000 floats, about 115 MB.
    rec.analysis = tonewell::ai_noise_analyzer::infer::analyze_noise(
        tonewell::ai_noise_analyzer::infer::SampleView(std::span<const float>(rec.samples)), rec.fs);
    rec.user_spec = tonewell::core::parse_json(
        R"({"sensitivity": "sensitive", "min_tonal_suppression_db": 20, "snr_requirement_db": 3,
            "max_passband_ripple_db": 0.1, "min_stopband_att_db": 40, "max_notch_count": 3})");
    return rec;
  }();
  return r;
}

void BM_DesignAndMeasurement(benchmark::State& state) {
  const Recording& rec = recording();
  Value last;
  for (auto _ : state) {
    Value design = tonewell::filter_designer::auto_design::auto_design_from_analysis(rec.analysis, rec.fs,
                                                                                      rec.user_spec);
    Value metrics = tonewell::filter_designer::verify::verify_filter_performance(
        design, rec.analysis, rec.fs, std::span<const float>(rec.samples));
    // The metrics go into the design before the evaluation is built, since build_spec_evaluation
    // receives the design as well.
    design["metrics"] = metrics;
    design["spec_evaluation"] = tonewell::filter_designer::verify::build_spec_evaluation(design, metrics);
    benchmark::DoNotOptimize(design);
    // Keeps the final iteration's design for the counters, which are read after the loop, outside
    // the timing.
    last = std::move(design);
  }
  state.counters["notches"] = static_cast<double>(last["design_notes"]["notch_selected_count"].get<int>());
  state.counters["suppression_db"] = last["metrics"]["tonal_suppression_db"].get<double>();
}
BENCHMARK(BM_DesignAndMeasurement)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
