#pragma once
// The operating-system services the launcher needs, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp). Failures throw
// std::runtime_error with a message naming what failed.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "launch_plan.h"

namespace win_launcher::platform {

// The folder that holds the running executable, links resolved.
std::filesystem::path executable_folder();

// Makes `folder` the process's working folder.
void change_folder(const std::filesystem::path& folder);

// Sets `name` to `value`, replacing an inherited value.
void set_variable(const native_string& name, const native_string& value);

// The program `name` (on Windows: `name` + ".exe") in the first absolute
// entry of PATH that holds it as a runnable file; relative entries are skipped.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Asks the desktop's default browser to open `url`. Never waits for it and
// ignores every failure silently.
void open_browser(std::string_view url) noexcept;

// Runs `program` with `args` (program name first) until it ends and returns
// its exit status. On POSIX the launcher's process becomes the program and
// this returns only by throwing.
int run_framework(const std::filesystem::path& program, const std::vector<native_string>& args);

// Prints one line on standard error.
void report(std::string_view message) noexcept;

// A path as UTF-8 text, for messages.
std::string display(const std::filesystem::path& p);

}  // namespace win_launcher::platform
