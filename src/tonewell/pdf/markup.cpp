/*
 * Turns tagged paragraph text into runs of plain text with bold and italic flags, and prepares
 * outside text so that it survives that parsing unchanged. The parser scans once from left to
 * right, gathering characters in a buffer that it closes as a run when a tag changes the face or
 * breaks the line. A stack of open tags sets the flags and reveals wrong nesting. Both directions
 * pass text through the same UTF-8 check, so the results are well formed whatever bytes came in.
 */
#include "tonewell/pdf/markup.h"

#include <cctype>
#include <cstdint>

#include "tonewell/core/error.h"
#include "tonewell/core/text.h"

namespace tonewell::pdf {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 would decode to
  // 0, which takes one byte. Two-byte forms need no such test, as a lead byte of C2 or more gives
  // at least 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The entity at markup[i] ('&'): its decoded text and length, or length 0
// when the '&' opens no entity.
std::size_t match_entity(std::string_view m, std::size_t i, std::string& decoded) {
  static constexpr struct {
    std::string_view name;
    std::string_view text;
  } kNamed[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
  for (const auto& e : kNamed) {
    if (m.substr(i, e.name.size()) == e.name) {
      decoded = std::string(e.text);
      return e.name.size();
    }
  }
  if (m.substr(i, 2) == "&#") {
    std::size_t j = i + 2;
    std::uint32_t cp = 0;
    // Reads at most eight digits, so `cp` cannot overflow; a ninth would stand where the ';' must
    // be, and the text is then no entity. "&#65;" gives "A" and length 5.
    while (j < m.size() && std::isdigit(static_cast<unsigned char>(m[j])) && j - i < 10) {
      cp = cp * 10 + static_cast<std::uint32_t>(m[j] - '0');
      ++j;
    }
    if (j > i + 2 && j < m.size() && m[j] == ';' && cp > 0 && cp <= 0x10FFFF &&
        !(cp >= 0xD800 && cp <= 0xDFFF)) {
      decoded.clear();
      core::append_utf8(decoded, cp);
      return j + 1 - i;
    }
  }
  return 0;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time, so a good character after a bad one is kept: E2 82 41 gives two
      // replacements and "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string escape_markup(std::string_view text) {
  const std::string clean = valid_utf8(text);
  std::string out;
  out.reserve(clean.size());
  // Going byte by byte cannot hit the inside of a character, since the bytes of longer UTF-8
  // sequences are all 0x80 or above.
  for (char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<MarkupRun> parse_markup(std::string_view m) {
  std::vector<MarkupRun> runs;
  std::vector<char> open;  // 'b' / 'i', innermost last
  bool bold = false, italic = false;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) runs.push_back({valid_utf8(text), bold, italic, false});
    text.clear();
  };
  auto recount = [&] {
    // Rebuilt from the stack rather than toggled, so in "<b><b>x</b>y</b>" the y is still bold.
    bold = italic = false;
    for (char t : open) (t == 'b' ? bold : italic) = true;
  };
  for (std::size_t i = 0; i < m.size();) {
    const char c = m[i];
    if (c == '<' && i + 1 < m.size() &&
        (std::isalpha(static_cast<unsigned char>(m[i + 1])) || m[i + 1] == '/')) {
      const std::size_t close = m.find('>', i);
      if (close == std::string_view::npos)
        throw ValueError("paragraph mark-up: unterminated tag at offset " + std::to_string(i) +
                         " in \"" + std::string(m) + "\"");
      const std::string_view tag = m.substr(i + 1, close - i - 1);
      if (tag == "b" || tag == "i") {
        // The text before the tag belongs to the old flags, so it is flushed before they change.
        flush();
        open.push_back(tag[0]);
        recount();
      } else if (tag == "/b" || tag == "/i") {
        if (open.empty() || open.back() != tag[1])
          throw ValueError("paragraph mark-up: mismatched </" + std::string(tag.substr(1)) + "> in \"" +
                           std::string(m) + "\"");
        flush();
        open.pop_back();
        recount();
      } else if (tag == "br/" || tag == "br /") {
        flush();
        runs.push_back({"", bold, italic, true});
      } else {
        throw ValueError("paragraph mark-up: unsupported tag <" + std::string(tag) + "> in \"" +
                         std::string(m) + "\"");
      }
      i = close + 1;
    } else if (c == '&') {
      std::string decoded;
      const std::size_t n = match_entity(m, i, decoded);
      if (n > 0) {
        // Decoded text is not scanned again, so "&lt;b&gt;" prints as "<b>".
        text += decoded;
        i += n;
      } else {
        text += c;
        ++i;
      }
    } else {
      text += c;
      ++i;
    }
  }
  if (!open.empty())
    throw ValueError(std::string("paragraph mark-up: unclosed <") + open.back() + "> in \"" + std::string(m) +
                     "\"");
  flush();
  return runs;
}

}  // namespace tonewell::pdf
