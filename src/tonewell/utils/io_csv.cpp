// CSV reader: a tokenizer with the usual spreadsheet-export conventions
// (first line is the header, comma delimiter, double-quote quoting with ""
// escapes, blank and white-space-only lines skipped, UTF-8 byte-order mark
// stripped, \n, \r\n and \r line ends), then per cell: the missing-value
// markers, the cleaner, the strict decimal grammar; rows with a missing cell
// in any column are dropped.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/dsp/stats.h"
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

// Length of the UTF-8 sequence at p (n bytes available): > 0 when valid,
// 0 when invalid, -1 when it may continue beyond the bytes available.
int utf8_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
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
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= n) return -1;
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return static_cast<int>(len);
}

// Bytes of the CSV text, delivered in pieces.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  explicit TextSource(std::FILE* f) : file_(f) {}
  std::size_t read(char* dst, std::size_t n) {
    if (file_) return std::fread(dst, 1, n, file_);
    const std::size_t k = std::min(n, text_.size() - off_);
    std::memcpy(dst, text_.data() + off_, k);
    off_ += k;
    return k;
  }
  bool failed() const { return file_ && std::ferror(file_); }
  // How much a read of n bytes can deliver at most (text in memory only).
  std::size_t cap(std::size_t n) const { return file_ ? n : std::min(n, text_.size() - off_); }

 private:
  std::string_view text_;
  std::size_t off_ = 0;
  std::FILE* file_ = nullptr;
};

// The tokenizer reads its input in pieces and keeps only the part not yet
// consumed, so a large file is never held whole.
class Tokenizer {
 public:
  explicit Tokenizer(TextSource& src) : src_(src) {
    ensure(3);
    if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      pos_ = 3;
    }
  }

  // Advances to the next record that is not blank; false at the end.
  bool next_record() {
    for (;;) {
      if (!ensure(1)) return false;
      std::size_t k = 0;
      while (ensure(k + 1) && (buf_[pos_ + k] == ' ' || buf_[pos_ + k] == '\t')) ++k;
      if (!ensure(k + 1)) {
        pos_ += k;
        return false;
      }
      const char c = buf_[pos_ + k];
      if (c == '\n' || c == '\r') {
        pos_ += k;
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
      if (!ensure(1)) {
        if (state == QUOTED) {
          throw ValueError("Error tokenizing data: end of file inside a quoted field starting in line " +
                           std::to_string(quote_line_) + ".");
        }
        at_record_end_ = true;
        return true;
      }
      const char c = buf_[pos_];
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
          const std::size_t n = buf_.size();
          while (j < n && buf_[j] != ',' && buf_[j] != '\n' && buf_[j] != '\r') ++j;
          if (!discard) out.append(buf_.data() + pos_, j - pos_);
          pos_ = j;
          if (j == n) continue;  // more input, or the end of the file
          if (buf_[pos_] == ',') {
            ++pos_;
          } else {
            skip_line_end();
            at_record_end_ = true;
          }
          return true;
        }
        case QUOTED: {
          std::size_t j = pos_;
          const std::size_t n = buf_.size();
          while (j < n && buf_[j] != '"' && buf_[j] != '\n' && buf_[j] != '\r') ++j;
          if (!discard) out.append(buf_.data() + pos_, j - pos_);
          pos_ = j;
          if (j == n) continue;
          if (buf_[pos_] == '"') {
            state = QUOTE_IN_QUOTED;
            ++pos_;
            continue;
          }
          // A line end inside the quotes belongs to the field.
          const char e = buf_[pos_];
          if (e == '\r' && ensure(2) && buf_[pos_ + 1] == '\n') {
            if (!discard) out += "\r\n";
            pos_ += 2;
          } else {
            if (!discard) out += e;
            ++pos_;
          }
          ++line_;
          continue;
        }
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
  // At least k unread bytes, unless the input ends first.
  bool ensure(std::size_t k) {
    while (buf_.size() - pos_ < k) {
      if (eof_) return false;
      // Drop what was consumed, then append the next piece.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        checked_ -= pos_;
        base_ += pos_;
        pos_ = 0;
      }
      const std::size_t piece = src_.cap(std::size_t(1) << 18);
      const std::size_t old = buf_.size();
      buf_.resize(old + piece);
      const std::size_t got = piece == 0 ? 0 : src_.read(buf_.data() + old, piece);
      buf_.resize(old + got);
      if (got == 0) {
        if (src_.failed()) throw OSError("CSV file could not be read.");
        eof_ = true;
      }
      check_utf8();
    }
    return true;
  }

  // Every byte read must be UTF-8 text; a sequence cut by the piece
  // boundary is checked once the rest has arrived.
  void check_utf8() {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::size_t n = buf_.size();
    while (checked_ < n) {
      if (p[checked_] < 0x80) {
        ++checked_;
        continue;
      }
      const int len = utf8_sequence(p + checked_, n - checked_);
      if (len < 0 && !eof_) return;
      if (len <= 0) {
        throw ValueError("CSV file is not UTF-8 text: invalid byte at offset " + std::to_string(base_ + checked_) +
                         ".");
      }
      checked_ += static_cast<std::size_t>(len);
    }
  }

  void skip_line_end() {
    if (buf_[pos_] == '\r' && ensure(2) && buf_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  TextSource& src_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t checked_ = 0;  // bytes of buf_ known to be valid UTF-8
  std::uint64_t base_ = 0;   // file offset of buf_[0]
  bool eof_ = false;
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
  std::size_t quote_line_ = 1;
  bool at_record_end_ = true;
};

RawSignal read_csv(TextSource& src, std::optional<double> fs) {
  Tokenizer tok(src);
  if (!tok.next_record()) throw ValueError("No columns to parse from file");
  std::size_t columns = 0;
  std::string field;
  while (tok.next_field(field, /*discard=*/true)) ++columns;

  // Only the first two columns are kept: the time column in double
  // precision, the values as float32. Every column decides whether its row
  // survives.
  std::vector<double> times;
  std::vector<float> values;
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
    if (columns == 2) {
      times.push_back(v0);
      values.push_back(static_cast<float>(v1));
    } else {
      values.push_back(static_cast<float>(v0));
    }
  }

  RawSignal out;
  out.meta["format"] = "csv";
  if (columns == 2) {
    double rate = 48000.0;
    if (fs) {
      rate = *fs;
    } else if (times.size() >= 7) {
      // The steps replace the times in place; then their squared deviations.
      const std::size_t n = times.size() - 1;
      double* dt = times.data();
      bool increasing = true;
      for (std::size_t i = 0; i < n; ++i) {
        dt[i] = times[i + 1] - times[i];
        if (!(dt[i] > 0.0)) increasing = false;
      }
      if (increasing) {
        const double mean = dsp::mean(std::span<const double>(dt, n));
        for (std::size_t i = 0; i < n; ++i) dt[i] = (dt[i] - mean) * (dt[i] - mean);
        const double sd = std::sqrt(dsp::mean(std::span<const double>(dt, n)));
        if (sd < 0.01 * mean) rate = 1.0 / mean;
      }
    }
    out.fs = rate;
    out.meta["columns"] = "time,value";
    out.meta["fs_inferred"] = rate;
  } else {
    out.fs = (fs && *fs != 0.0) ? *fs : 48000.0;
    out.meta["columns"] = "value_only";
    out.meta["fs_default_used"] = out.fs;
  }
  times = std::vector<double>();
  values.shrink_to_fit();
  out.samples.values = std::move(values);
  out.samples.shape = {out.samples.values.size()};
  return out;
}

}  // namespace

RawSignal read_csv_memory(std::string_view text, std::optional<double> fs) {
  TextSource src(text);
  return read_csv(src, fs);
}

RawSignal read_csv_file(const std::string& path, std::optional<double> fs) {
  InputFile file(path);
  std::FILE* f = ::fdopen(file.fd(), "rb");
  if (!f) throw OSError("CSV file could not be opened: " + path);
  file.release();
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  TextSource src(f);
  return read_csv(src, fs);
}

}  // namespace tonewell::utils::io::detail
