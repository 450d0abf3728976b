// tonewell design INPUT [--fs HZ] [--detection-mode MODE] [--user-spec SPEC.json] [--header-dir DIR]
//                 [--figures-dir DIR]
// Loads one signal file, analyses its noise, designs the filter cascade,
// measures it on the signal and checks it against the user's specification;
// prints the design record with its `metrics` and `spec_evaluation` as JSON.
// With --header-dir, also writes filter_coeffs.h of that design into DIR;
// with --figures-dir, draws the PNG figure set there (plot error lines go to
// standard error, so standard output stays one JSON document). Both folders
// are prepared, and the files written, before the record is printed.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/api/cli.h"
#include "tonewell/core/json.h"
#include "tonewell/core/text.h"
#include "tonewell/core/value.h"
#include "tonewell/report_generator/c_header_export.h"
#include "tonewell/report_generator/plots.h"
#include "tonewell/utils/io.h"

namespace {

struct DesignOptions {
  std::string input;
  std::optional<double> fs;
  std::string detection_mode = "high_precision";
  std::optional<std::string> user_spec;
  std::optional<std::string> header_dir;
  std::optional<std::string> figures_dir;
};

const tonewell::cli::Registration kDesign(50, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<DesignOptions>();
  auto* sub = app.add_subcommand(
      "design", "Analyse a signal file, design its filter cascade, measure it and check it against a specification");
  sub->add_option("INPUT", opts->input, "Signal file (.wav, .csv or .npz)")->required();
  sub->add_option("--fs", opts->fs, "Sampling rate in Hz for a CSV file (WAV and NPZ files keep their own)");
  sub->add_option("--detection-mode", opts->detection_mode,
                  "Analysis detection mode: high_precision (default) or sensitive");
  sub->add_option("--user-spec", opts->user_spec, "JSON file holding the user's specification map");
  sub->add_option("--header-dir", opts->header_dir, "Also write filter_coeffs.h into this folder");
  sub->add_option("--figures-dir", opts->figures_dir, "Also draw the PNG figure set into this folder");
  return [opts]() -> int {
    using namespace tonewell;
    namespace pieces = api::cli::detail;
    const Value user_spec = opts->user_spec ? core::read_json_file(*opts->user_spec) : Value();
    const utils::io::LoadedSignal sig = pieces::load_input(opts->input, opts->fs);
    const Value analysis = pieces::analyse(sig, core::decode_os_bytes(opts->detection_mode));
    const Value design = pieces::design_and_judge(analysis, sig, user_spec);

    // Output folders are made (or refused) before anything is written or
    // printed; a failure before this point leaves none behind.
    if (opts->header_dir) cli::prepare_output_folder(*opts->header_dir);
    if (opts->figures_dir) cli::prepare_output_folder(*opts->figures_dir);
    if (opts->header_dir) report_generator::c_header_export::export_c_header(design, sig.fs, *opts->header_dir);
    if (opts->figures_dir) {
      report_generator::plots::generate_all_plots(design, analysis, sig.fs, std::span<const float>(sig.samples.values),
                                                  std::filesystem::path(*opts->figures_dir), std::cerr);
    }
    cli::print_json(design);
    return 0;
  };
});

}  // namespace
