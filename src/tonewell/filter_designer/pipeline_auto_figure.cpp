// Drawing of design_report.png with the figure engine.
#include "tonewell/filter_designer/pipeline_auto.h"
#include "tonewell/plot/figure.h"
#include "tonewell/plot/render.h"

namespace tonewell::filter_designer::pipeline_auto::detail {

// Copies the curve data and settings out of the record, which stays unchanged, adds the original
// spectrum before the filtered one, and then writes the picture to png_path.
void draw_design_report(const DesignReportFigure& figure, const std::filesystem::path& png_path) {
  plot::Figure fig = plot::Figure::single(figure.width_in, figure.height_in, figure.dpi);
  // A reference, not a copy: what is set through ax has to land in fig, because fig is what gets
  // saved.
  plot::Axes& ax = fig.axes.front();
  // A logarithmic axis has no position for a power of zero or below.
  ax.y.scale = plot::Scale::log;

  plot::Line original;
  original.x = figure.f_original;
  original.y = figure.p_original;
  original.color = plot::color("C0");
  original.alpha = figure.original_alpha;
  original.label = figure.original_label;
  // The line is moved from here, so its fields must be complete before this call.
  ax.add(std::move(original));

  plot::Line filtered;
  filtered.x = figure.f_filtered;
  filtered.y = figure.p_filtered;
  filtered.color = plot::color("C1");
  filtered.width = figure.filtered_linewidth;
  filtered.label = figure.filtered_label;
  ax.add(std::move(filtered));

  ax.title = figure.title;
  ax.x.label = figure.xlabel;
  ax.y.label = figure.ylabel;
  ax.legend.shown = true;
  ax.grid.major = true;
  ax.grid.minor = true;
  ax.grid.alpha = figure.grid_alpha;

  // The whole canvas, not cropped: 1000 x 600 pixels at the defaults.
  plot::save_png(fig, png_path, plot::BBox::full);
}

}  // namespace tonewell::filter_designer::pipeline_auto::detail
