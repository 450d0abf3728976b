#pragma once
// Drawing a Figure and writing it as a PNG file.
//
// PLplot (device extcairo) draws the axes frames, ticks and tick labels, log
// scales with their minor ticks, grids, lines, titles and axis labels into a
// cairo surface of our own; markers, bars, histogram bins, circles, legends
// and free texts are drawn with cairo and Pango in the same coordinates.
// Figures are drawn one at a time: a process-wide lock is held while a
// figure is drawn, each figure has its own PLplot stream, and nothing of
// PLplot's reaches standard output or standard error.
#include <filesystem>
#include <vector>

#include "tonewell/plot/figure.h"

namespace tonewell::plot {

enum class BBox {
  full,   // the whole canvas: width_in x height_in at dpi
  tight,  // cropped to the drawn ink plus 0.1 in on every side
};

// Draws `fig` and writes it to `path`, which must end in ".png" (another
// extension raises ValueError). The image is written to "<path>.part" and
// renamed over `path`; on any failure the temporary file is removed and
// `path` is left as it was. Errors: OSError naming the path when the file
// cannot be written; RuntimeError when PLplot cannot draw (no extcairo
// device, a PLplot error).
void save_png(const Figure& fig, const std::filesystem::path& path, BBox bbox = BBox::full);

// The pixel size a tight save of `fig` would have (for tests and callers
// that lay figures out). Draws without writing.
struct PixelSize {
  int width = 0, height = 0;
};
PixelSize tight_size(const Figure& fig);

// Where the legends of `fig` are placed, one entry per drawn legend in axes
// order ("best" resolved to the location it chose). Draws without writing.
std::vector<LegendLoc> legend_locations(const Figure& fig);

}  // namespace tonewell::plot
