#pragma once
// Subcommands register themselves here: each command file defines a static
// Registration whose `setup` adds a CLI11 subcommand and returns the action
// that runs when that subcommand was chosen.
#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace tonewell::cli {

using Action = std::function<int()>;
using Setup = std::function<Action(CLI::App& app)>;

struct Registration {
  Registration(int order, Setup setup);
};

struct Command {
  int order;
  Setup setup;
};

std::vector<Command>& registry();

}  // namespace tonewell::cli
