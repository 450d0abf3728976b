/*
 * Turns operating-system names into UTF-8 text without failing on malformed input. On POSIX the
 * bytes of a path are scanned left to right: each valid sequence is copied whole, and a byte that
 * starts none is escaped as one code point. On Windows, UTF-16 units are joined into code points
 * and encoded by the same appender. No state is kept between calls.
 */
#include "tonewell/core/text.h"

namespace tonewell::core {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there
// (overlong forms, encoded surrogates other than U+DC80 to U+DCFF and code
// points beyond U+10FFFF are not valid).
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms, so they end in the final else, as do stray
  // continuation bytes and F5 upward.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) {
      // U+DC80 to U+DCFF stand for bytes already decoded.
      if (i + 2 < s.size() && (b(i + 1) == 0xB2 || b(i + 1) == 0xB3) && (b(i + 2) & 0xC0) == 0x80) return 3;
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which are not bounds-checked; a sequence cut off by the end
  // of the text counts as invalid.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_os_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = valid_sequence(bytes, i);
    if (len == 0) {
      // Only bytes from 0x80 up get here, since ASCII always has length 1. Byte FF becomes U+DCFF,
      // stored as ED B3 BF.
      append_utf8(out, 0xDC00 + static_cast<unsigned char>(bytes[i]));
      // Step one byte, not a whole sequence, so what follows is judged afresh: E2 41 gives U+DCE2,
      // then a plain "A".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t u = static_cast<char16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      const char32_t lo = static_cast<char16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, u);
  }
  return out;
#else
  return decode_os_bytes(p.native());
#endif
}

std::string base_name_text(const std::filesystem::path& p) { return path_text(p.filename()); }

}  // namespace tonewell::core
