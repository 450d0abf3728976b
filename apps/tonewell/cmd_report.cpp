// tonewell report ANALYSIS.json DESIGN.json OUT.pdf [--figures-dir DIR]
//                 [--signal FILE] [--fs HZ] [--source-name NAME]
// Writes the PDF engineering report of a stored analysis and design (the
// figures taken from DIR, by default OUT.pdf's folder) and prints the written
// path as a JSON string. --signal loads the samples and rate for the health
// checks (--fs then goes to the loader); --fs alone gives a rate without
// samples. The source name defaults to the signal's file name.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"
#include "tonewell/report_generator/pdf_report.h"
#include "tonewell/utils/io.h"

namespace {

struct ReportOptions {
  std::string analysis;
  std::string design;
  std::string out;
  std::optional<std::string> figures_dir;
  std::optional<std::string> signal;
  std::optional<double> fs;
  std::optional<std::string> source_name;
};

const tonewell::cli::Registration kReport(70, [](CLI::App& app) -> tonewell::cli::Action {
  auto opts = std::make_shared<ReportOptions>();
  auto* sub = app.add_subcommand("report", "Write the PDF engineering report of a stored analysis and design");
  sub->add_option("ANALYSIS", opts->analysis, "noise_analysis.json")->required();
  sub->add_option("DESIGN", opts->design, "design_result.json (with metrics and spec_evaluation)")->required();
  sub->add_option("OUT", opts->out, "The PDF file to write")->required();
  sub->add_option("--figures-dir", opts->figures_dir, "Folder holding the PNG figures (default: OUT's folder)");
  sub->add_option("--signal", opts->signal, "Signal file whose samples feed the health checks");
  sub->add_option("--fs", opts->fs, "Sampling rate in Hz (with --signal: passed to the loader)");
  sub->add_option("--source-name", opts->source_name, "Source file name to show (default: the signal's name)");
  return [opts]() -> int {
    using namespace tonewell;
    namespace pdf_report = report_generator::pdf_report;
    const std::filesystem::path out(opts->out);
    const std::filesystem::path figures =
        opts->figures_dir ? std::filesystem::path(*opts->figures_dir)
                          : (out.has_parent_path() ? out.parent_path() : std::filesystem::path("."));
    std::optional<double> fs = opts->fs;
    std::optional<std::string> source = opts->source_name;
    utils::io::LoadedSignal sig;
    std::optional<std::span<const float>> samples;
    if (opts->signal) {
      sig = utils::io::load_signal(*opts->signal, opts->fs);
      if (sig.samples.ndim() == 2)
        throw ValueError("the report needs one channel of samples; got a two-dimensional array with " +
                         std::to_string(sig.samples.frame_size()) +
                         (sig.samples.frame_size() == 1 ? " channel" : " channels"));
      if (sig.samples.ndim() > 2)
        throw ValueError("the report needs one channel of samples; got a " + std::to_string(sig.samples.ndim()) +
                         "-dimensional array");
      samples = std::span<const float>(sig.samples.values);
      fs = sig.fs;
      if (!source) source = std::filesystem::path(*opts->signal).filename().string();
    }
    const std::filesystem::path written =
        pdf_report::generate_pdf(opts->analysis, opts->design, out, figures, fs, samples, source);
    cli::print_json(Value(written.string()));
    return 0;
  };
});

}  // namespace
