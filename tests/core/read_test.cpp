/*
 * Pins down how loosely typed values are read: which count as set, how map lookups fall back,
 * which number spellings parse, and how values turn into doubles, integers and text. The two text
 * parsers report bad input as an empty optional, while the strict conversions throw ValueError.
 * The helper message_of turns such a throw into a string so that the exact wording can be
 * compared. Printed forms follow Python's.
 */
#include "tonewell/core/read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tonewell/core/error.h"

namespace tonewell::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN counts as set because it is not equal to zero, and -0.0 as unset because it is. Containers
// count by their length alone, so an array holding just 0 is set.
TEST(Truthiness, SetValues) {
  const Value set[] = {true, 1, -1, std::uint64_t{5}, 0.5, kNaN, "x", Value::array({0}), Value::object({{"a", 0}})};
  const Value unset[] = {nullptr, false, 0, 0.0, -0.0, "", Value::array(), Value::object()};
  for (const auto& v : set) EXPECT_TRUE(is_truthy(v)) << v.dump();
  for (const auto& v : unset) EXPECT_FALSE(is_truthy(v)) << v.dump();
}

// The checks get stricter step by step: has_key accepts a stored null, is_present_not_none rejects
// null, and is_set also rejects falsy values. The key "zero" is therefore present but not set, so
// get_set_or gives 25 where get_or gives the stored 0.
TEST(Lookups, PresenceAndDefaults) {
  const Value m = {{"none", nullptr}, {"zero", 0}, {"nan", kNaN}, {"q", 12.5}, {"text", ""}};
  const Value fallback = 25;
  EXPECT_TRUE(has_key(m, "none"));
  EXPECT_FALSE(has_key(m, "absent"));
  EXPECT_FALSE(is_present_not_none(m, "none"));
  EXPECT_TRUE(is_present_not_none(m, "zero"));
  EXPECT_FALSE(is_set(m, "zero"));
  EXPECT_TRUE(is_set(m, "nan"));
  EXPECT_FALSE(is_set(m, "text"));
  EXPECT_EQ(get_set_or(m, "zero", fallback), 25);
  EXPECT_EQ(get_set_or(m, "none", fallback), 25);
  EXPECT_EQ(get_set_or(m, "q", fallback), 12.5);
  EXPECT_EQ(get_or(m, "zero", fallback), 0);
  // Only a missing key triggers this default, so a stored null comes back as null and not as 25.
  EXPECT_TRUE(get_or(m, "none", fallback).is_null());
  EXPECT_EQ(get_or(m, "absent", fallback), 25);
  EXPECT_EQ(find(m, "absent"), nullptr);
  // Not a map: never throws, nothing is found.
  const Value list = Value::array({1, 2});
  EXPECT_EQ(find(list, "a"), nullptr);
  EXPECT_EQ(find(Value(nullptr), "a"), nullptr);
  EXPECT_EQ(get_or(list, "a", fallback), 25);
}

TEST(NumericText, DecimalGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  // Out-of-range magnitudes become infinity or zero instead of failing. A no-break space is
  // stripped like ASCII whitespace; its literal is split so that the hex escape does not swallow
  // the 4.
  const Case good[] = {
      {"1", 1.0},          {" -2.5 ", -2.5},   {"+3.", 3.0},      {".5", 0.5},        {"1e3", 1000.0},
      {"1E-3", 0.001},     {"\t\n7\r\v\f", 7.0}, {"-0", -0.0},   {"1e400", kInf},    {"-1e400", -kInf},
      {"1e-400", 0.0},     {"inf", kInf},      {"-Infinity", -kInf}, {"INF", kInf},  {"\xc2\xa0" "4", 4.0},
      {"0.1", 0.1},        {"000123.4500e-2", 1.2345},
  };
  for (const auto& c : good) {
    auto v = parse_decimal_text(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    // -0.0 compares equal to 0.0, so only the sign bit shows that "-0" kept its sign.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  EXPECT_TRUE(std::isnan(*parse_decimal_text("nan")));
  EXPECT_TRUE(std::isnan(*parse_decimal_text(" -NaN ")));
  // The whole text must match, and an exponent needs digits. Underscores and digits outside ASCII
  // are refused here although Python's float() takes them.
  const char* bad[] = {"", " ", "abc", "1_000", "0x10", "1e", "1e+", ".", "-", "+-1", "1.2.3", "infinit",
                       "nana", "1 2", "e5", "1,5", "١"};
  for (const char* s : bad) EXPECT_FALSE(parse_decimal_text(s).has_value()) << s;
}

TEST(NumericText, IntegerGrammar) {
  EXPECT_EQ(parse_integer_text(" 42 "), 42);
  EXPECT_EQ(parse_integer_text("-7"), -7);
  EXPECT_EQ(parse_integer_text("+0"), 0);
  EXPECT_EQ(parse_integer_text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_integer_text("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // Fractions and exponents fail instead of being truncated, even "2.0". 9223372036854775808 is
  // one past the 64-bit maximum and must fail, not wrap.
  const char* bad[] = {"", "2.9", "2.0", "1e3", "9223372036854775808", "1_0", "0x1", "- 1", "nan"};
  for (const char* s : bad) EXPECT_FALSE(parse_integer_text(s).has_value()) << s;
}

// Other exception types pass through. The marker text makes a missing throw show up as a plain
// string mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST(Conversion, ToDoubleAndToInt) {
  EXPECT_EQ(to_double(Value(true)), 1.0);
  EXPECT_EQ(to_double(Value(false)), 0.0);
  EXPECT_EQ(to_double(Value(3)), 3.0);
  EXPECT_EQ(to_double(Value(" 2.5e1 ")), 25.0);
  EXPECT_TRUE(std::isnan(to_double(Value("nan"))));
  EXPECT_EQ(message_of([] { to_double(Value("abc")); }), "could not convert string to float: 'abc'");
  EXPECT_EQ(message_of([] { to_double(Value(nullptr)); }), "could not convert to float: None");
  EXPECT_EQ(message_of([] { to_double(Value::array({1, "a"})); }), "could not convert to float: [1, 'a']");
  EXPECT_TRUE(std::isnan(to_double_or_nan(Value("abc"))));
  EXPECT_TRUE(std::isnan(to_double_or_nan(Value(nullptr))));
  EXPECT_EQ(to_double_or_nan(Value("4")), 4.0);

  EXPECT_EQ(to_int(Value(true)), 1);
  // Doubles are cut toward zero, so -2.9 gives -2 and not -3. The text "2.9" is refused further
  // down because strings follow the integer grammar.
  EXPECT_EQ(to_int(Value(2.9)), 2);
  EXPECT_EQ(to_int(Value(-2.9)), -2);
  EXPECT_EQ(to_int(Value(" 3 ")), 3);
  EXPECT_EQ(to_int(Value(std::int64_t{-9000000000})), -9000000000);
  EXPECT_EQ(message_of([] { to_int(Value("2.9")); }), "invalid literal for int() with base 10: '2.9'");
  EXPECT_EQ(message_of([] { to_int(Value(kNaN)); }), "cannot convert float NaN to integer");
  EXPECT_EQ(message_of([] { to_int(Value(-kInf)); }), "cannot convert float infinity to integer");
  // The 64-bit signed maximum is about 9.22e18, so 1e19 does not fit, nor does the largest
  // unsigned value below.
  EXPECT_THROW(to_int(Value(1e19)), ValueError);
  EXPECT_THROW(to_int(Value(std::uint64_t{18446744073709551615ULL})), ValueError);
  EXPECT_THROW(to_int(Value::object()), ValueError);
}

TEST(PyStr, RuntimeLiteralForms) {
  EXPECT_EQ(py_str(Value(true)), "True");
  EXPECT_EQ(py_str(Value(false)), "False");
  EXPECT_EQ(py_str(Value(nullptr)), "None");
  EXPECT_EQ(py_str(Value(3)), "3");
  EXPECT_EQ(py_str(Value(3.0)), "3.0");
  EXPECT_EQ(py_str(Value(kNaN)), "nan");
  EXPECT_EQ(py_str(Value("it's")), "it's");
  EXPECT_EQ(py_str(Value::array({1, 2.0, "a", nullptr, Value::array()})), "[1, 2.0, 'a', None, []]");
  EXPECT_EQ(py_str(Value::object({{"k", 1}, {"t", Value::object()}})), "{'k': 1, 't': {}}");
  // Inside a container a string takes single quotes, switches to double quotes if it holds only
  // single ones, and escapes the single quote if it holds both. At the top level, as above, it is
  // printed bare.
  EXPECT_EQ(py_str(Value::array({"it's", "say \"x\"", "both ' \"", "a\\b\n\x01\x7f", "\xc3\xa9", "\xc2\xa0"})),
            "[\"it's\", 'say \"x\"', 'both \\' \"', 'a\\\\b\\n\\x01\\x7f', '\xc3\xa9', '\\xa0']");
}

}  // namespace
}  // namespace tonewell::core
