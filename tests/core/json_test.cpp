/*
 * Checks the path from Value to JSON text and back, in memory and through files. to_json_text must
 * give one exact ASCII layout and refuse what JSON cannot hold; parse_json must restore types, key
 * order and bare NaN and Infinity tokens, and name the position of a mistake. Both sides share one
 * nesting limit. The file functions add the operating system's errors to those of the text
 * functions.
 */
#include "tonewell/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "tonewell/core/error.h"
#include "tonewell/core/read.h"

namespace tonewell::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Members keep the order of insertion, so "z" comes before "a". Reals keep a fraction or an
// exponent, which lets the reader tell 48000.0 from an integer.
TEST(JsonWriter, LayoutOfNestedRecord) {
  Value v = Value::object();
  v["fs"] = 48000.0;
  v["n"] = 3;
  v["list"] = Value::array({1, 2.5, "x"});
  v["empty_list"] = Value::array();
  v["empty_map"] = Value::object();
  v["inner"] = Value::object();
  v["inner"]["z"] = nullptr;
  v["inner"]["a"] = true;
  v["specials"] = Value::array({kNaN, kInf, -kInf, -0.0, 1e-05, 1e16});
  const std::string expected =
      "{\n"
      "  \"fs\": 48000.0,\n"
      "  \"n\": 3,\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    \"x\"\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"inner\": {\n"
      "    \"z\": null,\n"
      "    \"a\": true\n"
      "  },\n"
      "  \"specials\": [\n"
      "    NaN,\n"
      "    Infinity,\n"
      "    -Infinity,\n"
      "    -0.0,\n"
      "    1e-05,\n"
      "    1e+16\n"
      "  ]\n"
      "}";
  EXPECT_EQ(to_json_text(v), expected);
  EXPECT_EQ(to_json_text(Value::array()), "[]");
  EXPECT_EQ(to_json_text(Value(7)), "7");
  EXPECT_EQ(to_json_text(Value(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit in a signed literal before the minus is applied.
  EXPECT_EQ(to_json_text(Value(std::int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

TEST(JsonWriter, EscapesToAscii) {
  // The zero byte is appended as a counted string, since a string built from a plain literal ends
  // at the first zero. The last character before it, U+1F3B5, lies above U+FFFF and must be
  // written as the surrogate pair d83c dfb5.
  const std::string text = std::string("q\"b\\n\nr\rt\tb\bf\f") + '\x01' + '\x1f' + '\x7f' +
                           "\xc3\xa9" "\xe2\x82\xac" "\xf0\x9f\x8e\xb5" + std::string(1, '\0');
  EXPECT_EQ(to_json_text(Value(text)),
            "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\\u007f\\u00e9\\u20ac\\ud83c\\udfb5\\u0000\"");
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
  // Ways for UTF-8 to be invalid: a byte that never occurs, a cut sequence, an overlong form, an
  // encoded surrogate, a code point above U+10FFFF and a stray continuation byte.
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"};
  for (const char* s : bad) EXPECT_THROW(to_json_text(Value(s)), ValueError) << s;
  EXPECT_THROW(to_json_text(Value::binary({1, 2})), ValueError);
  Value key_bad = Value::object();
  // Keys go through the same check as string values.
  key_bad["\xff"] = 1;
  EXPECT_THROW(to_json_text(key_bad), ValueError);
}

Value nested_arrays(int depth) {
  Value v = Value::array();
  // Starts at 1 because the innermost empty array is already one level: depth 1 is [] and depth 2
  // is [[]].
  for (int i = 1; i < depth; ++i) v = Value::array({std::move(v)});
  return v;
}

// A caller's foreign value: refused by the writer with its own message and
// TypeError, read by the reading rules through its plain reading.
TEST(JsonWriter, UnwritableValues) {
  Unwritable number;
  // Becomes the text of the TypeError that the writer throws.
  number.message = "Object of type int64 is not JSON serializable";
  number.repr = "3";
  // Says that plain holds a usable reading; to_int, to_double and is_truthy then answer from it.
  number.has_plain = true;
  number.plain = 3;
  number.tag = "#obj:0";
  Value spec = Value::object();
  spec["max_notch_count"] = unwritable_value(number);
  try {
    (void)to_json_text(spec);
    FAIL() << "written";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type int64 is not JSON serializable");
  }
  // Recovers the fields from the wrapped value, so the tag and the plain reading survive being
  // stored in an object.
  const auto parts = unwritable_parts(spec["max_notch_count"]);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->tag, "#obj:0");
  EXPECT_EQ(parts->plain, Value(3));
  EXPECT_EQ(to_int(spec["max_notch_count"]), 3);
  EXPECT_EQ(to_double(spec["max_notch_count"]), 3.0);
  EXPECT_TRUE(is_truthy(spec["max_notch_count"]));

  Unwritable flag;
  flag.message = "Object of type bool_ is not JSON serializable";
  flag.repr = "False";
  flag.has_plain = true;
  flag.plain = false;
  // The result must come from the plain false, since a wrapped value without a plain reading
  // counts as true.
  EXPECT_FALSE(is_truthy(unwritable_value(flag)));

  // Without a plain reading: no number, set as any object is, named by repr.
  Unwritable object;
  object.message = "Object of type Thing is not JSON serializable";
  object.repr = "<Thing>";
  const Value thing = unwritable_value(object);
  EXPECT_TRUE(is_truthy(thing));
  // With no plain reading, to_double_or_nan answers NaN where to_int throws.
  EXPECT_TRUE(std::isnan(to_double_or_nan(thing)));
  EXPECT_THROW((void)to_int(thing), ValueError);
  EXPECT_EQ(py_str(thing), "<Thing>");
  EXPECT_THROW((void)to_json_text(Value::array({thing})), TypeError);
  // An ordinary binary value must not be mistaken for a wrapped one.
  EXPECT_FALSE(unwritable_parts(Value::binary({1, 2})).has_value());
}

TEST(JsonDepth, LimitInWriterAndReader) {
  // The limit is inclusive: exactly kMaxJsonDepth levels pass and one more is refused, in the
  // writer and in the reader alike.
  EXPECT_NO_THROW(to_json_text(nested_arrays(kMaxJsonDepth)));
  EXPECT_THROW(to_json_text(nested_arrays(kMaxJsonDepth + 1)), ValueError);
  const auto text = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json(text(kMaxJsonDepth)));
  EXPECT_THROW(parse_json(text(kMaxJsonDepth + 1)), ValueError);
  // Far deeper than any stack would allow in a recursive reader.
  EXPECT_THROW(parse_json(std::string(1000000, '[')), ValueError);
  EXPECT_THROW(parse_json(std::string(1000000, '{')), ValueError);
}

TEST(JsonReader, TypesOrderAndBareTokens) {
  const Value v = parse_json(
      R"({"b": 1, "a": 2.0, "c": [NaN, Infinity, -Infinity, -0.0, 1e-05], "big": 18446744073709551615,)"
      R"( "huge": 123456789012345678901234567890, "neg": -5, "t": "\u00e9\ud83c\udfb5"})");
  ASSERT_TRUE(v.is_object());
  std::string keys;
  for (const auto& [k, _] : v.items()) keys += k + ",";
  EXPECT_EQ(keys, "b,a,c,big,huge,neg,t,");
  EXPECT_TRUE(v["b"].is_number_integer());
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(std::isnan(v["c"][0].get<double>()));
  EXPECT_EQ(v["c"][1].get<double>(), kInf);
  EXPECT_EQ(v["c"][2].get<double>(), -kInf);
  EXPECT_TRUE(std::signbit(v["c"][3].get<double>()));
  EXPECT_EQ(v["c"][4].get<double>(), 1e-05);
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an exact integer. The
  // longer "huge" fits no integer type and becomes the nearest double.
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_EQ(v["huge"].get<double>(), 123456789012345678901234567890.0);
  EXPECT_EQ(v["neg"].get<std::int64_t>(), -5);
  EXPECT_EQ(v["t"].get<std::string>(), "\xc3\xa9\xf0\x9f\x8e\xb5");
}

TEST(JsonReader, DuplicateKeyKeepsLastValueAtFirstPlace) {
  const Value v = parse_json(R"({"x": 1, "y": 2, "x": 3})");
  EXPECT_EQ(to_json_text(v), "{\n  \"x\": 3,\n  \"y\": 2\n}");
  // The same with a map large enough to be indexed.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats k3 and k39 after all 40 keys are in place. The size must stay 40, and k3 must hold its
  // new value at its old index 3.
  text += "\"k3\": \"last\", \"k39\": null}";
  const Value w = parse_json(text);
  ASSERT_EQ(w.size(), 40u);
  auto it = w.begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(*it, "last");
  EXPECT_TRUE(w["k39"].is_null());
  std::string last;
  for (const auto& [k, _] : w.items()) last = k;
  EXPECT_EQ(last, "k39");
}

TEST(JsonReader, MalformedTextIsValueErrorWithPosition) {
  // Among these, 1e400 is refused because it overflows a double instead of turning into infinity,
  // and -NaN is refused although -Infinity is a valid token. Strings may hold neither raw control
  // bytes nor unpaired surrogate escapes.
  const char* bad[] = {"", "{", "[1,]", "Inf", "-NaN", "nan", "[Infinit]", "[-Infinity1]", "1e400", "01", "+1",
                       ".5", "1.", "0x10", "{\"a\" 1}", "[1] 2", "nul", "{\"a\": 1,\n \"b\": }", "\"\x01\"",
                       "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\\ud800\"",
                       "\"\\udc00x\"", "\"\\x41\""};
  for (const char* s : bad) {
    try {
      parse_json(s);
      ADD_FAILURE() << "accepted: " << s;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
  }
  try {
    parse_json("{\"a\": 1,\n \"b\": }");
  } catch (const ValueError& e) {
    // Lines and columns count from 1. On the second line the space, "b", the colon and the next
    // space fill columns 1 to 6, so the unexpected brace stands at column 7.
    EXPECT_NE(std::string(e.what()).find("line 2 column 7"), std::string::npos) << e.what();
  }
  // The explicit length of 4 keeps the zero byte in the string; the reader must treat it as extra
  // text, not as the end.
  EXPECT_THROW(parse_json(std::string("[1]\0", 4)), ValueError);
}

TEST(JsonFile, WriteReadAndErrors) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tonewell_json_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Value v = Value::object();
  v["x"] = Value::array({0.1, kNaN});
  const auto path = dir / "out.json";
  write_json_file(path, v);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file holds exactly the text of to_json_text, with no newline at the end.
  EXPECT_EQ(ss.str(), "{\n  \"x\": [\n    0.1,\n    NaN\n  ]\n}");
  const Value back = read_json_file(path);
  EXPECT_EQ(back["x"][0].get<double>(), 0.1);
  EXPECT_TRUE(std::isnan(back["x"][1].get<double>()));

  // The writer does not create missing parent folders; it reports the full path that it could not
  // open.
  const auto missing_dir = dir / "no_such_dir" / "out.json";
  try {
    write_json_file(missing_dir, v);
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing_dir.string() + "'");
  }
  EXPECT_THROW(write_json_file(dir, v), OSError);  // a folder is not a file
  try {
    read_json_file(dir / "missing.json");
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory: '"), std::string::npos);
  }
  // Linux lets a folder be opened for reading and fails only at the read, so that later failure
  // has to be reported too.
  EXPECT_THROW(read_json_file(dir), OSError);
  // Nothing is written when the value cannot be formatted.
  const auto bad = dir / "bad.json";
  EXPECT_THROW(write_json_file(bad, Value(std::string("\xff"))), ValueError);
  // Opening a file for writing would create it, so the text has to be complete before the file is
  // opened.
  EXPECT_FALSE(std::filesystem::exists(bad));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tonewell::core
