// A stand-in for `xdg-open`, for the launcher's tests. It prints a line on
// both standard streams (which the launcher must keep from its own), then
// writes its arguments to the file named by BROWSER_TEST_LOG (through a
// temporary file, so a reader never sees half of it). With BROWSER_FAIL set
// it exits 4, as an opener that found no browser would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::puts("xdg-open: stand-in output");
  std::fputs("xdg-open: stand-in error\n", stderr);
  std::fflush(nullptr);
  if (const char* log_path = std::getenv("BROWSER_TEST_LOG")) {
    const std::string tmp = std::string(log_path) + ".tmp";
    {
      std::ofstream log(tmp, std::ios::binary);
      log << "argc=" << argc << "\n";
      for (int i = 0; i < argc; ++i) log << "arg" << i << "=" << argv[i] << "\n";
    }
    std::filesystem::rename(tmp, log_path);
  }
  return std::getenv("BROWSER_FAIL") != nullptr ? 4 : 0;
}
