#pragma once
// The figure model: a figure of a given size in inches and resolution holding
// one or more axes, each with its scales, limits, grid, artists (lines,
// scatter markers, stems, bars, histograms, circles), texts and legend.
// Renderers build a Figure as plain data and hand it to save_png
// (plot/render.h); tests inspect the same data.
//
// Sizes follow Matplotlib's defaults and units: line widths and font sizes in
// points (1/72 in), marker sizes as areas in square points, positions of
// axes as fractions of the figure.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tonewell::plot {

struct Color {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;
  bool none = false;  // "no colour": nothing is painted
  friend bool operator==(const Color&, const Color&) = default;
};

// "#rrggbb", the default cycle "C0" ... "C9", "none", and the named colours
// blue #0000FF, green #008000, red #FF0000, cyan #00FFFF, orange #FFA500,
// purple #800080, gray/grey #808080, black, white, and the one-letter "c"
// #00BFBF (Matplotlib's cyan of format strings). Anything else raises
// ValueError "unknown colour: ...".
Color color(std::string_view spec);
Color with_alpha(Color c, double alpha);

enum class Dash { solid, dashed };
enum class Marker { circle, x };
enum class Scale { linear, log };
enum class Coords { data, axes };
enum class HAlign { left, center, right };
enum class VAlign { top, center, baseline, bottom };
enum class Family { sans, mono };
enum class LegendLoc {
  best, upper_right, upper_left, lower_left, lower_right, right,
  center_left, center_right, lower_center, upper_center, center
};

// A polyline; non-finite points split it into pieces.
struct Line {
  std::vector<double> x{}, y{};
  Color color = {0.12156862745098039, 0.4666666666666667, 0.7058823529411765};  // C0
  double width = 1.5;                                                          // pt
  Dash dash = Dash::solid;
  double alpha = 1.0;
  std::string label{};
  double zorder = 2.0;
};

// Markers at points; size is the marker's area in square points (the
// diameter of a circle, the span of an x, is its square root).
struct Scatter {
  std::vector<double> x{}, y{};
  Marker marker = Marker::circle;
  double size = 36.0;
  Color face = {0.12156862745098039, 0.4666666666666667, 0.7058823529411765};
  Color edge = {0.12156862745098039, 0.4666666666666667, 0.7058823529411765};
  double linewidth = 1.5;
  std::string label{};
  double zorder = 1.0;
};

// A stem plot: a vertical stem from `bottom` to each head, a filled circle
// marker (6 pt) on each head and a base line from the smallest to the largest
// position, in Matplotlib's default stem style.
struct Stem {
  std::vector<double> x{}, y{};
  double bottom = 0.0;
  Color line_color = ::tonewell::plot::color("C0");
  Color marker_color = ::tonewell::plot::color("C0");
  Color base_color = ::tonewell::plot::color("C3");
  double zorder = 2.0;
};

// Bars of the given heights centred on x (width in data units), or, for a
// histogram, spanning edges[i] .. edges[i + 1] with counts[i].
struct Bars {
  std::vector<double> x{}, heights{};
  double width = 0.8;
  Color color = ::tonewell::plot::color("C0");
  double alpha = 1.0;
  std::string label{};
  double zorder = 1.0;
};
struct Histogram {
  std::vector<double> edges{}, counts{};
  Color color = ::tonewell::plot::color("C0");
  double alpha = 1.0;
  std::string label{};
  double zorder = 1.0;
};

// A circle patch in data coordinates.
struct Circle {
  double cx = 0.0, cy = 0.0, radius = 1.0;
  Color edge = ::tonewell::plot::color("black");
  Color face = Color{.none = true};
  Dash dash = Dash::solid;
  double width = 1.0;
  double zorder = 1.0;
};

using Artist = std::variant<Line, Scatter, Stem, Bars, Histogram, Circle>;

struct Text {
  double x = 0.0, y = 0.0;
  Coords coords = Coords::data;
  std::string text{};  // may hold line breaks
  double size = 10.0;  // pt
  Family family = Family::sans;
  HAlign ha = HAlign::left;
  VAlign va = VAlign::baseline;
  Color color = {0, 0, 0};
};

struct Grid {
  bool major = false;
  bool minor = false;  // log axes only: the 2..9 minor ticks
  Dash dash = Dash::solid;
  double alpha = 1.0;
  Color color = {0.6901960784313725, 0.6901960784313725, 0.6901960784313725};  // #b0b0b0
  double width = 0.8;
};

struct Axis {
  Scale scale = Scale::linear;
  std::optional<double> lo{}, hi{};  // fixed limits; unset ones are computed
  std::string label{};
  // Explicit, evenly spaced tick positions with their labels (bars).
  std::vector<double> ticks{};
  std::vector<std::string> tick_labels{};
  double tick_label_size = 10.0;
  double tick_label_rotation = 0.0;  // 0 or 90 degrees
};

struct Legend {
  bool shown = false;
  LegendLoc loc = LegendLoc::best;
  double fontsize = 10.0;
};

// Position of an axes box in figure fractions, from the bottom left.
struct Rect {
  double left = 0.125, bottom = 0.11, width = 0.775, height = 0.77;
};

struct Axes {
  Rect rect{};
  Axis x{}, y{};
  std::string title{};
  Grid grid{};
  std::vector<Artist> artists{};
  std::vector<Text> texts{};
  Legend legend{};
  bool visible = true;  // false: no frame, ticks, grid or labels

  template <class A>
  A& add(A artist) {
    artists.emplace_back(std::move(artist));
    return std::get<A>(artists.back());
  }
  Text& add_text(Text t) {
    texts.push_back(std::move(t));
    return texts.back();
  }
};

// subplots_adjust fractions: wspace and hspace are gaps as fractions of the
// mean axes width and height.
struct SubplotParams {
  double left = 0.125, right = 0.9, bottom = 0.11, top = 0.88, wspace = 0.2, hspace = 0.2;
};

struct Figure {
  double width_in = 6.4, height_in = 4.8, dpi = 100.0;
  std::vector<Axes> axes{};

  // A figure with one axes at the default position.
  static Figure single(double width_in, double height_in, double dpi);
  // A figure with rows x cols axes, numbered row by row from the top left.
  static Figure grid(double width_in, double height_in, double dpi, int rows, int cols,
                     const SubplotParams& params = {});
  int width_px() const;
  int height_px() const;
};

// The legend entries of an axes, in drawing order: artists whose label is
// non-empty and does not start with '_'.
struct LegendEntry {
  std::string label{};
  const Artist* artist;
};
std::vector<LegendEntry> legend_entries(const Axes& ax);

}  // namespace tonewell::plot
