#include "tonewell/report_generator/plots.h"

namespace tonewell::report_generator::plots {

void generate_all_plots(const Value&, const Value&, double, std::span<const float>, const std::filesystem::path&,
                        std::ostream&) {}

void generate_all_plots_from_files(const std::filesystem::path&, const std::filesystem::path&,
                                   std::span<const float>, double, const std::filesystem::path&, std::ostream&) {}

}  // namespace tonewell::report_generator::plots
