#pragma once
// What the subcommands hand to the world: the result on standard output,
// written and flushed at once, and the folders they write files into,
// prepared before anything is printed. A failed write (a full disk, a closed
// stream) is an OSError, so that no command reports success for output
// that was lost.
#include <filesystem>
#include <string_view>

#include "tonewell/core/value.h"

namespace tonewell::cli {

// Writes `text` to standard output and flushes it. OSError
// "[Errno N] <reason>" when any of it could not be written.
void print_text(std::string_view text);

// The record as one JSON document followed by a line end.
void print_json(const Value& record);

// Flushes standard output; the same OSError as print_text.
void flush_output();

// Creates `dir` and its parents where missing and checks that it is a folder
// that files can be written into. OSError "[Errno N] <reason>: '<dir>'"
// otherwise.
void prepare_output_folder(const std::filesystem::path& dir);

}  // namespace tonewell::cli
