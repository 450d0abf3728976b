// CSV reader: a tokenizer with the usual spreadsheet-export conventions
// (first line is the header, comma delimiter, double-quote quoting with ""
// escapes, blank and white-space-only lines skipped, UTF-8 byte-order mark
// stripped, \n, \r\n and \r line ends), then per cell: the missing-value
// markers, the cleaner, the strict decimal grammar; rows with a missing cell
// in any column are dropped.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"

namespace tonewell::utils::io::detail {

namespace {

// Cells that read as missing, matched exactly (no trimming).
constexpr std::array<std::string_view, 19> kMissingMarkers = {
    "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};

bool is_missing_marker(std::string_view cell) {
  if (cell.size() > 8) return false;
  for (auto m : kMissingMarkers) {
    if (cell == m) return true;
  }
  return false;
}

// Position of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  // Advances to the next record that is not blank; false at the end.
  bool next_record() {
    for (;;) {
      if (pos_ >= s_.size()) return false;
      std::size_t i = pos_;
      while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
      if (i >= s_.size()) {
        pos_ = i;
        return false;
      }
      if (s_[i] == '\n' || s_[i] == '\r') {
        pos_ = i;
        skip_line_end();
        continue;
      }
      record_line_ = line_;
      at_record_end_ = false;
      return true;
    }
  }

  // Reads the next field of the current record into `out`; false when the
  // record has ended. With `discard` the text is not kept (the header).
  bool next_field(std::string& out, bool discard = false) {
    if (at_record_end_) return false;
    out.clear();
    enum { START, UNQUOTED, QUOTED, QUOTE_IN_QUOTED } state = START;
    for (;;) {
      if (pos_ >= s_.size()) {
        if (state == QUOTED) {
          throw ValueError("Error tokenizing data: end of file inside a quoted field starting in line " +
                           std::to_string(quote_line_) + ".");
        }
        at_record_end_ = true;
        return true;
      }
      const char c = s_[pos_];
      switch (state) {
        case START:
          if (c == '"') {
            state = QUOTED;
            quote_line_ = line_;
            ++pos_;
            continue;
          }
          state = UNQUOTED;
          [[fallthrough]];
        case UNQUOTED: {
          std::size_t j = pos_;
          while (j < s_.size() && s_[j] != ',' && s_[j] != '\n' && s_[j] != '\r') ++j;
          if (!discard) out.append(s_.data() + pos_, j - pos_);
          pos_ = j;
          if (pos_ >= s_.size()) {
            at_record_end_ = true;
          } else if (s_[pos_] == ',') {
            ++pos_;
          } else {
            skip_line_end();
            at_record_end_ = true;
          }
          return true;
        }
        case QUOTED:
          if (c == '"') {
            state = QUOTE_IN_QUOTED;
          } else {
            if (c == '\n' || (c == '\r' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'))) ++line_;
            if (!discard) out += c;
          }
          ++pos_;
          continue;
        case QUOTE_IN_QUOTED:
          if (c == '"') {
            if (!discard) out += '"';
            state = QUOTED;
            ++pos_;
            continue;
          }
          // The closing quote: the rest of the field is unquoted text.
          state = UNQUOTED;
          continue;
      }
    }
  }

  std::size_t record_line() const { return record_line_; }

 private:
  void skip_line_end() {
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
  std::size_t quote_line_ = 1;
  bool at_record_end_ = true;
};

}  // namespace

RawSignal read_csv_memory(std::string_view text, std::optional<double> fs) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::size_t bad = invalid_utf8_at(text);
  if (bad != std::string_view::npos) {
    throw ValueError("CSV file is not UTF-8 text: invalid byte at offset " + std::to_string(bad) + ".");
  }

  Tokenizer tok(text);
  if (!tok.next_record()) throw ValueError("No columns to parse from file");
  std::size_t columns = 0;
  std::string field;
  while (tok.next_field(field, /*discard=*/true)) ++columns;

  // Only the first two columns are kept; every column decides whether its
  // row survives.
  std::vector<double> col0;
  std::vector<double> col1;
  std::string cleaned;
  while (tok.next_record()) {
    std::size_t k = 0;
    bool row_ok = true;
    double v0 = 0.0;
    double v1 = 0.0;
    while (tok.next_field(field)) {
      if (k >= columns) {
        throw ValueError("Error tokenizing data: expected " + std::to_string(columns) + " fields in line " +
                         std::to_string(tok.record_line()) + ", saw more.");
      }
      if (row_ok) {
        std::optional<double> value;
        if (!is_missing_marker(field) && clean_numeric_text(field, cleaned)) {
          value = parse_strict_decimal(cleaned);
        }
        if (!value) {
          row_ok = false;
        } else if (k == 0) {
          v0 = *value;
        } else if (k == 1) {
          v1 = *value;
        }
      }
      ++k;
    }
    if (k < columns) row_ok = false;  // short rows are filled with missing cells
    if (!row_ok) continue;
    col0.push_back(v0);
    if (columns == 2) col1.push_back(v1);
  }

  RawSignal out;
  out.meta["format"] = "csv";
  if (columns == 2) {
    double rate = 48000.0;
    if (fs) {
      rate = *fs;
    } else if (col0.size() >= 7) {
      const std::size_t n = col0.size() - 1;
      std::vector<double> dt(n);
      bool increasing = true;
      for (std::size_t i = 0; i < n; ++i) {
        dt[i] = col0[i + 1] - col0[i];
        if (!(dt[i] > 0.0)) increasing = false;
      }
      if (increasing) {
        const double mean = pairwise_sum(dt.data(), n) / static_cast<double>(n);
        for (double& d : dt) d = (d - mean) * (d - mean);
        const double sd = std::sqrt(pairwise_sum(dt.data(), n) / static_cast<double>(n));
        if (sd < 0.01 * mean) rate = 1.0 / mean;
      }
    }
    out.fs = rate;
    out.samples.values.resize(col1.size());
    for (std::size_t i = 0; i < col1.size(); ++i) out.samples.values[i] = static_cast<float>(col1[i]);
    out.meta["columns"] = "time,value";
    out.meta["fs_inferred"] = rate;
  } else {
    out.fs = (fs && *fs != 0.0) ? *fs : 48000.0;
    out.samples.values.resize(col0.size());
    for (std::size_t i = 0; i < col0.size(); ++i) out.samples.values[i] = static_cast<float>(col0[i]);
    out.meta["columns"] = "value_only";
    out.meta["fs_default_used"] = out.fs;
  }
  out.samples.shape = {out.samples.values.size()};
  return out;
}

}  // namespace tonewell::utils::io::detail
