#pragma once
// Error hierarchy. Every error carries a kind name (the text a driver prints
// before the message) and the chain of steps it passed through on its way up,
// so that a driver can render a multi-line trace of the failure.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tonewell {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* kind() const noexcept { return "Error"; }

  // Steps are recorded innermost first, as the error travels outwards.
  void add_step(std::string step) { steps_.push_back(std::move(step)); }
  const std::vector<std::string>& steps() const noexcept { return steps_; }

 private:
  std::string message_;
  std::vector<std::string> steps_;
};

#define TONEWELL_ERROR_KIND(Name)                                     \
  class Name : public Error {                                         \
   public:                                                            \
    using Error::Error;                                               \
    const char* kind() const noexcept override { return #Name; }      \
  };

TONEWELL_ERROR_KIND(ValueError)
TONEWELL_ERROR_KIND(TypeError)
TONEWELL_ERROR_KIND(KeyError)
TONEWELL_ERROR_KIND(IndexError)
TONEWELL_ERROR_KIND(ZeroDivisionError)
TONEWELL_ERROR_KIND(RuntimeError)
TONEWELL_ERROR_KIND(OSError)
// Data that cannot be held in memory: refused before it is allocated.
TONEWELL_ERROR_KIND(MemoryError)

// A missing file is an OSError in the reference runtime's own classification.
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

#undef TONEWELL_ERROR_KIND

// Runs `f`, recording `step` on any tonewell::Error that leaves it.
// Standard exceptions are translated into the matching kind first.
template <class F>
decltype(auto) traced(std::string_view step, F&& f);

// "Kind: message" for any exception (standard ones are given the kind the
// reference runtime would report: MemoryError, IndexError, ...).
std::string error_kind(const std::exception& e);
std::string error_line(const std::exception& e);

// The multi-line trace a driver stores as `details`: a header line, one line
// per step from the outermost down to the failure, then "Kind: message".
std::string render_details(const std::exception& e);

// Converts a standard exception into the tonewell error of the same meaning
// (a file-system or system error becomes an OSError, a FileNotFoundError for
// a missing path); tonewell errors are rethrown unchanged, and so is anything
// not derived from std::exception (an interrupt carried up from a caller),
// which no guard of the system catches. Call only inside a catch block.
[[noreturn]] void rethrow_as_tonewell_error();

// "[Errno N] <reason>", the start of the OSError message of an errno value.
std::string errno_text(int err);

// A path quoted as the file readers' messages quote it: in single quotes, or
// in double quotes when it holds a single quote and no double one; the chosen
// quote and backslashes are escaped with a backslash.
std::string quoted_path(const std::string& s);

// The OSError of a failed system call on a path, in the reference runtime's
// words: "[Errno N] <reason>: 'PATH'" (with " -> 'PATH2'" for a second path);
// a FileNotFoundError when `err` is ENOENT.
[[noreturn]] void raise_os_error(int err, const std::string& path = {}, const std::string& path2 = {});

template <class F>
decltype(auto) traced(std::string_view step, F&& f) {
  try {
    try {
      return f();
    } catch (Error&) {
      throw;
    } catch (...) {
      rethrow_as_tonewell_error();
    }
  } catch (Error& e) {
    e.add_step(std::string(step));
    throw;
  }
}

}  // namespace tonewell
