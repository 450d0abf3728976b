// tonewell run INPUT OUTDIR [--no-pdf] [--no-c-code] [--detection-mode M] [--user-spec FILE] [-o FILE]
// The whole job for one signal file: analysis, design, measurement and
// check, the two JSON records, the figures, report.pdf and filter_coeffs.h in
// OUTDIR. Prints the run's result record; figure errors go to standard error.
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "driver_options.h"
#include "tonewell/api/cli.h"

namespace {

struct RunOptions {
  std::string input;
  std::string output_dir;
  tonewell::cli::DriverOptions driver;
};

const tonewell::cli::Registration kRun(60, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<RunOptions>();
  auto* sub = app.add_subcommand("run", "Run the whole job for one signal file into an output folder");
  sub->add_option("INPUT", opts->input, "Signal file (.wav, .csv or .npz)")->required();
  sub->add_option("OUTDIR", opts->output_dir, "Output folder (created when missing)")->required();
  opts->driver.add_to(sub);
  return [opts]() -> int {
    const auto& d = opts->driver;
    const tonewell::Value spec = d.user_spec();
    const tonewell::Value record = tonewell::api::cli::run_analysis_and_design(
        opts->input, opts->output_dir, !d.no_pdf, !d.no_c_code, d.mode(), spec, std::cerr);
    return d.finish(record);
  };
});

}  // namespace
