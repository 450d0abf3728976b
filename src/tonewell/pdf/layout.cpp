// Flowing the story onto pages: line breaking of paragraphs, table geometry,
// splitting across pages and the page footer.
#include <algorithm>
#include <cmath>
#include <deque>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/pdf/story.h"

namespace tonewell::pdf {

namespace {

// Slack in points for try_add(): heights summed in doubles may pass the bottom of the frame by
// this much, so that rounding does not push an element that exactly fills the frame to another
// page.
constexpr double kFuzz = 1e-6;
// A line may run past the frame by this share of its word spaces; the
// spaces of such a line are then narrowed so that it ends at the frame edge.
constexpr double kSpaceShrinkage = 0.05;
constexpr double kCellFontSize = 10, kCellLeading = 12;
constexpr double kCellPadX = 6, kCellPadTop = 3, kCellPadBottom = 3;
constexpr double kFooterSize = 9, kFooterRight = 576, kFooterBaseline = 772;

// A stretch of a word in one face. "foo<b>bar</b>" is one Word with two pieces, so the change of
// face gives no place to break a line.
struct Piece {
  std::string text;
  Face face;
  double width;
};

struct Word {
  std::vector<Piece> pieces;
  double width = 0;
  bool space_after = false;
  double space_width = 0;  // the space after it, in its last piece's face
  bool is_break = false;
  // Keeps break_lines() from splitting a part again. A part is measured as a whole and may come
  // out slightly wider than the sum of its characters; it must then be placed as it is.
  bool split_piece = false;  // a part of a word that was split at characters
};

struct BrokenLine {
  std::vector<std::pair<double, const Piece*>> pieces;  // offset, piece
  // Parallel to `pieces`. The pieces of one word share an index, which draw() multiplies by the
  // narrowing per gap, so a word shifts as a unit.
  std::vector<int> word_of_piece;                        // word index on the line
  double width = 0;
  int words = 0;
};

// The lines hold raw pointers to pieces inside `words`. A deque keeps its elements in place when
// it grows at the end or is moved, so the pointers stay valid; a copy of this struct would still
// point into its source. Items therefore share one through a shared_ptr.
struct BrokenParagraph {
  ParagraphStyle style;
  std::deque<Word> words;  // storage for the pieces the lines point at
  std::vector<BrokenLine> lines;
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Told from the lead byte alone. A stray byte counts as 1, so split_word() moves on whatever the
// text holds.
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

// Words end at white space and breaks, not at the borders of runs. Several spaces count as one and
// leading ones vanish, because close_word() pushes nothing when no piece was gathered: "  a  b"
// gives "a" with a space after it and "b" without.
std::vector<Word> words_of(const Paragraph& p, const TextMeasure& m) {
  std::vector<Word> words;
  Word cur;
  std::string text;
  Face face = p.style.face;
  auto close_piece = [&] {
    if (!text.empty()) {
      const double w = m.width(text, face, p.style.font_size);
      cur.pieces.push_back({text, face, w});
      cur.width += w;
      text.clear();
    }
  };
  auto close_word = [&](bool space) {
    close_piece();
    if (!cur.pieces.empty()) {
      cur.space_after = space;
      if (space) cur.space_width = m.width(" ", cur.pieces.back().face, p.style.font_size);
      words.push_back(std::move(cur));
    }
    cur = Word{};
  };
  for (const MarkupRun& r : p.runs) {
    if (r.is_break) {
      close_word(false);
      Word b;
      b.is_break = true;
      words.push_back(b);
      continue;
    }
    const Face f = combine_face(p.style.face, r.bold, r.italic);
    // The gathered text is closed as a piece in the old face before `face` changes, while the word
    // itself stays open.
    if (f != face) {
      close_piece();
      face = f;
    }
    for (char ch : r.text) {
      if (is_space(static_cast<unsigned char>(ch))) {
        close_word(true);
      } else {
        text += ch;
      }
    }
  }
  close_word(false);
  return words;
}

// Splits `w` at characters into parts: the first at most `first_width` wide,
// the others at most `width`.
std::vector<Word> split_word(const Word& w, double first_width, double width, double size,
                             const TextMeasure& m) {
  std::vector<Word> parts(1);
  // `line` adds up single characters and runs on across pieces, so a change of face does not reset
  // the room left.
  double cap = first_width, line = 0;
  for (const Piece& piece : w.pieces) {
    std::string acc;
    auto flush = [&] {
      if (!acc.empty()) {
        const double pw = m.width(acc, piece.face, size);
        parts.back().pieces.push_back({acc, piece.face, pw});
        parts.back().width += pw;
        acc.clear();
      }
    };
    for (std::size_t i = 0; i < piece.text.size();) {
      const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(piece.text[i])), piece.text.size() - i);
      const std::string ch = piece.text.substr(i, n);
      const double cw = m.width(ch, piece.face, size);
      // With a cap of 10 and characters 4 wide, two go in (8) and the third, reaching 12, opens
      // the next part. The character is added after that without another test, so the loop moves
      // on even if it is wider than a whole part. If `first_width` is too small for the first
      // character, the first part stays without pieces.
      if (line + cw > cap) {
        flush();
        parts.emplace_back();
        cap = width;
        line = 0;
      }
      acc += ch;
      line += cw;
      i += n;
    }
    flush();
  }
  for (auto& p : parts) p.split_piece = true;
  parts.back().space_after = w.space_after;
  parts.back().space_width = w.space_width;
  return parts;
}

// Greedy breaking: a word joins the open line while there is room, else it starts a new one.
// `current` is the width so far, `space` the pending space before the next word, and
// `spaces_on_line` the sum of the spaces between words already placed. The pending space joins the
// width when another word follows, so a trailing space does not widen a line.
BrokenParagraph break_lines(const Paragraph& p, const TextMeasure& m) {
  const double max_width = kFrameWidth;
  BrokenParagraph out;
  out.style = p.style;
  std::vector<Word> src = words_of(p, m);
  std::deque<Word> queue(src.begin(), src.end());

  BrokenLine line;
  bool line_open = false;  // a line has begun (words or an explicit break)
  double current = 0, space = 0, spaces_on_line = 0;
  int n = 0;
  auto end_line = [&] {
    line.width = current;
    line.words = n;
    out.lines.push_back(std::move(line));
    line = BrokenLine{};
    line_open = false;
    current = space = spaces_on_line = 0;
    n = 0;
  };
  // The pointers are taken from the stored word, since the pieces of `w` have been moved away. `n`
  // must still be this word's index here, so callers raise it afterwards.
  auto place = [&](Word&& w, double offset) {
    out.words.push_back(std::move(w));
    const Word& stored = out.words.back();
    double x = offset;
    for (const Piece& piece : stored.pieces) {
      line.pieces.emplace_back(x, &piece);
      line.word_of_piece.push_back(n);
      x += piece.width;
    }
  };

  while (!queue.empty()) {
    Word w = std::move(queue.front());
    queue.pop_front();
    if (w.is_break) {
      end_line();
      continue;
    }
    if (!line_open) {
      current = space = spaces_on_line = 0;
      n = 0;
    }
    const double new_width = w.width > 0 ? current + space + w.width : current;
    // With ten spaces of 2.5 points, counting the one before this word, the line may pass the
    // frame by 0.05 * 25 = 1.25 points; draw() then takes 1.25 / 10 = 0.125 from each gap.
    const double lim = max_width + kSpaceShrinkage * (space + spaces_on_line);
    if (new_width > lim && !w.split_piece && w.width > max_width) {
      // A word wider than the frame: fill the rest of this line with its
      // first characters, then one line per part.
      std::vector<Word> parts = split_word(w, max_width - space - current, max_width, p.style.font_size, m);
      Word brk;
      brk.is_break = true;
      // Pushing to the front in reverse leaves the queue as first part, break, middle parts, last
      // part. The break closes the current line after the first part, or at once if that part got
      // no characters.
      queue.push_front(std::move(parts.back()));
      for (std::size_t k = parts.size() - 1; k-- > 1;) queue.push_front(std::move(parts[k]));
      queue.push_front(brk);
      if (!parts.front().pieces.empty()) queue.push_front(std::move(parts.front()));
      continue;
    }
    // A word that starts a line is taken whatever its width, since a new line would give it no
    // more room.
    if (!(new_width > lim && n > 0)) {
      spaces_on_line += space;
      const double offset = current + space;
      const bool sp = w.space_after;
      const double sw = w.space_width;
      place(std::move(w), offset);
      ++n;
      line_open = true;
      space = sp ? sw : 0;
      current = new_width;
    } else {
      end_line();
      const bool sp = w.space_after;
      const double sw = w.space_width;
      current = w.width;
      place(std::move(w), 0);
      n = 1;
      line_open = true;
      space = sp ? sw : 0;
    }
  }
  // A paragraph ending in a break has no empty last line; a break right
  // after a break leaves one empty line.
  if (line_open) end_line();
  return out;
}

// Worked out once for the whole table. The parts of a split table share it and index it by the
// table's own row numbers.
struct TableGeometry {
  std::vector<double> col_widths;
  std::vector<double> row_heights;
  std::vector<std::vector<std::vector<std::string>>> lines;  // row, col, line
};

// Gives at least one line: "" yields one empty line, and "a\n" yields "a" and "".
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TableGeometry table_geometry(const Table& t, const TextMeasure& m) {
  TableGeometry g;
  // The first row sets the number of columns, so the other rows and the styles need at least as
  // many cells. Given widths are used as they are, and draw() needs a cell for each of them.
  const std::size_t nc = t.rows.empty() ? t.col_widths.size() : t.rows.front().size();
  g.col_widths = t.col_widths;
  const bool automatic = g.col_widths.empty();
  if (automatic) g.col_widths.assign(nc, 0.0);
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    std::vector<std::vector<std::string>> row_lines;
    std::size_t most = 1;
    for (std::size_t c = 0; c < nc; ++c) {
      auto ls = split_lines(t.rows[r][c]);
      most = std::max(most, ls.size());
      // An automatic column fits its widest line plus the padding on both sides: 40 points of text
      // give 40 + 2 * 6 = 52.
      if (automatic) {
        for (const auto& l : ls)
          g.col_widths[c] =
              std::max(g.col_widths[c], m.width(l, t.styles[r][c].face, kCellFontSize) + 2 * kCellPadX);
      }
      row_lines.push_back(std::move(ls));
    }
    g.lines.push_back(std::move(row_lines));
    // The cell with the most lines sets the height: one line gives 12 + 3 + 3 = 18 points, two
    // give 30.
    g.row_heights.push_back(static_cast<double>(most) * kCellLeading + kCellPadTop + kCellPadBottom);
  }
  return g;
}

// One entry of the flow: a whole element or the remaining part of one.
struct Item {
  // Borrowed from the story, which must outlive the run.
  const Flowable* element = nullptr;
  std::shared_ptr<BrokenParagraph> para;
  // Half-open ranges, here and for the rows; split() cuts a range in two without copying the
  // lines.
  std::size_t line0 = 0, line1 = 0;
  std::shared_ptr<TableGeometry> table;
  std::size_t row0 = 0, row1 = 0;
  // Set when the item is sent on to a fresh page. Failing again there means that no page can take
  // it, and run() throws.
  bool postponed = false;
};

// Fills pages from top to bottom, with `y_` growing downwards. An object serves for one run(),
// which gives its layout away.
class Flow {
 public:
  explicit Flow(const TextMeasure& m) : m_(m) {}

  Layout run(const Story& story) {
    std::deque<Item> items;
    for (const Flowable& f : story) items.push_back(make_item(f));
    while (!items.empty()) {
      Item it = std::move(items.front());
      items.pop_front();
      if (std::holds_alternative<PageBreak>(*it.element)) {
        // Opening first means that a break with no page open, such as one at the start of the
        // story or right after another break, yields a page with just the footer.
        open_page();
        close_page();
        continue;
      }
      open_page();
      // An item is tried whole, then split, then moved to the next page. The rest of a split
      // returns to the front of the queue, which keeps the order of the story.
      if (try_add(it)) continue;
      std::vector<Item> parts = split(it);
      if (!parts.empty()) {
        if (!try_add(parts.front())) throw RuntimeError("layout: a split part does not fit on page " +
                                                        std::to_string(page_number_));
        for (std::size_t k = parts.size(); k-- > 1;) items.push_front(std::move(parts[k]));
        continue;
      }
      if (it.postponed) throw RuntimeError(too_large(it));
      it.postponed = true;
      items.push_front(std::move(it));
      close_page();
    }
    if (page_open_) close_page();
    return std::move(layout_);
  }

 private:
  Item make_item(const Flowable& f) {
    Item it;
    it.element = &f;
    if (const auto* p = std::get_if<Paragraph>(&f)) {
      it.para = std::make_shared<BrokenParagraph>(break_lines(*p, m_));
      it.line1 = it.para->lines.size();
    } else if (const auto* t = std::get_if<Table>(&f)) {
      it.table = std::make_shared<TableGeometry>(table_geometry(*t, m_));
      it.row1 = t->rows.size();
    }
    return it;
  }

  double space_before(const Item& it) const {
    if (it.para) return it.para->style.space_before;
    return 0;
  }
  double space_after(const Item& it) const {
    if (it.para) return it.para->style.space_after;
    return 0;
  }
  double height(const Item& it) const {
    if (it.para) return static_cast<double>(it.line1 - it.line0) * it.para->style.leading;
    if (it.table) {
      double h = 0;
      for (std::size_t r = it.row0; r < it.row1; ++r) h += it.table->row_heights[r];
      return h;
    }
    if (const auto* s = std::get_if<Spacer>(it.element)) return s->height;
    if (const auto* im = std::get_if<Image>(it.element)) return im->height;
    return 0;
  }
  // The gap between neighbours is the larger of the two spaces, not their sum: after a space_after
  // of 6, a space_before of 10 adds 4. At the top of a page it is dropped.
  double before_here(const Item& it) const {
    if (at_top_) return 0;
    return std::max(space_before(it) - prev_after_, 0.0);
  }

  // Draws the item and advances if it fits, else changes nothing, so run() can try the same item
  // another way. The space after it is not part of the test and may run past the bottom.
  bool try_add(const Item& it) {
    const double s = before_here(it);
    const double avail = kFrameTop + kFrameHeight - y_ - s;
    if (avail <= 0) return false;
    const double h = height(it);
    if (y_ + s + h > kFrameTop + kFrameHeight + kFuzz) return false;
    draw(it, y_ + s);
    const double after = space_after(it);
    const double y = y_ + s + h + after;
    prev_after_ = after;
    // An item that takes up no height leaves the page at its top, so the next one's space_before
    // is still dropped.
    if (y != y_) at_top_ = false;
    y_ = y;
    return true;
  }

  std::vector<Item> split(const Item& it) {
    const double s = before_here(it);
    const double avail = kFrameTop + kFrameHeight - y_ - s;
    if (avail <= 0) return {};
    if (it.para) {
      // With 50 points left and a leading of 12, floor(4.17) = 4 lines stay here. Room for a
      // single line is refused, so the first part has at least two lines. The leading must be
      // above zero.
      const auto fit = static_cast<std::size_t>(std::floor(avail / it.para->style.leading));
      const std::size_t n = it.line1 - it.line0;
      if (fit <= 1 || n <= fit) return {};
      Item a = it, b = it;
      a.line1 = it.line0 + fit;
      b.line0 = a.line1;
      // Cleared so that the rest may in its turn be moved on once.
      a.postponed = b.postponed = false;
      return {a, b};
    }
    if (it.table) {
      double h = 0;
      std::size_t at = 0;
      for (std::size_t r = it.row0; r < it.row1; ++r) {
        // Rows are not cut. If even the first one is too high there is no split, and the table
        // moves to the next page.
        if (h + it.table->row_heights[r] > avail) break;
        h += it.table->row_heights[r];
        at = r + 1 - it.row0;
      }
      if (at == 0 || at == it.row1 - it.row0) return {};
      Item a = it, b = it;
      a.row1 = it.row0 + at;
      b.row0 = a.row1;
      a.postponed = b.postponed = false;
      return {a, b};
    }
    return {};
  }

  std::string too_large(const Item& it) const {
    std::string what = "element";
    if (const auto* im = std::get_if<Image>(it.element)) what = "image " + im->path.string();
    else if (std::holds_alternative<Spacer>(*it.element)) what = "spacer";
    else if (it.para) what = "paragraph";
    else if (it.table) what = "table";
    return "layout: " + what + " (" + core::py_repr(height(it)) + " points high) is too large for the frame (" +
           core::py_repr(kFrameWidth) + " x " + core::py_repr(kFrameHeight) + " points) on page " +
           std::to_string(page_number_);
  }

  void draw(const Item& it, double top) {
    Page& page = layout_.pages.back();
    if (it.para) {
      const ParagraphStyle& st = it.para->style;
      for (std::size_t i = it.line0; i < it.line1; ++i) {
        const BrokenLine& bl = it.para->lines[i];
        PlacedParagraphLine pl;
        // With top 100, size 10 and leading 12 the baselines are 110, 122 and so on. Counting from
        // line0 lets the rest of a split paragraph start at its own top.
        pl.baseline = top + st.font_size + static_cast<double>(i - it.line0) * st.leading;
        const double extra = kFrameWidth - bl.width;
        const int gaps = bl.words - 1;
        // Negative for a line that ran past the frame; a shorter line keeps its natural spaces.
        const double word_space = (extra < -1e-8 && gaps > 0) ? extra / gaps : 0.0;
        for (std::size_t k = 0; k < bl.pieces.size(); ++k) {
          const auto& [offset, piece] = bl.pieces[k];
          PlacedText t;
          t.x = kFrameX + offset + word_space * bl.word_of_piece[k];
          t.baseline = pl.baseline;
          t.face = piece->face;
          t.size = st.font_size;
          t.text = piece->text;
          t.width = piece->width;
          pl.words.push_back(std::move(t));
        }
        page.lines.push_back(std::move(pl));
      }
      return;
    }
    if (it.table) {
      const Table& t = std::get<Table>(*it.element);
      const TableGeometry& g = *it.table;
      double total_w = 0;
      for (double w : g.col_widths) total_w += w;
      double y = top;
      for (std::size_t r = it.row0; r < it.row1; ++r) {
        const double rh = g.row_heights[r];
        PlacedTableRow row;
        row.top = y;
        row.height = rh;
        double x = kFrameX;
        for (std::size_t c = 0; c < g.col_widths.size(); ++c) {
          const double cw = g.col_widths[c];
          const CellStyle& cs = t.styles[r][c];
          if (cs.background) {
            // Runs of equal background across a row are one rectangle.
            if (!page.rects.empty() && c > 0 && t.styles[r][c - 1].background == cs.background &&
                std::abs(page.rects.back().y - y) < 1e-9 &&
                std::abs(page.rects.back().x + page.rects.back().width - x) < 1e-9)
              page.rects.back().width += cw;
            else
              page.rects.push_back({x, y, cw, rh, *cs.background});
          }
          const auto& ls = g.lines[r][c];
          const double nlines = static_cast<double>(ls.size());
          // Text sits at the bottom of the cell. One line in an 18-point row has its baseline at y
          // + 18 - (3 + 12 - 10) = y + 13; in a 30-point row it is at y + 25, level with the
          // second line of a two-line neighbour.
          double baseline = y + rh - (kCellPadBottom + nlines * kCellLeading - kCellFontSize);
          for (const auto& l : ls) {
            PlacedText pt;
            pt.face = cs.face;
            pt.size = kCellFontSize;
            pt.color = cs.color;
            pt.text = l;
            pt.width = m_.width(l, cs.face, kCellFontSize);
            pt.baseline = baseline;
            switch (cs.align) {
              case Align::Left: pt.x = x + kCellPadX; break;
              case Align::Center: pt.x = x + cw * 0.5 - pt.width * 0.5; break;
              case Align::Right: pt.x = x + cw - kCellPadX - pt.width; break;
            }
            baseline += kCellLeading;
            // An empty line uses up its leading but is not stored.
            if (!l.empty()) row.cells.push_back(std::move(pt));
          }
          x += cw;
        }
        page.rows.push_back(std::move(row));
        y += rh;
      }
      if (t.grid_line) {
        const auto [lw, color] = *t.grid_line;
        double yy = top;
        // Rows need one rule more than their number, so the loop leaves after the bottom rule and
        // before reading a height past the range. Each part of a split table gets its own closed
        // grid.
        for (std::size_t r = it.row0;; ++r) {
          page.rules.push_back({kFrameX, yy, kFrameX + total_w, yy, lw, color});
          if (r == it.row1) break;
          yy += g.row_heights[r];
        }
        double xx = kFrameX;
        for (std::size_t c = 0; c <= g.col_widths.size(); ++c) {
          page.rules.push_back({xx, top, xx, y, lw, color});
          if (c < g.col_widths.size()) xx += g.col_widths[c];
        }
      }
      return;
    }
    if (const auto* im = std::get_if<Image>(it.element)) {
      page.images.push_back({kFrameX + (kFrameWidth - im->width) / 2, top, im->width, im->height, im->data, im->path});
    }
  }

  // Does nothing while a page is open. The page is stored at once, so draw() finds it as the last
  // one and close_page() just clears the flag. The footer ends at a fixed right edge: a text 30
  // wide starts at 576 - 30 = 546.
  void open_page() {
    if (page_open_) return;
    page_open_ = true;
    ++page_number_;
    Page p;
    p.number = page_number_;
    p.footer.face = Face::Regular;
    p.footer.size = kFooterSize;
    p.footer.text = "Page " + std::to_string(page_number_);
    p.footer.width = m_.width(p.footer.text, Face::Regular, kFooterSize);
    p.footer.x = kFooterRight - p.footer.width;
    p.footer.baseline = kFooterBaseline;
    layout_.pages.push_back(std::move(p));
    y_ = kFrameTop;
    at_top_ = true;
    prev_after_ = 0;
  }
  void close_page() { page_open_ = false; }

  const TextMeasure& m_;
  Layout layout_;
  bool page_open_ = false;
  int page_number_ = 0;
  double y_ = kFrameTop;
  bool at_top_ = true;
  double prev_after_ = 0;
};

}  // namespace

Layout layout_story(const Story& story, const TextMeasure& measure) { return Flow(measure).run(story); }

}  // namespace tonewell::pdf
