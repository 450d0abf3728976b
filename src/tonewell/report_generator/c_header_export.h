#pragma once
// filter_coeffs.h: the notch sections and FIR taps of a design as C arrays
// for embedded targets.
#include <filesystem>

#include "tonewell/core/value.h"

namespace tonewell::report_generator::c_header_export {

// Writes `output_dir`/filter_coeffs.h from the design record (its `pipeline`)
// and returns the file's path. The folder must exist.
std::filesystem::path export_c_header(const Value& design, double fs,
                                      const std::filesystem::path& output_dir);

// The same operation under its older name.
std::filesystem::path generate_c_header(const Value& design, double fs,
                                        const std::filesystem::path& output_dir);

}  // namespace tonewell::report_generator::c_header_export
