// tonewell analyze INPUT [--fs HZ] [--detection-mode MODE] [-o FILE]
// Reads one signal file and prints (or writes) its noise analysis record as
// noise_analysis.json holds it: null for a signal of fewer than 512 samples.
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/json.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/value.h"
#include "tonewell/utils/io.h"

namespace {

struct AnalyzeOptions {
  std::string input;
  std::optional<double> fs;
  std::string detection_mode = "high_precision";
  std::string output;
};

const tonewell::cli::Registration kAnalyze(40, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<AnalyzeOptions>();
  auto* sub = app.add_subcommand("analyze", "Analyse the noise of a WAV, CSV or NPZ signal file");
  sub->add_option("INPUT", opts->input, "Signal file (.wav, .csv or .npz)")->required();
  sub->add_option("--fs", opts->fs, "Sampling rate in Hz for a CSV file (WAV and NPZ files keep their own)");
  sub->add_option("--detection-mode", opts->detection_mode,
                  "\"high_precision\" (default) or \"sensitive\" (shorter segments)");
  sub->add_option("-o,--output", opts->output, "Write the record to this file instead of printing it");
  return [opts]() -> int {
    namespace infer = tonewell::ai_noise_analyzer::infer;
    const auto sig = tonewell::utils::io::load_signal(opts->input, opts->fs);
    const tonewell::Value record = infer::analyze_noise(sig.samples, sig.fs, std::nullopt, opts->detection_mode);
    tonewell::core::release_kept_large();  // no second analysis follows
    if (opts->output.empty()) {
      tonewell::cli::print_json(record);
    } else {
      tonewell::core::write_json_file(opts->output, record);
    }
    return 0;
  };
});

}  // namespace
