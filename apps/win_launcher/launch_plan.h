#pragma once
// What the launcher hands to the web framework: the environment it sets, the
// framework's command line for the page script beside the executable, and the
// address the browser is sent to. Portable: texts are in the platform's own
// path encoding (UTF-16 on Windows, bytes elsewhere).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win_launcher {

using native_string = std::filesystem::path::string_type;
using native_char = native_string::value_type;

// An ASCII literal in the platform's path encoding.
inline native_string native(std::string_view ascii) { return native_string(ascii.begin(), ascii.end()); }

// The framework's command, looked up on PATH, and the name its command line
// sees as its program.
inline constexpr std::string_view kFrameworkProgram = "streamlit";
inline constexpr std::string_view kPageScript = "app.py";
inline constexpr std::string_view kConfigFolder = ".streamlit";
inline constexpr std::string_view kBrowserUrl = "http://localhost:8501";

// The variables set before the framework starts, in this order, each one
// replacing an inherited value.
inline std::vector<std::pair<native_string, native_string>> framework_environment(
    const std::filesystem::path& base) {
  return {
      {native("MPLBACKEND"), native("Agg")},
      {native("STREAMLIT_GLOBAL_DEVELOPMENT_MODE"), native("false")},
      {native("STREAMLIT_CONFIG_DIR"), (base / native(kConfigFolder)).native()},
      {native("STREAMLIT_SERVER_RUN_ON_SAVE"), native("false")},
      {native("STREAMLIT_SERVER_FILE_WATCHER_TYPE"), native("none")},
      {native("STREAMLIT_BROWSER_GATHER_USAGE_STATS"), native("false")},
  };
}

// The framework's full argument list, program name first. The page script's
// existence is the framework's to check.
inline std::vector<native_string> framework_arguments(const std::filesystem::path& base) {
  return {
      native(kFrameworkProgram),
      native("run"),
      (base / native(kPageScript)).native(),
      native("--server.address=localhost"),
      native("--server.port=8501"),
      native("--server.headless=true"),
      native("--server.runOnSave=false"),
      native("--server.fileWatcherType=none"),
      native("--browser.gatherUsageStats=false"),
      native("--global.developmentMode=false"),
  };
}

// One argument as a Windows command-line token that CommandLineToArgvW (and
// the C runtime's argument parser) splits back to exactly `arg`: unquoted when
// it holds no blank, tab, line break or quotation mark and is not empty;
// otherwise quoted, with backslashes doubled where they precede a quotation
// mark (an embedded one or the closing one) and every quotation mark escaped.
template <class Char>
std::basic_string<Char> quote_argument(const std::basic_string<Char>& arg) {
  const Char specials[] = {Char(' '), Char('\t'), Char('\n'), Char('\v'), Char('"'), Char(0)};
  if (!arg.empty() && arg.find_first_of(specials) == std::basic_string<Char>::npos) return arg;
  std::basic_string<Char> out(1, Char('"'));
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == Char('\\')) {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(2 * backslashes, Char('\\'));
      break;
    }
    if (arg[i] == Char('"')) {
      out.append(2 * backslashes + 1, Char('\\'));
    } else {
      out.append(backslashes, Char('\\'));
    }
    out.push_back(arg[i]);
  }
  out.push_back(Char('"'));
  return out;
}

// The whole command line: the quoted arguments joined by single blanks.
template <class Char>
std::basic_string<Char> command_line(const std::vector<std::basic_string<Char>>& args) {
  std::basic_string<Char> line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(Char(' '));
    line += quote_argument(a);
  }
  return line;
}

}  // namespace win_launcher
