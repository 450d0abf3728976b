/*
 * Checks the markup parser, the escaper and the UTF-8 repair by exact strings. Parsed runs go
 * through flatten, so one string comparison covers text, style and breaks together. Accepted input
 * is compared that way, malformed tags must raise ValueError, and escaped outside text must parse
 * back to itself.
 */
#include <gtest/gtest.h>

#include "tonewell/core/error.h"
#include "tonewell/pdf/markup.h"

namespace tonewell::pdf {
namespace {

// Writes runs in a short form: text in brackets after its style letters, a break as a bar. A bold
// italic c gives [BI:c], a plain a gives [:a].
std::string flatten(const std::vector<MarkupRun>& runs) {
  std::string s;
  for (const auto& r : runs) {
    if (r.is_break) {
      s += "|";
      continue;
    }
    s += r.bold ? (r.italic ? "[BI:" : "[B:") : (r.italic ? "[I:" : "[:");
    s += r.text + "]";
  }
  return s;
}

TEST(Markup, TagsEntitiesAndLenientText) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"bold and italic", "a<b>b<i>c</i></b>d", "[:a][B:b][BI:c][:d]"},
      {"break", "x<br/>y<br/><br/>", "[:x]|[:y]||"},
      {"entities", "&amp;&lt;&gt;&quot;&#233;", "[:&<>\"\xC3\xA9]"},
      {"bare ampersand", "Performance & Compliance", "[:Performance & Compliance]"},
      {"unknown entity is text", "&nbsp; &#; &#xyz;", "[:&nbsp; &#; &#xyz;]"},
      {"less-than before a blank or digit", "signal_power <= 0 and a<3", "[:signal_power <= 0 and a<3]"},
  };
  for (const auto& r : rows) EXPECT_EQ(flatten(parse_markup(r.in)), r.out) << r.name;
}

TEST(Markup, MalformedTagsRaiseValueError) {
  // Unknown, unclosed, unopened, crossed and cut-off tags all fail, and a break without its
  // closing slash is refused too.
  for (const char* bad : {"<font>x</font>", "<b>open", "</b>", "<b><i>x</b></i>", "<b", "<br>"}) {
    EXPECT_THROW(parse_markup(bad), ValueError) << bad;
  }
}

TEST(Markup, OutsideTextIsEscapedAndMadeValidUtf8) {
  EXPECT_EQ(escape_markup("a<b>x&y.wav"), "a&lt;b&gt;x&amp;y.wav");
  EXPECT_EQ(flatten(parse_markup(escape_markup("a<b>x&y.wav"))), "[:a<b>x&y.wav]");
  // Each byte that belongs to no valid sequence becomes one U+FFFD.
  EXPECT_EQ(valid_utf8("a\xFF\xC3(b\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xC3\xA9\xF0\x9F\x8E\xB5"), "\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace tonewell::pdf
