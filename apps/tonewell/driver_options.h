#pragma once
// Options shared by the driver subcommands (run, batch, files) and the
// printing of their result records.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "output.h"
#include "tonewell/core/json.h"
#include "tonewell/core/read.h"
#include "tonewell/core/text.h"
#include "tonewell/core/value.h"

namespace tonewell::cli {

struct DriverOptions {
  bool no_pdf = false;
  bool no_c_code = false;
  std::string detection_mode = "high_precision";
  std::optional<std::string> user_spec_file;
  std::optional<std::string> output;

  void add_to(CLI::App* sub) {
    sub->add_flag("--no-pdf", no_pdf, "Do not write report.pdf");
    sub->add_flag("--no-c-code", no_c_code, "Do not write filter_coeffs.h");
    sub->add_option("--detection-mode", detection_mode,
                    "\"high_precision\" (default) or \"sensitive\"; any other text is passed on");
    sub->add_option("--user-spec", user_spec_file, "JSON file holding the user's specification map");
    sub->add_option("-o,--output", output, "Write the result record to this file instead of printing it");
  }

  // The detection mode as text (command-line bytes decoded like file names).
  std::string mode() const { return core::decode_os_bytes(detection_mode); }

  // The specification, read before any run: a file that is not valid JSON
  // ends the command with its error.
  Value user_spec() const { return user_spec_file ? core::read_json_file(*user_spec_file) : Value(); }

  // Prints (or writes) the record; exit status 0 when it reports success.
  // A failure is also told on standard error: the last line of its trace
  // ("Kind: message"), or its message when it has no trace.
  int finish(const Value& record) const {
    if (output) {
      core::write_json_file(*output, record);
    } else {
      print_json(record);
    }
    if (core::is_truthy(core::get_or(record, "success", core::none_value()))) return 0;
    const Value* details = core::find(record, "details");
    const Value* error = core::find(record, "error");
    if (details != nullptr && details->is_string()) {
      const std::string& d = details->get_ref<const std::string&>();
      std::cerr << d.substr(d.rfind('\n') + 1) << std::endl;
    } else if (error != nullptr && error->is_string()) {
      std::cerr << error->get_ref<const std::string&>() << std::endl;
    }
    return 1;
  }
};

}  // namespace tonewell::cli
