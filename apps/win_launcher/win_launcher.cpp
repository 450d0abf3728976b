// win_launcher: starts Tonewell's web interface. It makes the executable's
// folder the working folder, sets the framework's environment, asks the
// default browser to open the page and hands the process to the framework's
// `run` command for the page script `app.py` beside the executable. Its own
// arguments are not passed on; it ends with the framework's status.
#include <exception>
#include <string>

#include "launch_plan.h"
#include "platform.h"

namespace {

int launch() {
  using namespace win_launcher;
  const std::filesystem::path base = platform::executable_folder();
  platform::change_folder(base);
  for (const auto& [name, value] : framework_environment(base)) platform::set_variable(name, value);
  const std::vector<native_string> args = framework_arguments(base);

  // The framework is found before the browser is asked, so a machine without
  // it gets one message and no browser window.
  const auto framework = platform::find_program(kFrameworkProgram);
  if (!framework) {
    platform::report("win_launcher: the \"" + std::string(kFrameworkProgram) +
                     "\" command was not found on PATH");
    return 1;
  }
  platform::open_browser(kBrowserUrl);
  return platform::run_framework(*framework, args);
}

int guarded_launch() {
  try {
    return launch();
  } catch (const std::exception& e) {
    win_launcher::platform::report(std::string("win_launcher: ") + e.what());
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
// The arguments are not passed on, so they are not read.
extern "C" int wmain(int, wchar_t**) { return guarded_launch(); }
#else
int main() { return guarded_launch(); }
#endif
