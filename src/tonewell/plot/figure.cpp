/*
 * Parses colour names, lays out axes as fractions of the figure and picks the artists a legend
 * lists. Colours are tried as a cycle entry, then as hex digits, then by name, and anything left
 * over throws. Results are plain values, but a legend entry points into the artists of the axes it
 * came from.
 */
#include "tonewell/plot/figure.h"

#include <cctype>
#include <cmath>
#include <string>

#include "tonewell/core/error.h"

namespace tonewell::plot {

namespace {

Color rgb(unsigned v) {
  return Color{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1.0};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower is undefined for a negative char, so the byte goes through unsigned char first.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Color color(std::string_view spec) {
  static constexpr unsigned kCycle[10] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd,
                                          0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};
  if (spec.size() == 2 && spec[0] == 'C' && spec[1] >= '0' && spec[1] <= '9') return rgb(kCycle[spec[1] - '0']);
  if (spec.size() == 7 && spec[0] == '#') {
    unsigned v = 0;
    for (std::size_t i = 1; i < 7; ++i) {
      const int d = hex_digit(spec[i]);
      if (d < 0) throw ValueError("unknown colour: " + std::string(spec));
      v = v * 16 + static_cast<unsigned>(d);
    }
    return rgb(v);
  }
  if (spec == "none") return Color{.none = true};
  if (spec == "blue") return rgb(0x0000FF);
  if (spec == "green") return rgb(0x008000);
  if (spec == "red") return rgb(0xFF0000);
  if (spec == "cyan") return rgb(0x00FFFF);
  if (spec == "c") return rgb(0x00BFBF);  // the one-letter cyan of format strings
  if (spec == "orange") return rgb(0xFFA500);
  if (spec == "purple") return rgb(0x800080);
  if (spec == "gray" || spec == "grey") return rgb(0x808080);
  if (spec == "black") return rgb(0x000000);
  if (spec == "white") return rgb(0xFFFFFF);
  throw ValueError("unknown colour: " + std::string(spec));
}

Color with_alpha(Color c, double alpha) {
  c.a = alpha;
  return c;
}

Figure Figure::single(double width_in, double height_in, double dpi) {
  Figure f{width_in, height_in, dpi, {}};
  f.axes.emplace_back();
  return f;
}

Figure Figure::grid(double width_in, double height_in, double dpi, int rows, int cols,
                    const SubplotParams& p) {
  Figure f{width_in, height_in, dpi, {}};
  // n rows need n heights and n - 1 gaps, each gap a fraction of a height. With the default
  // parameters and two rows, 0.77 / 2.2 gives a height of 0.35 and a gap of 0.07, so the second
  // row spans 0.11 to 0.46.
  const double cell_h = (p.top - p.bottom) / (rows + p.hspace * (rows - 1));
  const double cell_w = (p.right - p.left) / (cols + p.wspace * (cols - 1));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      Axes ax;
      const double top = p.top - r * (cell_h + p.hspace * cell_h);
      ax.rect = Rect{p.left + c * (cell_w + p.wspace * cell_w), top - cell_h, cell_w, cell_h};
      f.axes.push_back(std::move(ax));
    }
  }
  return f;
}

int Figure::width_px() const { return static_cast<int>(std::lround(width_in * dpi)); }
int Figure::height_px() const { return static_cast<int>(std::lround(height_in * dpi)); }

std::vector<LegendEntry> legend_entries(const Axes& ax) {
  std::vector<LegendEntry> out;
  for (const Artist& a : ax.artists) {
    // Artist types without a label field give a null pointer and are passed over; a new type with
    // a label takes part without a change here.
    const std::string* label = std::visit(
        [](const auto& v) -> const std::string* {
          if constexpr (requires { v.label; }) return &v.label;
          return nullptr;
        },
        a);
    // The stored pointer stays valid just as long as ax.artists is neither resized nor destroyed.
    if (label && !label->empty() && (*label)[0] != '_') out.push_back({*label, &a});
  }
  return out;
}

}  // namespace tonewell::plot
