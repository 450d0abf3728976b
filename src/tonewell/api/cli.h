#pragma once
// The drivers: the whole job for one signal file, for every signal file below
// a folder, or for a list of files. None lets an ordinary error of one input
// escape: a run that fails returns its failure record, a failing input of a
// batch becomes a failure entry and the batch goes on. Anything not derived
// from std::exception (an interrupt carried up from a caller) passes through
// unchanged, and no summary is written then.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <iostream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/utils/io.h"

namespace tonewell::api::cli {

// Called before each input of a batch with its position (from 1) and the
// number of inputs found.
using ProgressCallback = std::function<void(std::int64_t position, std::int64_t total)>;

// Run complete analysis + design pipeline with detection mode selection and
// optional user spec.
//
// Loads `input_path`, analyses it with `detection_mode`, stores the analysis
// as `output_dir`/noise_analysis.json, designs the cascade for `user_spec` (a
// map, or none), measures it and judges it against the specification, stores
// the design with its `metrics` and `spec_evaluation` as design_result.json,
// draws the figure set (figure errors go to `plot_errors`), then writes
// report.pdf when `generate_pdf` and filter_coeffs.h when `generate_c_code`.
// Returns the RunResult:
//   success: {success, input_file, output_dir, output_files, analysis_time,
//             detection_mode, sampling_rate, signal_length}
//   failure: {success, error, details, detection_mode}
Value run_analysis_and_design(const std::filesystem::path& input_path, const std::filesystem::path& output_dir,
                              bool generate_pdf = true, bool generate_c_code = true,
                              const std::string& detection_mode = "high_precision",
                              const Value& user_spec = Value(), std::ostream& plot_errors = std::cout);

// Runs every .wav, .csv and .npz file below `input_dir` (extension compared
// in lower case) into `output_dir`/<stem>, calling `progress_callback` before
// each, and stores batch_summary.json in `output_dir`. Returns the
// BatchResult:
//   completed:     {success, processed_count, failed_count, failed_files,
//                   total_time, summary_path, detection_mode, total_files_found}
//   nothing found: {success: false, error: "No supported audio files found (.wav, .csv, .npz)"}
//   failed:        {success, error, details, detection_mode}
Value batch_process(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                    bool generate_pdf = true, bool generate_c_code = true,
                    const std::string& detection_mode = "high_precision", const Value& user_spec = Value(),
                    const ProgressCallback& progress_callback = {}, std::ostream& plot_errors = std::cout);

// Copies the listed files that exist into a fresh owner-only temporary folder
// (a later file of the same base name replaces an earlier one; modification
// time and permission bits kept) and runs batch_process over it without a
// progress callback. The folder is removed however the call ends. A listed
// path that exists but is not a regular file, or that cannot be copied,
// raises OSError out of the call and no record is made.
Value process_direct_files(const std::vector<std::filesystem::path>& file_paths,
                           const std::filesystem::path& output_dir, bool generate_pdf = true,
                           bool generate_c_code = true, const std::string& detection_mode = "high_precision",
                           const Value& user_spec = Value(), std::ostream& plot_errors = std::cout);

// The pieces of a run, shared with the command line.
namespace detail {

inline constexpr std::string_view kNothingFound = "No supported audio files found (.wav, .csv, .npz)";

// Steps 2 and 3: the loaded signal and its analysis (none below 512 samples).
// `fs` is the loader's sampling-rate argument (the command line's --fs).
utils::io::LoadedSignal load_input(const std::filesystem::path& input_path, std::optional<double> fs = std::nullopt);
Value analyse(const utils::io::LoadedSignal& signal, const std::string& detection_mode);

// Steps 5 to 7: the design record extended by `metrics` and `spec_evaluation`.
Value design_and_judge(const Value& analysis, const utils::io::LoadedSignal& signal, const Value& user_spec);

// "%.2f seconds".
std::string time_text(double seconds);

// Local time in ISO form with microseconds, "2024-01-02T03:04:05.000007",
// the fraction left out when the microseconds are zero.
std::string iso_timestamp(std::chrono::system_clock::time_point t);

// True for a name ending, case-sensitively, in .json, .pdf, .h, .c or .png.
bool is_listed_output(std::string_view name);

// The base name without its last extension; a name whose dots all stand at
// its start keeps its whole text (".wav", "..wav").
std::string stem_of(std::string_view base_name);

// The signal files below a folder in walk order: a folder's own entries in
// listing order, then its subfolders depth-first; unreadable folders are
// skipped and links to folders are not followed.
std::vector<std::filesystem::path> find_inputs(const std::filesystem::path& input_dir);

// Copies the regular file `src` (links followed) to `dst` with its
// permission bits and its access and modification times. A folder raises
// OSError "[Errno 21] Is a directory: 'SRC'", any other kind of file OSError
// "not a regular file: SRC" (a named pipe is never waited on).
void copy_regular_file(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace detail

}  // namespace tonewell::api::cli
