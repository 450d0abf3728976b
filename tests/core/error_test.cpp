#include "tonewell/core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tonewell {
namespace {

TEST(Error, KindNamesAndLine) {
  struct Case {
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

TEST(Error, FileNotFoundIsAnOSError) {
  EXPECT_THROW(throw FileNotFoundError("x"), OSError);
}

TEST(Error, TraceNamesStepsOutermostFirst) {
  try {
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

}  // namespace
}  // namespace tonewell
