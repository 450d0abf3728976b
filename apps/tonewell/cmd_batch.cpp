// tonewell batch INDIR OUTDIR [--no-pdf] [--no-c-code] [--detection-mode M] [--user-spec FILE] [-o FILE]
// Runs every .wav, .csv and .npz file below INDIR into OUTDIR/<stem> and
// writes OUTDIR/batch_summary.json. A progress line per file and figure
// errors go to standard error; the batch's result record is printed.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "driver_options.h"
#include "tonewell/api/cli.h"

namespace {

struct BatchOptions {
  std::string input_dir;
  std::string output_dir;
  tonewell::cli::DriverOptions driver;
};

const tonewell::cli::Registration kBatch(61, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<BatchOptions>();
  auto* sub = app.add_subcommand("batch", "Run the whole job for every signal file below a folder");
  sub->add_option("INDIR", opts->input_dir, "Folder searched for .wav, .csv and .npz files")->required();
  sub->add_option("OUTDIR", opts->output_dir, "Batch output folder (created when missing)")->required();
  opts->driver.add_to(sub);
  return [opts]() -> int {
    const auto& d = opts->driver;
    const tonewell::Value spec = d.user_spec();
    const auto progress = [](std::int64_t position, std::int64_t total) {
      std::cerr << "[" << position << "/" << total << "] processing file " << position << " of " << total
                << std::endl;
    };
    const tonewell::Value record = tonewell::api::cli::batch_process(
        opts->input_dir, opts->output_dir, !d.no_pdf, !d.no_c_code, d.mode(), spec, progress, std::cerr);
    return d.finish(record);
  };
});

}  // namespace
