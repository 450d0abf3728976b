#pragma once
// The PNG figure set of a design and its analysis.
#include <filesystem>
#include <iostream>
#include <ostream>
#include <span>

#include "tonewell/core/value.h"

namespace tonewell::report_generator::plots {

// Draws every figure into `out_dir`; a figure that fails is skipped with a
// line on `out`.
void generate_all_plots(const Value& design, const Value& analysis, double fs, std::span<const float> samples,
                        const std::filesystem::path& out_dir, std::ostream& out = std::cout);

void generate_all_plots_from_files(const std::filesystem::path& analysis_path,
                                   const std::filesystem::path& design_path, std::span<const float> samples,
                                   double fs, const std::filesystem::path& out_dir, std::ostream& out = std::cout);

}  // namespace tonewell::report_generator::plots
