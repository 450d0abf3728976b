// POSIX services of the launcher: /proc/self/exe for the base folder, setenv,
// a PATH search of our own, a detached xdg-open for the browser and execv for
// the framework, so the framework's exit status is the process's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform.h"

namespace win_launcher::platform {

namespace fs = std::filesystem;

namespace {

std::string system_message(int err) { return std::strerror(err); }

bool is_runnable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the executable's own path: " + ec.message());
  return exe.parent_path();
}

void change_folder(const fs::path& folder) {
  if (::chdir(folder.c_str()) != 0)
    throw std::runtime_error("cannot change the working folder to " + folder.string() + ": " +
                             system_message(errno));
}

void set_variable(const native_string& name, const native_string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::runtime_error("cannot set " + name + ": " + system_message(errno));
}

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry = entries.substr(start, end - start);
    // An empty or relative entry names a folder relative to the working
    // folder; the launcher never runs a program found that way.
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(entry) / name;
      if (is_runnable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void open_browser(std::string_view url) noexcept {
  std::string program, address;
  try {
    const auto opener = find_program("xdg-open");
    if (!opener) return;
    program = opener->string();
    address = url;
  } catch (const std::exception&) {
    return;
  }
  char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr};

  // Double fork: the intermediate child ends at once and is reaped here, so
  // the opener is nobody's child and leaves no zombie behind; it runs in a
  // session of its own with its standard streams on /dev/null.
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(0);
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

int run_framework(const fs::path& program, const std::vector<native_string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  throw std::runtime_error("cannot run " + program.string() + ": " + system_message(errno));
}

void report(std::string_view message) noexcept {
  std::string line(message);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string display(const fs::path& p) { return p.string(); }

}  // namespace win_launcher::platform
