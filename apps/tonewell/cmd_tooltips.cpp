// tonewell tooltips
// Prints the help texts of the specification fields as one JSON map, in the
// order the page shows them.
#include <iostream>
#include <string>

#include "command.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"
#include "tonewell/ui/tooltips.h"

namespace {

const tonewell::cli::Registration kTooltips(80, [](CLI::App& app) -> tonewell::cli::Action {
  app.add_subcommand("tooltips", "Print the help texts of the specification fields");
  return []() -> int {
    tonewell::Value table = tonewell::Value::object();
    for (const auto& [key, text] : tonewell::ui::tooltips::TOOLTIPS) table[std::string(key)] = std::string(text);
    std::cout << tonewell::core::to_json_text(table) << '\n' << std::flush;
    return 0;
  };
});

}  // namespace
