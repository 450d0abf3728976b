#pragma once
// Paragraph mark-up: the small tag language of the report's paragraphs.
//   <b> </b> <i> </i>   bold and italic spans (they nest)
//   <br/>               a line break
//   &amp; &lt; &gt; &quot; &#N;   character entities
// A "<" not followed by a letter or "/" and an "&" that opens none of the
// entities above are ordinary text. Any other tag, an unclosed or a
// mismatched one raises ValueError.
#include <string>
#include <string_view>
#include <vector>

namespace tonewell::pdf {

// One piece of text in one face, or a line break (text empty, is_break true).
struct MarkupRun {
  std::string text;  // UTF-8, entities decoded, white space as written
  bool bold = false;
  bool italic = false;
  bool is_break = false;
};

std::vector<MarkupRun> parse_markup(std::string_view markup);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD (one replacement character per bad byte).
std::string valid_utf8(std::string_view text);

// Outside text made safe for mark-up: valid UTF-8, then "&", "<", ">" and
// '"' written as entities, so that the text prints verbatim.
std::string escape_markup(std::string_view text);

}  // namespace tonewell::pdf
