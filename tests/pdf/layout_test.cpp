// The story engine's layout against ReportLab's: word positions and
// baselines, cell backgrounds and grid lines, page by page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include "story_cases.h"
#include "support/reference.h"
#include "tonewell/pdf/story.h"

namespace tonewell::testing {
namespace {

constexpr double kTol = 0.01;  // points

// The common form to which both the laid-out page and the reference page are reduced, so that they
// can be compared word by word.
struct Word {
  std::string text;
  double x, baseline;
  std::string font;
  double size;
};

// Placed text can hold several words in one run, while the reference lists words singly. Runs of
// spaces separate words and produce none of their own.
void split_words(const pdf::PlacedText& t, const pdf::TextMeasure& m, std::vector<Word>& out) {
  std::size_t i = 0;
  while (i < t.text.size()) {
    while (i < t.text.size() && t.text[i] == ' ') ++i;
    if (i >= t.text.size()) break;
    std::size_t j = t.text.find(' ', i);
    if (j == std::string::npos) j = t.text.size();
    // The start is found by measuring everything before the word, spaces included. For "ab cd" at
    // x = 10, the second word starts at 10 plus the width of "ab ".
    out.push_back({t.text.substr(i, j - i), t.x + m.width(t.text.substr(0, i), t.face, t.size), t.baseline,
                   pdf::face_name(t.face), t.size});
    i = j;
  }
}

// Collects from paragraphs, then table cells, then the footer. This needn't be the order of the
// reference, so the caller sorts both lists before comparing.
std::vector<Word> words_of(const pdf::Page& page, const pdf::TextMeasure& m) {
  std::vector<Word> out;
  for (const auto& l : page.lines)
    for (const auto& w : l.words) split_words(w, m, out);
  for (const auto& r : page.rows)
    for (const auto& c : r.cells) split_words(c, m, out);
  split_words(page.footer, m, out);
  return out;
}

// Reads the reference page, where each word is an array of text, x, baseline, font name and size,
// in that order.
std::vector<Word> words_of(const Value& page) {
  std::vector<Word> out;
  for (const auto& w : page.at("words"))
    out.push_back({w[0].get<std::string>(), w[1].get<double>(), w[2].get<double>(), w[3].get<std::string>(),
                   w[4].get<double>()});
  return out;
}

void sort_words(std::vector<Word>& v) {
  std::sort(v.begin(), v.end(), [](const Word& a, const Word& b) {
    // Baselines within a thousandth of a point count as the same line, so rounding noise doesn't
    // override the left-to-right order of its words.
    if (std::abs(a.baseline - b.baseline) > 1e-3) return a.baseline < b.baseline;
    return a.x < b.x;
  });
}

using Line4 = std::array<double, 5>;
// Gives a line one direction whichever end it was drawn from, by putting the end with the smaller
// x first, or the smaller y when x is equal. From (10, 5) to (2, 5) becomes from (2, 5) to (10,
// 5).
Line4 normal(double x0, double y0, double x1, double y1, double w) {
  if (std::tie(x1, y1) < std::tie(x0, y0)) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  return {x0, y0, x1, y1, w};
}

// The name serves both as the key into the reference data and as the test's suffix. The story is
// made by a function, so it is built inside the test that uses it.
struct Case {
  const char* name;
  std::function<pdf::Story()> make;
};

class LayoutAgainstReportLab : public ::testing::TestWithParam<Case> {};

TEST_P(LayoutAgainstReportLab, WordsRectanglesAndLinesMatch) {
  // Static, so the reference file is loaded once and shared by all the stories.
  static const Value fixture = load_reference("pdf_layout.json").at("data");
  const Case& c = GetParam();
  const Value& expected = fixture.at(c.name);
  const pdf::TextMeasure measure;
  const pdf::Story story = c.make();
  const pdf::Layout layout = pdf::layout_story(story, measure);
  // Fatal, unlike the checks on single values, because the loop below indexes both sides by the
  // same page number. The count checks further down stop the test for the same reason.
  ASSERT_EQ(layout.pages.size(), expected.size()) << "page count";
  for (std::size_t p = 0; p < expected.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const pdf::Page& page = layout.pages[p];
    auto got = words_of(page, measure);
    auto want = words_of(expected[p]);
    sort_words(got);
    sort_words(want);
    ASSERT_EQ(got.size(), want.size()) << "word count";
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("word " + std::to_string(i) + " \"" + want[i].text + "\"");
      EXPECT_EQ(got[i].text, want[i].text);
      EXPECT_NEAR(got[i].x, want[i].x, kTol);
      EXPECT_NEAR(got[i].baseline, want[i].baseline, kTol);
      EXPECT_EQ(got[i].font, want[i].font);
      EXPECT_DOUBLE_EQ(got[i].size, want[i].size);
    }

    const Value& rects = expected[p].at("rects");
    // Rectangles are compared in the order they were placed, without sorting, so a change in that
    // order fails here.
    ASSERT_EQ(page.rects.size(), rects.size()) << "filled rectangles";
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const auto& r = page.rects[i];
      EXPECT_NEAR(r.x, rects[i][0].get<double>(), kTol);
      EXPECT_NEAR(r.y, rects[i][1].get<double>(), kTol);
      EXPECT_NEAR(r.width, rects[i][2].get<double>(), kTol);
      EXPECT_NEAR(r.height, rects[i][3].get<double>(), kTol);
      EXPECT_NEAR(r.color.r, rects[i][4][0].get<double>(), 1e-6);
    }

    std::vector<Line4> got_lines, want_lines;
    for (const auto& l : page.rules) got_lines.push_back(normal(l.x0, l.y0, l.x1, l.y1, l.width));
    for (const auto& l : expected[p].at("lines"))
      want_lines.push_back(normal(l[0].get<double>(), l[1].get<double>(), l[2].get<double>(),
                                  l[3].get<double>(), l[4].get<double>()));
    // Arrays sort by their first coordinate, then the next, which gives a stable pairing only
    // because normal() has already fixed the direction of each line.
    std::sort(got_lines.begin(), got_lines.end());
    std::sort(want_lines.begin(), want_lines.end());
    ASSERT_EQ(got_lines.size(), want_lines.size()) << "grid lines";
    for (std::size_t i = 0; i < want_lines.size(); ++i)
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(got_lines[i][k], want_lines[i][k], kTol) << "line " << i;
  }
}

TEST(Layout, TitleWrapCheckValues) {
  const pdf::TextMeasure measure;
  const pdf::Layout layout = pdf::layout_story(case_title(), measure);
  const auto& lines = layout.pages.at(0).lines;
  ASSERT_GE(lines.size(), 3u);
  ASSERT_EQ(lines[1].words.size(), 1u);
  // The title wraps and leaves this word alone on the second line. Its baseline is 22 points below
  // the first, and the line after it follows 28 points lower.
  EXPECT_EQ(lines[1].words[0].text, "Report");
  EXPECT_DOUBLE_EQ(lines[0].baseline, 100);
  EXPECT_DOUBLE_EQ(lines[1].baseline, 122);
  EXPECT_DOUBLE_EQ(lines[2].baseline, 150);
  EXPECT_EQ(layout.pages[0].footer.text, "Page 1");
  // The footer is tied to its right edge, so x plus the measured width must come to 576. The small
  // tolerance allows for rounding in that sum.
  EXPECT_NEAR(layout.pages[0].footer.x + layout.pages[0].footer.width, 576, 1e-9);
  EXPECT_DOUBLE_EQ(layout.pages[0].footer.baseline, 772);
}

// GoogleTest needs suffixes that are unique and made of letters, digits and underscores, so a new
// case name must obey this as well as match a key in the reference data.
INSTANTIATE_TEST_SUITE_P(Stories, LayoutAgainstReportLab,
                         ::testing::Values(Case{"title", case_title}, Case{"health", case_health},
                                           Case{"split40", case_split40}, Case{"one_line", case_one_line},
                                           Case{"spacer_foot", case_spacer_foot}, Case{"notes", case_notes},
                                           Case{"footer", case_footer}, Case{"multiline", case_multiline}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tonewell::testing
