// tonewell: the command line over the system's operations.
// Exit status: 0 on success, 1 when the operation failed (the error is printed
// as "Kind: message" on standard error; a result that could not be written
// to standard output is such a failure), 2 on bad usage (the help goes to
// standard error when no subcommand was given).
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include "command.h"
#include "output.h"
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

namespace {

// Usage without a subcommand to run: the program's own help (not that of a
// subcommand named with it) on standard error, status 2.
int usage(CLI::App& app) {
  std::cerr << app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal) << std::flush;
  return 2;
}

// Runs a step that writes to standard output: status 0, or 1 with the
// error line when it failed.
template <class F>
int guarded(F&& step) {
  try {
    const int status = step();
    tonewell::cli::flush_output();
    return status;
  } catch (const std::exception& e) {
    std::cerr << tonewell::error_line(e) << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tonewell::cli;
  CLI::App app{"Tonewell: noise analysis and automatic filter design for sampled signals"};
  bool show_version = false;
  auto* version = app.add_flag("--version", show_version, "Display program version information and exit");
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
    return guarded([&] { return app.exit(e); });
  } catch (const CLI::ParseError& e) {
    if (version->count() > 0) return usage(app);
    app.exit(e);
    return 2;
  }

  CLI::App* chosen = nullptr;
  for (auto& [sub, action] : actions) {
    if (sub->parsed()) chosen = sub;
  }
  if (version->count() > 0) {
    if (chosen != nullptr) return usage(app);
    return guarded([] {
      print_text(std::string("tonewell ") + TONEWELL_VERSION + "\n");
      return 0;
    });
  }
  for (auto& [sub, action] : actions) {
    if (sub == chosen) return guarded(action);
  }
  return usage(app);
}
