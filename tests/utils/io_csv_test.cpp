// Loader: the CSV reader (tokenizer, missing-value markers, cleaning, layouts
// and the rate inference).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"
#include "utils/io_fixtures.h"

namespace tonewell::utils::io {
namespace {

using namespace tonewell::testing::io_fixtures;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The signal is returned before dir is destroyed, so the file exists for the whole read. Leaving
// fs out lets the reader choose the rate itself.
LoadedSignal csv(const std::string& text, std::optional<double> fs = std::nullopt) {
  TempDir dir;
  return load_signal(dir.write("s.csv", text), fs);
}

// Times are i * step and values alternate 0, 1. A skipped row leaves a hole and the later rows
// keep their times: with step 0.001 and skip 500 the times jump from 0.499 to 0.501. to_string
// writes six decimals, so a finer step would be rounded.
std::string rows(int n, double step, int skip = -1) {
  std::string s = "time,value\n";
  for (int i = 0; i < n; ++i) {
    if (i == skip) continue;
    s += std::to_string(i * step) + "," + std::to_string(i % 2) + "\n";
  }
  return s;
}

// The samples before the mean was removed: `values` hold the mean-removed
// data, so compare differences to the first element.
std::vector<float> raw_values(const LoadedSignal& s, float first) {
  std::vector<float> out;
  // Subtracting the first element cancels the mean: 0 and 2 are held as -1 and 1, and with first 0
  // they come back as 0 and 2. For an empty signal the body does not run, so values[0] is not
  // touched.
  for (float v : s.samples.values) out.push_back(v - s.samples.values[0] + first);
  return out;
}

TEST(CsvReader, RateInference) {
  const struct {
    const char* name;
    std::string text;
    std::optional<double> fs;
    double rate;
  } cases[] = {
      {"7 rows count samples", rows(7, 1.0), std::nullopt, 1.0},
      {"6 rows are too few", rows(6, 1.0), std::nullopt, 48000.0},
      {"1001 rows at 1 ms", rows(1001, 0.001), std::nullopt, 1000.0},
      {"one row dropped", rows(1001, 0.001, 500), std::nullopt, 48000.0},
      {"decreasing", "t,v\n6,1\n5,1\n4,1\n3,1\n2,1\n1,1\n0,1\n", std::nullopt, 48000.0},
      {"repeated", "t,v\n0,1\n1,1\n2,1\n2,1\n3,1\n4,1\n5,1\n6,1\n", std::nullopt, 48000.0},
      {"given fs wins", rows(1001, 0.001), 250.0, 250.0},
      {"given fs 0", rows(10, 1.0), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto s = csv(c.text, c.fs);
    EXPECT_NEAR(s.fs, c.rate, 1e-9 * c.rate) << c.name;
    EXPECT_EQ(s.meta["columns"], "time,value") << c.name;
    // fs_inferred repeats the rate in use even when the caller gave it, as with 250 and 0. The
    // tolerance above scales with the rate, so rate 0 must match exactly.
    EXPECT_EQ(s.meta["fs_inferred"].get<double>(), s.fs) << c.name;
  }
  const auto zero = csv(rows(10, 1.0), 0.0);
  // At rate 0 the stored duration is an integer zero, while HeaderOnly expects a float zero for an
  // empty signal at a usable rate.
  EXPECT_TRUE(zero.meta["duration_s"].is_number_integer());
  EXPECT_EQ(zero.meta["duration_s"], 0);
}

TEST(CsvReader, RateAgainstReference) {
  const Value ref = testing::load_reference("loader.json")["data"]["csv"];
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    SCOPED_TRACE(it.key());
    const auto s = load_signal(testing::reference_path("loader/" + it.key()));
    const double rate = it.value()["rate"].get<double>();
    // The reference parser may differ from a correctly rounded one by an ulp
    // or two on the time values.
    EXPECT_NEAR(s.fs, rate, 1e-12 * rate);
    const auto& idx = it.value()["samples"]["index"];
    const auto& val = it.value()["samples"]["values"];
    for (std::size_t k = 0; k < idx.size(); ++k) {
      // values[k] belongs to the flat position index[k]. Widening float to double is exact, so
      // plain equality compares the float32 results without a tolerance.
      ASSERT_EQ(static_cast<double>(s.samples.values[idx[k].get<std::size_t>()]), val[k].get<double>());
    }
  }
}

// One-column and three-column files are read as bare values from their first column. The first
// line is taken as the header even when it is a number, so the 5 is lost. A missing cell in an
// unused column still drops its row, which turns 0, 1, 2 into 0, 2. A given rate of 0 falls back
// to 48000 here, unlike in the two-column layout.
TEST(CsvReader, Layouts) {
  const struct {
    const char* name;
    std::string text;
    std::optional<double> fs;
    const char* columns;
    double rate;
    std::vector<float> raw;  // values before the mean was removed
  } cases[] = {
      {"one column", "value\n1\n2\n4\n", std::nullopt, "value_only", 48000.0, {1, 2, 4}},
      {"one column fs", "value\n1\n2\n4\n", 500.0, "value_only", 500.0, {1, 2, 4}},
      {"one column fs 0", "value\n1\n2\n4\n", 0.0, "value_only", 48000.0, {1, 2, 4}},
      {"headerless loses first", "5\n1\n2\n4\n", std::nullopt, "value_only", 48000.0, {1, 2, 4}},
      {"three columns take time", "t,l,r\n0,10,20\n1,11,21\n2,12,22\n", std::nullopt, "value_only", 48000.0, {0, 1, 2}},
      {"empty unused column drops row", "t,l,r\n0,10,20\n1,11,\n2,12,22\n", std::nullopt, "value_only", 48000.0, {0, 2}},
  };
  for (const auto& c : cases) {
    const auto s = csv(c.text, c.fs);
    EXPECT_EQ(s.meta["columns"], c.columns) << c.name;
    EXPECT_EQ(s.fs, c.rate) << c.name;
    EXPECT_EQ(s.meta["fs_default_used"].get<double>(), c.rate) << c.name;
    EXPECT_THAT(raw_values(s, c.raw[0]), ElementsAreArray(c.raw)) << c.name;
  }
  const auto s = csv("value\n1\n2\n");
  // Two samples at 48000 Hz last 2 / 48000 = 4.1666666666666665e-05 seconds.
  EXPECT_EQ(s.meta, Value::parse(R"({"format":"csv","columns":"value_only","fs_default_used":48000.0,)"
                                 R"("n_samples":2,"duration_s":4.1666666666666665e-05,"dtype":"float32"})"));
}

TEST(CsvReader, CellCleaning) {
  // Two columns: the time column is 0..n-1; the values column holds the case.
  const struct {
    const char* cell;
    std::optional<float> value;  // nullopt: the row is dropped
  } cases[] = {
      {"1.5", 1.5f},
      {"\xE2\x88\x92" "0.5", -0.5f},  // typographic minus reads as a minus
      {"\xEF\xBC\x8D" "2", -2.0f},
      {"12.5 mV", 12.5f},
      {"\"1,234.5\"", 1234.5f},
      {"\"3\"\"\"", 3.0f},            // a quoted field with an escaped quote
      {"1.#INF", 1.0f},               // not a missing-value marker: cleans to "1."
      {"1.#IND", std::nullopt},
      {"-1.#QNAN", std::nullopt},
      {"NA", std::nullopt},
      {"None", std::nullopt},
      {"", std::nullopt},
      {"1-2", std::nullopt},
      {"\\mathdefault10^{-3}", std::nullopt},
      {"abc", std::nullopt},
      {" 7 ", 7.0f},
      {"1e3", 1000.0f},
      {"1e400", std::nullopt},        // beyond the double range: does not convert
      {"-1.8e308", std::nullopt},
      {"1e-400", 0.0f},               // below it: underflows to 0
  };
  std::string text = "time,value\n";
  std::vector<float> expect;
  int i = 0;
  for (const auto& c : cases) {
    // The time counts on through rows that will be dropped, so the kept times have holes; the rate
    // passed below keeps rate inference out of this test.
    text += std::to_string(i++) + "," + c.cell + "\n";
    if (c.value) expect.push_back(*c.value);
  }
  const auto s = csv(text, 1.0);
  ASSERT_EQ(s.samples.size(), expect.size());
  EXPECT_THAT(raw_values(s, expect[0]), ElementsAreArray(expect));
}

// A quoted line end belongs to its field, so a header may span two lines and 1 remains the first
// data row. Lines of spaces or tabs count as blank. Text after a closing quote is joined on, so a
// quoted 1 followed by 5 gives 15. A short row gets a missing value, which drops it.
TEST(CsvReader, TokenizerConventions) {
  const struct {
    const char* name;
    std::string text;
    std::vector<float> raw;
  } cases[] = {
      {"crlf", "v\r\n1\r\n2\r\n", {1, 2}},
      {"cr", "v\r1\r2\r", {1, 2}},
      {"bom", "\xEF\xBB\xBFv\n1\n2", {1, 2}},
      {"blank lines", "\n\nv\n\n1\n   \n\t\n2\n\n", {1, 2}},
      {"quoted newline in header", "\"a\nb\"\n1\n2\n", {1, 2}},
      {"quoted newline in cell", "v\n\"1\n\"\n2\n", {1, 2}},
      {"text after closing quote", "v\n\"1\"5\n2\n", {15, 2}},
      {"quote inside unquoted field", "v\n1\"\n2\n", {1, 2}},
      {"no final line end", "v\n1\n2", {1, 2}},
      {"short row filled with missing", "t,v\n0,1\n1\n2,3\n", {1, 3}},
  };
  for (const auto& c : cases) {
    const auto s = csv(c.text, 10.0);
    EXPECT_THAT(raw_values(s, c.raw[0]), ElementsAreArray(c.raw)) << c.name;
  }
}

TEST(CsvReader, HeaderOnly) {
  for (const char* text : {"time,value\n", "value", "a,b,c\r\n\r\n"}) {
    const auto s = csv(text);
    EXPECT_TRUE(s.samples.empty()) << text;
    EXPECT_EQ(s.samples.shape, std::vector<std::size_t>{0});
    EXPECT_EQ(s.fs, 48000.0);
    EXPECT_EQ(s.meta["n_samples"], 0);
    EXPECT_TRUE(s.meta["duration_s"].is_number_float());
    EXPECT_EQ(s.meta["duration_s"].get<double>(), 0.0);
  }
}

TEST(CsvReader, BadInput) {
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty", "", "No columns to parse from file"},
      {"blank only", "\n\r\n  \n", "No columns to parse from file"},
      {"extra field", "t,v\n0,1\n1,2,3\n", "expected 2 fields in line 3"},
      {"extra field after blank", "v\n\n1\n2,\n", "expected 1 fields in line 4"},
      {"open quote", "v\n1\n\"2\n3\n", "end of file inside a quoted field starting in line 3"},
      {"not utf-8", "v\n1\n\xFF\n", "not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto f = failure_of([&] { csv(c.text); });
    EXPECT_EQ(f.first, "ValueError") << c.name;
    EXPECT_THAT(f.second, HasSubstr(c.message)) << c.name;
  }
}

TEST(CsvReader, HundredMegabytesOfOneLine) {
  // One line only: the header. Nothing is kept per column.
  std::string digits(100u << 20, '7');
  auto s = detail::finish(detail::read_csv_memory(digits, std::nullopt));
  EXPECT_TRUE(s.samples.empty());
  std::string commas;
  // The loop below ends at exactly 104857600 bytes, which is 52428800 short fields followed by an
  // empty one; reserving first avoids regrowing the string.
  commas.reserve(100u << 20);
  while (commas.size() < (100u << 20)) commas += "1,";
  s = detail::finish(detail::read_csv_memory(commas, std::nullopt));
  EXPECT_TRUE(s.samples.empty());
  EXPECT_EQ(s.meta["columns"], "value_only");
}

}  // namespace
}  // namespace tonewell::utils::io

namespace tonewell::utils::io {
namespace {

// A file far larger than one read piece: quoted fields, multi-byte minus
// signs and \r\n pairs land on every kind of piece boundary.
TEST(CsvReader, LargeFileAcrossReadPieces) {
  std::string text = "time,value\r\n";
  std::vector<float> expect;
  for (int i = 0; i < 60000; ++i) {
    // Row i carries i % 7 spaces and numbers of varying width, so row lengths differ and the
    // special bytes drift against fixed offsets. The cell of row 8 holds one space, the minus, 8.5
    // and an escaped quote, and must come back as -8.5.
    text += std::to_string(i) + ",\"" + std::string(i % 7, ' ') + "\xE2\x88\x92" + std::to_string(i % 1000) +
            ".5\"\"\"\r\n";
    expect.push_back(-(static_cast<float>(i % 1000) + 0.5f));
  }
  ASSERT_GT(text.size(), 1u << 20);
  const auto s = csv(text);
  ASSERT_EQ(s.samples.size(), expect.size());
  // No rate was given, so 1.0 is inferred from the times; a lost row would leave a gap and fall
  // back to 48000.
  EXPECT_EQ(s.fs, 1.0);
  EXPECT_THAT(raw_values(s, expect[0]), ElementsAreArray(expect));

  std::string bad = text;
  // 0xFF cannot occur in UTF-8. The message must give the offset from the start of the file,
  // 1048577, not from the start of a piece.
  bad[(1u << 20) + 1] = '\xFF';
  EXPECT_THAT(failure_of([&] { csv(bad); }).second,
              HasSubstr("invalid byte at offset " + std::to_string((1u << 20) + 1)));
}

}  // namespace
}  // namespace tonewell::utils::io
