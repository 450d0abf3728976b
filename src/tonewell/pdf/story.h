#pragma once
// The story engine: an ordered list of page elements (paragraphs, spacers,
// tables, images, page breaks) flowed onto US Letter pages from top to
// bottom, with a page number on every page, and rendered as one PDF.
//
// Lengths are points (1/72 inch); positions are measured from the page's
// top-left corner, y growing downwards. The page is 612 x 792 with one frame
// of 456 x 636 at x 78, 78 below the page top.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tonewell/pdf/markup.h"

namespace tonewell::pdf {

inline constexpr double kPageWidth = 612.0;
inline constexpr double kPageHeight = 792.0;
inline constexpr double kFrameX = 78.0;
inline constexpr double kFrameTop = 78.0;
inline constexpr double kFrameWidth = 456.0;
inline constexpr double kFrameHeight = 636.0;

// The four faces of the Helvetica family, drawn with Nimbus Sans.
enum class Face { Regular, Bold, Italic, BoldItalic };
const char* face_name(Face f);  // "Helvetica", "Helvetica-Bold", ...
Face combine_face(Face base, bool bold, bool italic);

struct Color {
  double r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kBlack{0, 0, 0};
inline constexpr Color kLightGrey{0xD3 / 255.0, 0xD3 / 255.0, 0xD3 / 255.0};
inline constexpr Color kGrey{0x80 / 255.0, 0x80 / 255.0, 0x80 / 255.0};
inline constexpr Color kWhiteSmoke{0xF5 / 255.0, 0xF5 / 255.0, 0xF5 / 255.0};

struct ParagraphStyle {
  std::string name;
  Face face = Face::Regular;
  double font_size = 10;
  double leading = 12;
  double space_before = 0;
  double space_after = 0;
};

// "BodyText" (Helvetica 10/12, 6 before), "Heading1" (Helvetica-Bold 18/22,
// 6 after), "Heading3" (Helvetica-BoldOblique 12/14, 12 before, 6 after);
// any other name raises KeyError.
ParagraphStyle sample_style(std::string_view name);

// A paragraph of mark-up; the mark-up is parsed (and checked) when the
// element is made.
struct Paragraph {
  Paragraph(std::string markup, ParagraphStyle style);
  std::string markup;
  ParagraphStyle style;
  std::vector<MarkupRun> runs;
};

struct Spacer {
  double width = 1;
  double height = 0;
};

enum class Align { Left, Center, Right };

// Table style commands, applied in order to the cells they name. Rows and
// columns count from 0; negative indexes count from the end (-1 = last).
struct CellRange {
  int col0 = 0, row0 = 0, col1 = -1, row1 = -1;
};
struct TableCommand {
  enum class Kind { Background, TextColor, Font, Align, Grid } kind;
  CellRange cells;
  Color color{};
  Face face = Face::Regular;
  Align align = Align::Left;
  double line_width = 0;
};
TableCommand background(CellRange r, Color c);
TableCommand text_color(CellRange r, Color c);
TableCommand font(CellRange r, Face f);
TableCommand align(CellRange r, Align a);
TableCommand grid(CellRange r, double width, Color c);

struct CellStyle {
  Face face = Face::Regular;
  Color color = kBlack;
  Align align = Align::Left;
  std::optional<Color> background;
};

// A table of plain-text cells ("\n" starts another line in a cell; no
// mark-up, no wrapping). Column widths are given or, when `col_widths` is
// empty, the widest text of each column plus the padding. Cell styles are
// resolved when the table is made, so a split keeps every row's look.
struct Table {
  Table(std::vector<std::vector<std::string>> rows, std::vector<double> col_widths,
        const std::vector<TableCommand>& commands);
  std::vector<std::vector<std::string>> rows;
  std::vector<double> col_widths;              // empty: automatic
  std::vector<std::vector<CellStyle>> styles;  // per row, per column
  std::optional<std::pair<double, Color>> grid_line;
};

class ImageData;  // a decoded PNG

// A PNG image read when the element is made, drawn at one point per pixel,
// scaled down to `max_width` when wider, centred in the frame, never split.
struct Image {
  Image(const std::filesystem::path& path, std::optional<double> max_width);
  std::filesystem::path path;
  std::shared_ptr<const ImageData> data;
  int pixel_width = 0, pixel_height = 0;
  double width = 0, height = 0;
};

struct PageBreak {};

using Flowable = std::variant<Paragraph, Spacer, Table, Image, PageBreak>;
using Story = std::vector<Flowable>;

// ---- The laid-out document, as data ----

struct PlacedText {
  double x = 0, baseline = 0;  // start of the text and its baseline
  Face face = Face::Regular;
  double size = 0;
  Color color = kBlack;
  std::string text;
  double width = 0;  // advance width of `text`
};
struct PlacedRect {
  double x = 0, y = 0, width = 0, height = 0;  // y: top edge
  Color color{};
};
struct PlacedLine {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, width = 0;
  Color color{};
};
struct PlacedImage {
  double x = 0, y = 0, width = 0, height = 0;  // y: top edge
  std::shared_ptr<const ImageData> data;
  std::filesystem::path path;
};
// One paragraph line: its words with their positions.
struct PlacedParagraphLine {
  double baseline = 0;
  std::vector<PlacedText> words;  // each word piece in one face
};
struct PlacedTableRow {
  double top = 0, height = 0;
  std::vector<PlacedText> cells;  // one entry per text line of each cell
};
struct Page {
  int number = 0;
  std::vector<PlacedParagraphLine> lines;  // paragraph lines in story order
  std::vector<PlacedTableRow> rows;        // table rows in story order
  std::vector<PlacedRect> rects;           // cell backgrounds
  std::vector<PlacedLine> rules;           // grid lines
  std::vector<PlacedImage> images;
  PlacedText footer;                       // "Page N"
};
struct Layout {
  std::vector<Page> pages;
};

// Text measurement with the report's fonts: Pango over fontconfig at 72 dpi,
// metrics unhinted, every run shaped without kerning and ligatures. The four
// Nimbus Sans faces are resolved when it is made; a face that resolves to
// another family raises RuntimeError (another family changes every line).
class TextMeasure {
 public:
  TextMeasure();
  ~TextMeasure();
  TextMeasure(const TextMeasure&) = delete;
  TextMeasure& operator=(const TextMeasure&) = delete;
  double width(std::string_view text, Face face, double size) const;
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Flows the story onto pages. An element taller than an empty frame that
// cannot be split raises RuntimeError.
Layout layout_story(const Story& story, const TextMeasure& measure);

// The laid-out pages as PDF bytes (rendered in memory).
std::string render_pdf(const Layout& layout, const TextMeasure& measure);

// Lays out, renders to memory, then writes `out_file` in one go (OSError on
// failure; no partial file is left behind).
void build_pdf(const Story& story, const std::filesystem::path& out_file);
void build_pdf(const Story& story, const TextMeasure& measure, const std::filesystem::path& out_file);

}  // namespace tonewell::pdf
