/*
 * Sends results to standard output through C stdio and turns failures into OSError with the errno
 * text. JSON goes through print_text, which ends in flush_output, so an error that only shows when
 * buffers empty still reaches the caller.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "tonewell/core/error.h"
#include "tonewell/core/json.h"

namespace tonewell::cli {

namespace {

[[noreturn]] void folder_error(int err, const std::filesystem::path& dir) {
  throw OSError(errno_text(err) + ": " + quoted_path(dir.string()));
}

}  // namespace

void flush_output() {
  // The C++ stream passes everything on to the C one; the first failure
  // leaves its reason in errno.
  errno = 0;
  std::cout.flush();
  int err = errno;
  if (std::fflush(stdout) != 0 && err == 0) err = errno;
  if (!std::ferror(stdout) && std::cout.good()) return;
  // Resetting both streams keeps a later flush from reporting this same failure again; EIO stands
  // in when errno was left at zero.
  std::clearerr(stdout);
  std::cout.clear();
  throw OSError(errno_text(err != 0 ? err : EIO));
}

void print_text(std::string_view text) {
  errno = 0;
  const std::size_t put = std::fwrite(text.data(), 1, text.size(), stdout);
  if (put != text.size()) {
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    throw OSError(errno_text(err));
  }
  flush_output();
}

void print_json(const Value& record) { print_text(core::to_json_text(record) + "\n"); }

void prepare_output_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) folder_error(ec.value(), dir);
  if (!std::filesystem::is_directory(dir, ec)) folder_error(ENOTDIR, dir);
  // Creating a file in a folder takes both write and search permission, so an existing folder can
  // still be refused here.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) folder_error(errno, dir);
}

}  // namespace tonewell::cli
