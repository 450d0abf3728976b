/*
 * Checks how exceptions become the library's own errors and how those are printed. traced runs a
 * function under a step name; when a standard exception leaves it, the caller receives the
 * matching library error with that step recorded. error_kind, error_line and render_details then
 * turn the caught exception into text, and the first two also accept plain standard exceptions.
 * Whatever does not derive from std::exception must come through with its type unchanged.
 */
#include "tonewell/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tonewell {
namespace {

TEST(Error, KindNamesAndLine) {
  struct Case {
    // Each case throws inside a callable, so one loop can raise many exception types and catch
    // them all through the std::exception base.
    std::function<void()> raise;
    const char* kind;
  };
  const Case cases[] = {
      {[] { throw ValueError("bad"); }, "ValueError"},
      {[] { throw TypeError("bad"); }, "TypeError"},
      {[] { throw KeyError("bad"); }, "KeyError"},
      {[] { throw IndexError("bad"); }, "IndexError"},
      {[] { throw ZeroDivisionError("bad"); }, "ZeroDivisionError"},
      {[] { throw RuntimeError("bad"); }, "RuntimeError"},
      {[] { throw OSError("bad"); }, "OSError"},
      {[] { throw FileNotFoundError("bad"); }, "FileNotFoundError"},
      {[] { throw MemoryError("bad"); }, "MemoryError"},
      {[] { throw std::out_of_range("bad"); }, "IndexError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      c.raise();
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_kind(e), c.kind);
      EXPECT_EQ(error_line(e), std::string(c.kind) + ": bad");
    }
  }
}

TEST(Error, AllocationFailureBecomesMemoryError) {
  try {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    traced("load_signal", []() -> int { throw std::bad_alloc(); });
    FAIL();
  } catch (const MemoryError& e) {
    // The text is fixed, as what() of std::bad_alloc differs between standard libraries.
    EXPECT_EQ(error_line(e), "MemoryError: out of memory");
    EXPECT_EQ(e.steps(), std::vector<std::string>{"load_signal"});
  }
}

TEST(Error, FileNotFoundIsAnOSError) {
  EXPECT_THROW(throw FileNotFoundError("x"), OSError);
}

TEST(Error, TraceNamesStepsOutermostFirst) {
  try {
    // While the exception unwinds it passes analyze_noise first and run_analysis_and_design
    // second, yet the printed trace must list the outer step first.
    traced("run_analysis_and_design", [] {
      return traced("analyze_noise", []() -> int { throw ValueError("fs must be positive"); });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(render_details(e),
              "Traceback (most recent call last):\n"
              "  in run_analysis_and_design\n"
              "  in analyze_noise\n"
              "ValueError: fs must be positive");
  }
}

TEST(Error, TracedTranslatesStandardExceptions) {
  try {
    traced("step", []() -> int { throw std::out_of_range("index 3"); });
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.steps().size(), 1u);
    EXPECT_STREQ(e.what(), "index 3");
  }
}

TEST(Error, FileSystemErrorsBecomeOSErrors) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* kind;
    // A null message means that the text is not compared for that case.
    const char* message;
  };
  // The numbers in the messages are Linux errno values. A name that is not UTF-8 keeps its odd
  // byte as a surrogate: 0xe9 becomes U+DCE9, written as the bytes ed b3 a9.
  const Case cases[] = {
      {"missing path",
       [] { throw fs::filesystem_error("cannot copy", "/no/x.wav", std::make_error_code(std::errc::no_such_file_or_directory)); },
       "FileNotFoundError", "[Errno 2] No such file or directory: '/no/x.wav'"},
      {"not a directory",
       [] { throw fs::filesystem_error("cannot create directories", "f/sub", std::make_error_code(std::errc::not_a_directory)); },
       "OSError", "[Errno 20] Not a directory: 'f/sub'"},
      {"two paths",
       [] { throw fs::filesystem_error("cannot copy", "a", "b", std::make_error_code(std::errc::is_a_directory)); },
       "OSError", "[Errno 21] Is a directory: 'a' -> 'b'"},
      {"undecodable name",
       [] { throw fs::filesystem_error("x", "caf\xe9", std::make_error_code(std::errc::permission_denied)); },
       "OSError", "[Errno 13] Permission denied: 'caf\xed\xb3\xa9'"},
      {"system error", [] { throw std::system_error(ENOENT, std::generic_category(), "open"); },
       "FileNotFoundError", nullptr},
      {"system error, other", [] { throw std::system_error(EACCES, std::system_category(), "open"); },
       "OSError", nullptr},
  };
  for (const auto& c : cases) {
    try {
      traced("step", [&]() -> int { c.raise(); return 0; });
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const OSError& e) {
      // This handler also catches FileNotFoundError, which derives from OSError, so kind() is what
      // tells the two apart.
      EXPECT_STREQ(e.kind(), c.kind) << c.name;
      if (c.message) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
      EXPECT_EQ(e.steps().size(), 1u) << c.name;
    }
  }
  // error_kind must look at the error code by itself when no traced call has translated the
  // exception.
  try {
    throw std::system_error(ENOENT, std::generic_category(), "open");
  } catch (const std::exception& e) {
    EXPECT_EQ(error_kind(e), "FileNotFoundError");
  }
}

TEST(Error, WhatIsNoStandardExceptionPassesThroughUnchanged) {
  // Has no base class, so a handler for std::exception cannot catch it.
  struct Interrupt {
    int code;
  };
  try {
    traced("outer", [] { return traced("inner", []() -> int { throw Interrupt{7}; }); });
    FAIL() << "no exception";
  } catch (const Interrupt& i) {
    EXPECT_EQ(i.code, 7);
  } catch (...) {
    FAIL() << "the interrupt was turned into something else";
  }
  try {
    try {
      throw Interrupt{3};
    } catch (...) {
      // Takes no argument and works on the exception being handled, so it has to be called inside
      // a catch block.
      rethrow_as_tonewell_error();
    }
  } catch (const Interrupt& i) {
    EXPECT_EQ(i.code, 3);
  }
}

}  // namespace
}  // namespace tonewell
