#pragma once
// A story as short texts, so that tests can compare sections as data:
//   "P BodyText: <mark-up>"   a paragraph with its style
//   "S 8"                     a spacer of that height
//   "T a | b / c | d"         a table, cells by " | ", rows by " / "
//   "I name.png 450x281.25"   an image with its drawn size
//   "B"                       a page break
#include <string>
#include <variant>
#include <vector>

#include "tonewell/core/format.h"
#include "tonewell/pdf/story.h"

namespace tonewell::testing {

inline std::string view_of(const pdf::Flowable& f) {
  if (const auto* p = std::get_if<pdf::Paragraph>(&f)) return "P " + p->style.name + ": " + p->markup;
  if (const auto* s = std::get_if<pdf::Spacer>(&f)) return "S " + core::format_general(s->height, 6);
  if (const auto* t = std::get_if<pdf::Table>(&f)) {
    std::string out = "T ";
    for (std::size_t r = 0; r < t->rows.size(); ++r) {
      if (r) out += " / ";
      for (std::size_t c = 0; c < t->rows[r].size(); ++c) out += (c ? " | " : "") + t->rows[r][c];
    }
    return out;
  }
  if (const auto* i = std::get_if<pdf::Image>(&f))
    return "I " + i->path.filename().string() + " " + core::format_general(i->width, 6) + "x" +
           core::format_general(i->height, 6);
  return "B";
}

inline std::vector<std::string> view_of(const pdf::Story& s) {
  std::vector<std::string> out;
  for (const auto& f : s) out.push_back(view_of(f));
  return out;
}

inline const pdf::Table& table_at(const pdf::Story& s, std::size_t i) { return std::get<pdf::Table>(s.at(i)); }

// The first table of a story.
inline const pdf::Table& first_table(const pdf::Story& s) {
  for (const auto& f : s)
    if (const auto* t = std::get_if<pdf::Table>(&f)) return *t;
  throw std::runtime_error("no table in the story");
}

}  // namespace tonewell::testing
