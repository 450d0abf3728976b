#include "tonewell/report_generator/pdf_report.h"

#include <fstream>

namespace tonewell::report_generator::pdf_report {

std::filesystem::path generate_pdf(const std::filesystem::path&, const std::filesystem::path&,
                                   const std::filesystem::path& out_file, const std::filesystem::path&,
                                   std::optional<double>, std::optional<std::span<const float>>,
                                   std::optional<std::string>) {
  std::ofstream(out_file, std::ios::binary);
  return out_file;
}

}  // namespace tonewell::report_generator::pdf_report
