// The whole job from the command line's drivers: run_analysis_and_design on
// a 10-minute 48 kHz 16-bit WAV recording (figures, report and header
// included), the same run taken apart stage by stage (counters in seconds),
// and batch_process over 100 five-second files. The signal: 50 Hz hum with
// two harmonics, a 1 kHz whine and broadband noise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tonewell/api/cli.h"
#include "tonewell/core/json.h"
#include "tonewell/filter_designer/auto_design.h"
#include "tonewell/filter_designer/verify.h"
#include "tonewell/report_generator/c_header_export.h"
#include "tonewell/report_generator/pdf_report.h"
#include "tonewell/report_generator/plots.h"

namespace {

namespace fs = std::filesystem;
namespace cli = tonewell::api::cli;
using tonewell::Value;
using Clock = std::chrono::steady_clock;

// A scratch folder, removed at exit.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "tonewell-drivers-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and the path
    // is taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~WorkDir() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

// Writes the low `bytes` bytes of v, least significant first, as WAV fields require whatever the
// host's byte order: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void put(std::ofstream& o, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) o.put(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Writes a mono 16-bit PCM file: a 44-byte header, then the samples in one block. The same seed
// gives the same noise. Sizes are 32-bit, which leaves ample room here: 600 s need 57,600,000 data
// bytes.
fs::path write_wav(const fs::path& p, double seconds, std::uint64_t seed) {
  const std::uint32_t rate = 48000;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream o(p, std::ios::binary);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header: 4 bytes of "WAVE", 24 of the fmt chunk
  // and 8 of the data chunk's header make 36.
  put(o, 36 + 2 * n, 4);
  o.write("WAVEfmt ", 8);
  put(o, 16, 4);
  put(o, 1, 2);
  put(o, 1, 2);
  put(o, rate, 4);
  put(o, 2 * rate, 4);
  put(o, 2, 2);
  put(o, 16, 2);
  o.write("data", 4);
  put(o, 2 * n, 4);
  std::vector<char> data(2 * static_cast<std::size_t>(n));
  std::uint64_t state = seed;
  for (std::uint32_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits of the state divided by 2^53, less a half, give a uniform value in [-0.5,
    // 0.5).
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    const double t = static_cast<double>(i) / rate;
    const double x = 0.2 * u + 0.3 * std::sin(2 * M_PI * 50.0 * t) + 0.1 * std::sin(2 * M_PI * 100.0 * t) +
                     0.05 * std::sin(2 * M_PI * 150.0 * t) + 0.05 * std::sin(2 * M_PI * 1000.0 * t);
    // The amplitudes add up to at most 0.1 + 0.3 + 0.1 + 0.05 + 0.05 = 0.6, so a sample stays
    // within about 17,694 and cannot overflow 16 bits.
    const auto s = static_cast<std::int16_t>(std::lround(x * 32767.0 * 0.9));
    data[2 * i] = static_cast<char>(s & 0xFF);
    data[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

const fs::path& long_recording() {
  static const fs::path p = write_wav(work_dir() / "ten_minutes.wav", 600.0, 0x9E3779B97F4A7C15ull);
  return p;
}

void BM_RunTenMinutes(benchmark::State& state) {
  // The first call writes the file, so it is made ahead of the timed loop.
  const fs::path in = long_recording();
  std::ostringstream plot_errors;
  for (auto _ : state) {
    const Value r = cli::run_analysis_and_design(in, work_dir() / "run", true, true, "high_precision", Value(),
                                                 plot_errors);
    if (!r["success"].get<bool>()) state.SkipWithError(r["error"].get<std::string>().c_str());
  }
}
BENCHMARK(BM_RunTenMinutes)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

const fs::path& short_recording() {
  static const fs::path p = write_wav(work_dir() / "five_seconds.wav", 5.0, 77);
  return p;
}

// The same run, stage by stage, through the drivers' pieces: the 10-minute
// recording (argument 600) and a 5-second one (argument 5).
void BM_RunStages(benchmark::State& state) {
  // Any argument other than 600 selects the short file.
  const fs::path in = state.range(0) == 600 ? long_recording() : short_recording();
  const fs::path out = work_dir() / "stages";
  fs::create_directories(out);
  std::ostringstream plot_errors;
  std::vector<std::pair<const char*, double>> total;
  // Runs f and adds its wall time to entry k of total. A new entry is appended at the end, so in
  // the first iteration the stages must come in order from 0 without gaps; later iterations add to
  // the existing entries.
  const auto stage = [&](std::size_t k, const char* name, auto&& f) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (total.size() <= k) total.emplace_back(name, 0.0);
    total[k].second += s;
  };
  for (auto _ : state) {
    // Declared outside the stages because the sample span points into it and is still used by the
    // verification, the figures and the PDF.
    tonewell::utils::io::LoadedSignal sig;
    Value analysis, design, metrics;
    // The outer lambda runs at once: it times the load, then takes the span, which must not be
    // made before the samples are in place.
    const std::span<const float> samples = [&] {
      stage(0, "load_signal", [&] { sig = cli::detail::load_input(in); });
      return std::span<const float>(sig.samples.values);
    }();
    stage(1, "analyze_noise", [&] { analysis = cli::detail::analyse(sig, "high_precision"); });
    stage(2, "write_analysis", [&] { tonewell::core::write_json_file(out / "noise_analysis.json", analysis); });
    stage(3, "auto_design", [&] {
      design = tonewell::filter_designer::auto_design::auto_design_from_analysis(analysis, sig.fs, Value());
    });
    stage(4, "verify", [&] {
      metrics = tonewell::filter_designer::verify::verify_filter_performance(design, analysis, sig.fs, samples);
      design["metrics"] = metrics;
    });
    stage(5, "spec_evaluation", [&] {
      design["spec_evaluation"] = tonewell::filter_designer::verify::build_spec_evaluation(design, metrics);
    });
    // Written after stages 4 and 5, so the file holds the metrics and the evaluation too; the PDF
    // stage is given this path and that of stage 2.
    stage(6, "write_design", [&] { tonewell::core::write_json_file(out / "design_result.json", design); });
    stage(7, "figures", [&] {
      tonewell::report_generator::plots::generate_all_plots(design, analysis, sig.fs, samples, out, plot_errors);
    });
    stage(8, "pdf", [&] {
      tonewell::report_generator::pdf_report::generate_pdf(out / "noise_analysis.json", out / "design_result.json",
                                                           out / "report.pdf", out, sig.fs, samples,
                                                           std::string("ten_minutes.wav"));
    });
    stage(9, "c_header", [&] { tonewell::report_generator::c_header_export::generate_c_header(design, sig.fs, out); });
  }
  for (const auto& [name, s] : total) {
    // Mean seconds per iteration: 30 s summed over three iterations are shown as 10.
    state.counters[std::string(name) + "_s"] = s / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_RunStages)->Arg(600)->Arg(5)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_BatchHundredFiveSecondFiles(benchmark::State& state) {
  const fs::path in = work_dir() / "batch_in";
  fs::create_directories(in);
  // The inputs, 0.wav to 99.wav, are written before the timing starts, each with its own seed from
  // 1000 to 1099, so their noise differs.
  for (int k = 0; k < 100; ++k) {
    std::string name = std::to_string(k);
    name += ".wav";
    write_wav(in / name, 5.0, 1000 + static_cast<std::uint64_t>(k));
  }
  std::ostringstream plot_errors;
  for (auto _ : state) {
    const Value r = cli::batch_process(in, work_dir() / "batch_out", true, true, "high_precision", Value(), {},
                                       plot_errors);
    // The count is checked besides the success flag, so a batch that processed fewer than 100
    // files is not reported as a valid timing.
    if (!r["success"].get<bool>() || r["processed_count"] != 100) state.SkipWithError("batch failed");
  }
}
BENCHMARK(BM_BatchHundredFiveSecondFiles)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
