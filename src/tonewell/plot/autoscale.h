#pragma once
// Axis limits and tick positions by Matplotlib's rules, and the clipping of
// polylines to the axes box, all in double before anything is drawn.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tonewell/plot/figure.h"

namespace tonewell::plot {

struct Interval {
  double lo = 0.0, hi = 1.0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The finite data extent of the axes' artists along x or y (positive values
// only on a log axis), or none when nothing finite is there.
std::optional<Interval> data_extent(const Axes& ax, bool x_axis);

// The view limits of one axis: fixed limits where set; otherwise the data
// extent widened when singular (±5 %, ±0.05 at zero; a decade each way on log
// axes), then a 5 % margin on each side in axis coordinates (log10 on log
// axes) that does not cross a bar's or histogram's base at 0. An axis without
// any artist spans 0 .. 1; artists without finite data give ±0.055 (10^-0.05
// .. 10^1.05 on log axes).
Interval view_limits(const Axes& ax, bool x_axis);

// The default number of tick intervals for an axis `length_pt` long
// (Matplotlib's tick space: three label sizes per tick on x, two on y,
// clipped to 1 .. 9).
int tick_bins(double length_pt, bool x_axis, double label_size_pt = 10.0);

// Matplotlib's MaxNLocator (steps 1, 2, 2.5, 5, 10) over the view limits:
// the tick step and the ticks inside the view.
struct LinearTicks {
  double step = 1.0;
  std::vector<double> ticks;
};
LinearTicks linear_ticks(Interval view, int nbins);

// Tick label texts as Matplotlib's scalar formatter prints them (the fewest
// decimals that show every tick, U+2212 for the minus sign). Ticks of
// magnitude 1e6 and above or below 1e-5 are scaled by 10^exponent, which is
// returned for the axis' offset text ("1e6").
struct TickLabels {
  std::vector<std::string> labels;
  int exponent = 0;
};
TickLabels format_ticks(const std::vector<double>& ticks);

// The pieces of the polyline (x[i], y[i]) inside the box [x0, x1] x [y0, y1]:
// split at non-finite points, segments cut where they leave the box.
using Polyline = std::vector<std::pair<double, double>>;
std::vector<Polyline> clip_polyline(const std::vector<double>& x, const std::vector<double>& y,
                                    double x0, double x1, double y0, double y1);

}  // namespace tonewell::plot
