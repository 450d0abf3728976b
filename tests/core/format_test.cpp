/*
 * Pins the number texts and the decimal rounding on hand-picked doubles, with no reference file.
 * The expected results follow from the exact binary value of each double, not from the decimal
 * literal in the source. The cases concentrate on ties, signed zeros, NaN, infinities and the
 * points where the layout changes.
 */
#include "tonewell/core/format.h"

#include "tonewell/core/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tonewell::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Plain digits are used from 0.0001 up to just below 1e16. Outside that range the exponent form
// takes over, with a sign and at least two exponent digits: 1e-05, 1e+16.
TEST(PyRepr, LayoutOfShortestDigits) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},         {48000.0, "48000.0"},
      {0.1, "0.1"},          {0.0001, "0.0001"},     {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},  {1e16, "1e+16"},        {9999999999999998.0, "9999999999999998.0"},
      {1e22, "1e+22"},       {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},        {3.0, "3.0"},           {0.30000000000000004, "0.30000000000000004"},
      {kNaN, "nan"},         {kInf, "inf"},          {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.x), c.text) << c.text;
  EXPECT_EQ(json_real(kNaN), "NaN");
  EXPECT_EQ(json_real(kInf), "Infinity");
  EXPECT_EQ(json_real(-kInf), "-Infinity");
  EXPECT_EQ(json_real(-0.0), "-0.0");
  EXPECT_EQ(py_repr(-std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(FormatFixed, CorrectlyRoundedHalvesToEven) {
  struct Case {
    double x;
    int n;
    const char* text;
  };
  // 0.125 is an exact tie and goes to the even digit, 0.12, and 0.375 likewise gives 0.38. 2.675
  // is stored slightly below its literal, so it is no tie and gives 2.67.
  const Case cases[] = {
      {0.125, 2, "0.12"},  {0.375, 2, "0.38"}, {2.675, 2, "2.67"}, {2.5, 0, "2"},
      {3.5, 0, "4"},       {-0.04, 1, "-0.0"}, {1.0, 3, "1.000"},  {1e20, 1, "100000000000000000000.0"},
      {kNaN, 2, "nan"},    {-kNaN, 2, "nan"},  {kInf, 1, "inf"},   {-kInf, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.x, c.n), c.text) << c.text;
}

// The exponent form applies when the decimal exponent is below -4 or not below the precision:
// 123456 has exponent 5, so precision 3 gives 1.23e+05, while 100 has exponent 2 and stays plain.
// Precision 0 counts as 1.
TEST(FormatGeneral, PrintfRules) {
  EXPECT_EQ(format_general(0.0001, 3), "0.0001");
  EXPECT_EQ(format_general(0.00001234, 3), "1.23e-05");
  EXPECT_EQ(format_general(123456.0, 3), "1.23e+05");
  EXPECT_EQ(format_general(100.0, 3), "100");
  EXPECT_EQ(format_general(2.5, 0), "2");
  EXPECT_EQ(format_general(kNaN, 3), "nan");
  EXPECT_EQ(format_general(-kInf, 3), "-inf");
}

TEST(RoundHalfEven, OnTheExactValue) {
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  // A negative count rounds to the left of the point. 25 is a tie between 20 and 30 and goes to
  // the even ten, while 25.5 is past the middle and goes up.
  EXPECT_EQ(round_half_even(25.0, -1), 20.0);
  EXPECT_EQ(round_half_even(35.0, -1), 40.0);
  EXPECT_EQ(round_half_even(25.5, -1), 30.0);
  EXPECT_EQ(round_half_even(1.23456, 3), 1.235);
  const double z = round_half_even(-0.001, 2);
  EXPECT_EQ(z, 0.0);
  // The comparison with 0.0 also holds for -0.0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(z));
  EXPECT_TRUE(std::isnan(round_half_even(kNaN, 2)));
  EXPECT_EQ(round_half_even(kInf, 2), kInf);
  // Rounding up past the largest double is refused rather than made infinite.
  EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), ValueError);
}

}  // namespace
}  // namespace tonewell::core
