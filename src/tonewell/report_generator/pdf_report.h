#pragma once
// report.pdf from the stored analysis and design records and the figures.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tonewell::report_generator::pdf_report {

// Writes the report to `out_file` and returns `out_file` unchanged.
std::filesystem::path generate_pdf(const std::filesystem::path& analysis_path,
                                   const std::filesystem::path& design_path, const std::filesystem::path& out_file,
                                   const std::filesystem::path& out_dir, std::optional<double> fs = std::nullopt,
                                   std::optional<std::span<const float>> raw_signal = std::nullopt,
                                   std::optional<std::string> source_file = std::nullopt);

}  // namespace tonewell::report_generator::pdf_report
