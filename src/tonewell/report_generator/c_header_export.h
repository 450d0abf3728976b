#pragma once
// filter_coeffs.h: the notch sections and FIR taps of a design as C arrays
// for embedded targets.
#include <filesystem>
#include <string>

#include "tonewell/core/value.h"

namespace tonewell::report_generator::c_header_export {

// Writes `output_dir`/filter_coeffs.h from the design record (its `pipeline`)
// and returns the file's path. The folder must exist.
std::filesystem::path export_c_header(const Value& design, double fs,
                                      const std::filesystem::path& output_dir);

// The same operation under its older name.
std::filesystem::path generate_c_header(const Value& design, double fs,
                                        const std::filesystem::path& output_dir);

namespace detail {

// The implementation behind both public names.
std::filesystem::path generate_c_header_impl(const Value& design, double fs,
                                             const std::filesystem::path& output_dir);

// The complete header text ("\n" line ends). Raises TypeError for a design
// whose structure or values cannot be read; nothing is written.
std::string render_c_header(const Value& design, double fs);

}  // namespace detail

}  // namespace tonewell::report_generator::c_header_export
