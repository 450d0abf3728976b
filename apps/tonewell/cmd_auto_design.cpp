// tonewell auto-design INPUT OUTDIR [--analysis FILE] [--user-spec FILE] [--fs HZ]
// The production design flow on one signal file: the analysis (from FILE, or
// of the signal), the design with its smoothing routes, partial rollback, SNR
// guard and diagnosis; writes noise_analysis.json (and, when the design is
// evaluated, design_report.png) into OUTDIR and prints the design record.
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"
#include "tonewell/filter_designer/pipeline_auto.h"
#include "tonewell/utils/io.h"

namespace {

struct AutoDesignOptions {
  std::string input;
  std::string output_dir;
  std::optional<std::string> analysis;
  std::optional<std::string> user_spec;
  std::optional<double> fs;
};

const tonewell::cli::Registration kAutoDesign(60, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<AutoDesignOptions>();
  auto* sub = app.add_subcommand(
      "auto-design",
      "Production design flow: analyse (or read the analysis), design, measure, roll back harmful notches, "
      "guard the SNR and diagnose; writes noise_analysis.json and design_report.png into OUTDIR");
  sub->add_option("INPUT", opts->input, "Signal file (.wav, .csv or .npz)")->required();
  sub->add_option("OUTDIR", opts->output_dir, "Output folder (created when missing)")->required();
  // An existing file only: a mistyped name must not silently re-analyse.
  sub->add_option("--analysis", opts->analysis, "A stored noise_analysis.json to design from")
      ->check(CLI::ExistingFile);
  sub->add_option("--user-spec", opts->user_spec, "JSON file holding the user's specification map");
  sub->add_option("--fs", opts->fs, "Sampling rate in Hz (used by CSV files only)");
  return [opts]() -> int {
    using namespace tonewell;
    const utils::io::LoadedSignal sig = utils::io::load_signal(opts->input, opts->fs);
    const Value user_spec = opts->user_spec ? core::read_json_file(*opts->user_spec) : Value();
    Value source = opts->analysis ? Value(*opts->analysis) : Value();
    const Value record =
        filter_designer::pipeline_auto::auto_design(source, sig.samples, sig.fs, opts->output_dir, user_spec);
    cli::print_json(record);
    return 0;
  };
});

}  // namespace
