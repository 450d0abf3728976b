// tonewell tooltips
// Prints the help texts of the specification fields as one JSON map, in the
// order the page shows them.
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"
#include "tonewell/ui/tooltips.h"

namespace {

const tonewell::cli::Registration kTooltips(80, [](CLI::App& app) -> tonewell::cli::Action {
  app.add_subcommand("tooltips", "Print the help texts of the specification fields");
  return []() -> int {
    tonewell::Value table = tonewell::Value::object();
    for (const auto& [key, text] : tonewell::ui::tooltips::TOOLTIPS) table[std::string(key)] = std::string(text);
    tonewell::cli::print_json(table);
    return 0;
  };
});

}  // namespace
