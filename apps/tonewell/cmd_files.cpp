// tonewell files OUTDIR FILE... [--no-pdf] [--no-c-code] [--detection-mode M] [--user-spec FILE] [-o FILE]
// Runs the listed signal files as one batch into OUTDIR (missing paths are
// skipped; of equal base names the last one is run). A listed path that is
// not a regular file ends the command with its error.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "driver_options.h"
#include "tonewell/api/cli.h"

namespace {

struct FilesOptions {
  std::string output_dir;
  std::vector<std::string> files;
  tonewell::cli::DriverOptions driver;
};

const tonewell::cli::Registration kFiles(62, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<FilesOptions>();
  auto* sub = app.add_subcommand("files", "Run the whole job for a list of signal files");
  sub->add_option("OUTDIR", opts->output_dir, "Batch output folder (created when missing)")->required();
  sub->add_option("FILE", opts->files, "Signal files (.wav, .csv or .npz)")->required();
  opts->driver.add_to(sub);
  return [opts]() -> int {
    const auto& d = opts->driver;
    const tonewell::Value spec = d.user_spec();
    const std::vector<std::filesystem::path> paths(opts->files.begin(), opts->files.end());
    const tonewell::Value record = tonewell::api::cli::process_direct_files(
        paths, opts->output_dir, !d.no_pdf, !d.no_c_code, d.mode(), spec, std::cerr);
    return d.finish(record);
  };
});

}  // namespace
