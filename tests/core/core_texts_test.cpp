// The JSON writer, the number texts and the reading rules against texts the
// reference runtime printed itself (tests/reference/gen/core_texts.py).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/read.h"

namespace tonewell::core {
namespace {

// The reference file is loaded on the first call only. The static then holds its own copy of the
// "data" member, so the references that the tests take into it stay valid for the whole run.
const Value& data() {
  static const Value d = tonewell::testing::load_reference("core_texts.json")["data"];
  return d;
}

// Compares bit patterns because == calls 0.0 and -0.0 equal, and the sign of zero matters here.
// NaNs are matched first, since two NaNs may differ in sign or payload bits.
bool same_double(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(CoreTexts, JsonWriterMatchesRuntime) {
  const Value& rows = data()["json"];
  // Without this floor, an empty table would make the loop run zero times and the test would pass.
  ASSERT_GT(rows.size(), 60u);
  for (const auto& row : rows) {
    SCOPED_TRACE(::tonewell::testing::row_name(row));
    const std::string& expected = row["text"].get_ref<const std::string&>();
    EXPECT_EQ(to_json_text(row["value"]), expected);
    // Reading the runtime's text and writing it again gives the same bytes.
    EXPECT_EQ(to_json_text(parse_json(expected)), expected);
  }
}

TEST(CoreTexts, ReprMatchesRuntimeAndReadsBack) {
  const Value& rows = data()["repr"];
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    SCOPED_TRACE(::tonewell::testing::row_name(row));
    const double x = row[0].get<double>();
    EXPECT_EQ(py_repr(x), row[1].get<std::string>());
    // json_real is used rather than py_repr because the two spell NaN differently: py_repr gives
    // "nan", which parse_json refuses.
    const Value back = parse_json(json_real(x));
    // A whole number such as 3.0 must keep its ".0" in the text, or it would read back as an
    // integer.
    ASSERT_TRUE(back.is_number_float()) << json_real(x);
    EXPECT_TRUE(same_double(back.get<double>(), x)) << json_real(x);
  }
}

TEST(CoreTexts, FixedAndGeneralMatchRuntime) {
  for (const auto& row : data()["fixed"]) {
    const double x = row[0].get<double>();
    const int n = row[1].get<int>();
    EXPECT_EQ(format_fixed(x, n), row[2].get<std::string>()) << py_repr(x) << " %." << n << "f";
  }
  for (const auto& row : data()["general"]) {
    const double x = row[0].get<double>();
    const int n = row[1].get<int>();
    EXPECT_EQ(format_general(x, n), row[2].get<std::string>()) << py_repr(x) << " %." << n << "g";
  }
}

TEST(CoreTexts, RoundMatchesRuntime) {
  for (const auto& row : data()["round"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(row));
    const double x = row[0].get<double>();
    const int n = row[1].get<int>();
    const double r = round_half_even(x, n);
    // Bits are compared so that a lost sign shows up: -0.001 rounded to 2 places must be -0.0.
    EXPECT_TRUE(same_double(r, row[2].get<double>())) << py_repr(x) << " " << n << " -> " << py_repr(r);
    EXPECT_EQ(py_repr(r), row[3].get<std::string>());
  }
}

TEST(CoreTexts, NumericTextsConvertLikeRuntime) {
  for (const auto& row : data()["numeric_texts"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(row));
    const Value text = row["text"];
    const std::string& t = text.get_ref<const std::string&>();
    // A null marks a text the runtime refused. parse_decimal_text must then return empty, while
    // to_double must throw with the runtime's own message.
    if (row["float"].is_null()) {
      EXPECT_FALSE(parse_decimal_text(t).has_value()) << t;
      try {
        to_double(text);
        // ADD_FAILURE records the failure and lets the loop go on to the later rows, where FAIL
        // would leave the test.
        ADD_FAILURE() << "converted: " << t;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), row["float_error"].get<std::string>());
      }
    } else {
      EXPECT_TRUE(same_double(to_double(text), row["float"].get<double>())) << t;
    }
    if (row["int"].is_null()) {
      EXPECT_FALSE(parse_integer_text(t).has_value()) << t;
      // The message is compared only where the row holds one; parse_integer_text must refuse the
      // text either way.
      if (row["int_error"].is_string()) {
        try {
          to_int(text);
          ADD_FAILURE() << "converted: " << t;
        } catch (const ValueError& e) {
          EXPECT_EQ(std::string(e.what()), row["int_error"].get<std::string>());
        }
      }
    } else {
      EXPECT_EQ(to_int(text), row["int"].get<std::int64_t>()) << t;
    }
  }
}

TEST(CoreTexts, StrMatchesRuntime) {
  for (const auto& row : data()["str"]) EXPECT_EQ(py_str(row[0]), row[1].get<std::string>());
}

TEST(CoreTexts, ReaderRoundsNumberTextsCorrectly) {
  for (const auto& row : data()["hard_numbers"]) {
    // The number is stored as a string so that its digits reach parse_json unrounded.
    const std::string& text = row[0].get_ref<const std::string&>();
    const Value v = parse_json(text);
    ASSERT_TRUE(v.is_number_float()) << text;
    EXPECT_TRUE(same_double(v.get<double>(), row[1].get<double>())) << text << " -> " << py_repr(v.get<double>());
  }
}

TEST(JsonRoundTrip, RandomDoublesReadBackExactly) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> exponent(-30.0, 30.0);
  for (int i = 0; i < 4000; ++i) {
    double x = 0.0;
    if (i % 2 == 0) {
      // Random bits reach the whole exponent range, subnormals included. About one pattern in 2048
      // has every exponent bit set, which means NaN or infinity, and is skipped.
      x = std::bit_cast<double>(rng());
      if (!std::isfinite(x)) continue;
    } else {
      // Sizes from 1e-30 to 1e30 get half of the turns, as random bits land there only about one
      // time in ten.
      x = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1.0 : -1.0);
    }
    const Value v = Value::array({x});
    const Value back = parse_json(to_json_text(v));
    ASSERT_TRUE(back[0].is_number_float());
    ASSERT_TRUE(same_double(back[0].get<double>(), x)) << py_repr(x);
  }
}

}  // namespace
}  // namespace tonewell::core
