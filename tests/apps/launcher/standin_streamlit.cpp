// A stand-in for the web framework's `streamlit` command, for the launcher's
// tests (Linux, and Windows under wine). It appends what it was started with
// to the file named by LAUNCHER_TEST_LOG: its argument count and arguments,
// its own file (POSIX), its working folder and the launcher's variables, one "key=value" per line.
// STANDIN_MODE chooses how it ends: "status:N" exits with N, "port-busy"
// reports the port in use and exits 1, "signal" ends by SIGTERM (POSIX).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <cwchar>
using arg_char = wchar_t;
#define STANDIN_MAIN extern "C" int wmain
#else
using arg_char = char;
#define STANDIN_MAIN int main
#endif

namespace {

std::string text(const arg_char* s) {
  return reinterpret_cast<const char*>(std::filesystem::path(s).u8string().c_str());
}

std::string variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v == nullptr ? "<unset>" : text(v);
#else
  const char* v = std::getenv(name);
  return v == nullptr ? "<unset>" : v;
#endif
}

}  // namespace

STANDIN_MAIN(int argc, arg_char** argv) {
  const char* log_path = std::getenv("LAUNCHER_TEST_LOG");
  if (log_path != nullptr) {
    std::ofstream log(std::filesystem::u8path(log_path), std::ios::binary | std::ios::app);
    log << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) log << "arg" << i << "=" << text(argv[i]) << "\n";
#ifndef _WIN32
    log << "exe=" << std::filesystem::read_symlink("/proc/self/exe").string() << "\n";
#endif
    log << "cwd=" << reinterpret_cast<const char*>(std::filesystem::current_path().u8string().c_str())
        << "\n";
    for (const char* name : {"MPLBACKEND", "STREAMLIT_GLOBAL_DEVELOPMENT_MODE", "STREAMLIT_CONFIG_DIR",
                             "STREAMLIT_SERVER_RUN_ON_SAVE", "STREAMLIT_SERVER_FILE_WATCHER_TYPE",
                             "STREAMLIT_BROWSER_GATHER_USAGE_STATS"})
      log << name << "=" << variable(name) << "\n";
  }
  const std::string mode = std::getenv("STANDIN_MODE") != nullptr ? std::getenv("STANDIN_MODE") : "";
  if (mode == "port-busy") {
    std::fputs("Port 8501 is already in use\n", stderr);
    return 1;
  }
#ifndef _WIN32
  if (mode == "signal") std::raise(SIGTERM);
#endif
  if (mode.rfind("status:", 0) == 0) return std::atoi(mode.c_str() + 7);
  return 0;
}
