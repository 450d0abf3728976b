// tonewell: the command line over the system's operations.
// Exit status: 0 on success, 1 when the operation failed (the error is printed
// as "Kind: message" on standard error), 2 on bad usage.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include "command.h"
#include "tonewell/core/error.h"

namespace tonewell::cli {

std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

Registration::Registration(int order, Setup setup) {
  registry().push_back(Command{order, std::move(setup)});
}

}  // namespace tonewell::cli

int main(int argc, char** argv) {
  using namespace tonewell::cli;
  CLI::App app{"Tonewell: noise analysis and automatic filter design for sampled signals"};
  app.set_version_flag("--version", std::string("tonewell ") + TONEWELL_VERSION);
  app.require_subcommand(0, 1);

  auto commands = registry();
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.order < b.order; });
  std::vector<std::pair<CLI::App*, Action>> actions;
  for (auto& c : commands) {
    const size_t before = app.get_subcommands({}).size();
    Action action = c.setup(app);
    auto subs = app.get_subcommands({});
    if (subs.size() > before) actions.emplace_back(subs.back(), std::move(action));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  for (auto& [sub, action] : actions) {
    if (sub->parsed()) {
      try {
        return action();
      } catch (const std::exception& e) {
        std::cerr << tonewell::error_line(e) << std::endl;
        return 1;
      }
    }
  }
  std::cout << app.help() << std::flush;
  return 0;
}
