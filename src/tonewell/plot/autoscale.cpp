/*
 * Turns the contents of an axes into view limits, tick positions and label text, and cuts
 * polylines to a rectangular box. view_limits gathers the extent of the artists along one axis,
 * widens it by a margin and lets fixed limits override the result. Such an interval, with a bin
 * count from tick_bins, is what linear_ticks takes, and format_ticks turns tick values into
 * strings with a common exponent. The functions keep no state between calls, so each result
 * depends on the arguments alone.
 */
#include "tonewell/plot/autoscale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tonewell::plot {

namespace {

// Share of the span added at each end; on a log axis the span is measured in decades.
constexpr double kMargin = 0.05;

// The range starts inverted, so the first accepted value sets both ends. any_artist separates
// empty axes from artists without usable values, and sticky holds values the margin may not cross.
struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any_artist = false;
  std::vector<double> sticky;
  // A log axis also drops zero and negative values, which have no logarithm.
  void add(double v, bool log) {
    if (!std::isfinite(v) || (log && !(v > 0.0))) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool finite() const { return lo <= hi; }
};

// Points count only where both coordinates are finite, as a path's extent.
void add_points(Extent& e, const std::vector<double>& a, const std::vector<double>& b, bool log) {
  // Surplus values in the longer vector are ignored.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(a[i]) && std::isfinite(b[i])) e.add(a[i], log);
}

// In the calls below the first vector is the one measured and the second only filters out points.
// The log rule applies to the measured axis alone, so a point may still count here when its other
// coordinate is not positive.
Extent extent_of(const Axes& ax, bool x_axis) {
  Extent e;
  const bool log = (x_axis ? ax.x.scale : ax.y.scale) == Scale::log;
  for (const Artist& art : ax.artists) {
    e.any_artist = true;
    if (const auto* l = std::get_if<Line>(&art)) {
      x_axis ? add_points(e, l->x, l->y, log) : add_points(e, l->y, l->x, log);
    } else if (const auto* s = std::get_if<Scatter>(&art)) {
      x_axis ? add_points(e, s->x, s->y, log) : add_points(e, s->y, s->x, log);
    } else if (const auto* st = std::get_if<Stem>(&art)) {
      x_axis ? add_points(e, st->x, st->y, log) : add_points(e, st->y, st->x, log);
      // The stem base belongs to the y extent even when every tip lies on one side of it.
      if (!x_axis && !st->x.empty()) e.add(st->bottom, log);
    } else if (const auto* b = std::get_if<Bars>(&art)) {
      const std::size_t n = std::min(b->x.size(), b->heights.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (x_axis) {
          // Bars are centred on x: one at 3 with width 1 covers 2.5 to 3.5.
          e.add(b->x[i] - b->width / 2, log);
          e.add(b->x[i] + b->width / 2, log);
        } else {
          e.add(0.0, log);
          e.add(b->heights[i], log);
        }
      }
      // Bars stand on zero, so the margin must not open a gap beneath them.
      if (!x_axis && n) e.sticky.push_back(0.0);
    } else if (const auto* h = std::get_if<Histogram>(&art)) {
      if (h->edges.size() >= 2) {
        if (x_axis) {
          e.add(h->edges.front(), log);
          e.add(h->edges.back(), log);
        } else {
          e.add(0.0, log);
          for (double c : h->counts) e.add(c, log);
          e.sticky.push_back(0.0);
        }
      }
    } else if (const auto* c = std::get_if<Circle>(&art)) {
      const double m = x_axis ? c->cx : c->cy;
      e.add(m - c->radius, log);
      e.add(m + c->radius, log);
    }
  }
  return e;
}

// The margin is added in this transformed space and then mapped back, so it looks equal at both
// ends of a log axis.
double fwd(double v, bool log) { return log ? std::log10(v) : v; }
double inv(double v, bool log) { return log ? std::pow(10.0, v) : v; }

}  // namespace

// The bare extent without margin or fixed limits, or nullopt when no value was usable.
std::optional<Interval> data_extent(const Axes& ax, bool x_axis) {
  const Extent e = extent_of(ax, x_axis);
  if (!e.finite()) return std::nullopt;
  return Interval{e.lo, e.hi};
}

Interval view_limits(const Axes& ax, bool x_axis) {
  const Axis& axis = x_axis ? ax.x : ax.y;
  const bool log = axis.scale == Scale::log;
  // With both ends fixed the artists need not be scanned.
  if (axis.lo && axis.hi) return Interval{*axis.lo, *axis.hi};
  const Extent e = extent_of(ax, x_axis);
  double lo, hi;
  if (!e.any_artist) {
    lo = 0.0;
    hi = 1.0;
    if (log) {
      lo = 1.0;
      hi = 10.0;
    }
  } else {
    // Artists without usable values get a small default range, which still receives the margin:
    // -0.05 to 0.05 becomes -0.055 to 0.055.
    if (!e.finite()) {
      lo = log ? 1.0 : -0.05;
      hi = log ? 10.0 : 0.05;
    } else {
      lo = e.lo;
      hi = e.hi;
      if (log) {
        // A single value needs a span: 50 widens to 10 to 100, while an exact power such as 100
        // moves a decade each way, to 10 to 1000.
        if (lo == hi) {
          lo = std::pow(10.0, std::floor(std::log10(lo)));
          hi = std::pow(10.0, std::ceil(std::log10(hi)));
          if (lo == hi) {
            lo /= 10.0;
            hi *= 10.0;
          }
        }
      } else {
        // Magnitudes this close to zero, zero itself included, are treated as zero, since a
        // relative widening would leave almost no span.
        if (std::max(std::abs(lo), std::abs(hi)) < 1e21 * std::numeric_limits<double>::min()) {
          lo = -0.05;
          hi = 0.05;
        } else if (hi - lo <= std::max(std::abs(lo), std::abs(hi)) * 1e-15) {
          if (hi == 0.0 && lo == 0.0) {
            lo = -0.05;
            hi = 0.05;
          } else {
            lo -= 0.05 * std::abs(lo);
            hi += 0.05 * std::abs(hi);
          }
        }
      }
    }
    // The margin, then the sticky bases it may not cross.
    const double tol = 1e-5 * std::max({std::abs(lo), std::abs(hi), std::abs(hi - lo)});
    // Find the nearest sticky value at or outside each end. For bars reaching 20, zero binds the
    // lower end only, so the margin's -1 to 21 becomes 0 to 21.
    std::optional<double> lo_bound, hi_bound;
    for (double s : e.sticky) {
      if (s <= lo + tol && (!lo_bound || s > *lo_bound)) lo_bound = s;
      if (s >= hi - tol && (!hi_bound || s < *hi_bound)) hi_bound = s;
    }
    const double t0 = fwd(lo, log), t1 = fwd(hi, log);
    double delta = (t1 - t0) * kMargin;
    // The difference of two huge finite limits can overflow; the margin is then dropped.
    if (!std::isfinite(delta)) delta = 0.0;
    lo = inv(t0 - delta, log);
    hi = inv(t1 + delta, log);
    if (lo_bound) lo = std::max(lo, *lo_bound);
    if (hi_bound) hi = std::min(hi, *hi_bound);
  }
  // Fixed ends come last so that they hold exactly. One may leave lo above hi, which linear_ticks
  // sorts out for itself.
  if (axis.lo) lo = *axis.lo;
  if (axis.hi) hi = *axis.hi;
  return Interval{lo, hi};
}

// Allows three label heights per bin along x and two along y: 200 pt with 10 pt labels gives 6
// bins on x. The result stays within 1 to 9, even for a very short axis.
int tick_bins(double length_pt, bool x_axis, double label_size_pt) {
  const double size = label_size_pt * (x_axis ? 3.0 : 2.0);
  const int n = static_cast<int>(std::floor(length_pt / size));
  return std::clamp(n, 1, 9);
}

// Takes the first step that keeps within nbins and tries finer ones until two ticks fall in view.
// The view needs a width above zero and nbins must be positive, as both are divisors.
LinearTicks linear_ticks(Interval view, int nbins) {
  double vmin = std::min(view.lo, view.hi), vmax = std::max(view.lo, view.hi);
  const double dv = vmax - vmin;
  const double meanv = (vmax + vmin) / 2;
  // A view far from zero for its width is shifted near zero to preserve digits: 1000 to 1001 has
  // offset 1000 and is worked out as 0 to 1.
  double offset = 0.0;
  if (!(std::abs(meanv) / dv < 100.0))
    offset = std::copysign(std::pow(10.0, std::floor(std::log10(std::abs(meanv)))), meanv);
  const double scale = std::pow(10.0, std::floor(std::log10(dv / nbins)));
  const double v0 = vmin - offset, v1 = vmax - offset;
  const double raw_step = (v1 - v0) / nbins;
  // Multiples of scale. The search normally starts at 1 or above; the smaller entries serve the
  // finer retries.
  static constexpr std::array<double, 10> kSteps = {0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 20};
  std::size_t istep = 0;
  while (istep + 1 < kSteps.size() && kSteps[istep] * scale < raw_step) ++istep;
  LinearTicks out;
  // For 0.75 to 1.75 with one bin, step 1 finds only 1, so step 0.5 follows and gives 1 and 1.5.
  for (std::size_t k = istep + 1; k-- > 0;) {
    const double step = kSteps[k] * scale;
    double tol = 1e-10;
    // Subtracting the offset costs digits, so a positive one loosens the tolerance, counted in
    // steps: offset 1e6 with step 1 gives 1e-6. The cap keeps it under half a step.
    if (offset > 0) tol = std::min(0.4999, std::max(1e-10, std::pow(10.0, std::log10(offset / step) - 12)));
    auto closeto = [&](double ms, double edge) { return std::abs(ms - edge) < tol; };
    const double best = std::floor(v0 / step) * step;
    auto divmod = [&](double x) {
      const double d = std::floor(x / step);
      return std::pair<double, double>(d, x - d * step);
    };
    auto [dl, ml] = divmod(v0 - best);
    // Rounding can leave a remainder just short of a full step; it then counts as the next
    // multiple.
    const double low = closeto(ml / step, 1.0) ? dl + 1 : dl;
    auto [dh, mh] = divmod(v1 - best);
    const double high = closeto(mh / step, 0.0) ? dh : dh + 1;
    std::vector<double> ticks;
    for (double i = low; i <= high; i += 1.0) ticks.push_back(i * step + best);
    // This count has no rounding slack, so an edge tick may be output below without counting
    // towards the two required.
    int n = 0;
    for (double t : ticks) n += (t <= v1 && t >= v0);
    out.step = step;
    out.ticks.clear();
    // The offset is added back, and a value that is zero but for rounding becomes exactly 0.
    for (double t : ticks) {
      const double v = t + offset;
      // Inside the view, with the rounding slack of the tick arithmetic.
      if (v >= vmin - 1e-10 * dv && v <= vmax + 1e-10 * dv) out.ticks.push_back(std::abs(v) < 1e-12 * dv ? 0.0 : v);
    }
    if (n >= 2) break;
  }
  return out;
}

TickLabels format_ticks(const std::vector<double>& ticks) {
  TickLabels out;
  double amax = 0.0;
  for (double t : ticks) amax = std::max(amax, std::abs(t));
  if (amax > 0.0) {
    const int oom = static_cast<int>(std::floor(std::log10(amax)));
    // Largest magnitudes from 1e-4 to just under 1e6 are written plainly; 2000000 becomes 2 with
    // exponent 6.
    if (oom >= 6 || oom <= -5) out.exponent = oom;
  }
  const double scale = std::pow(10.0, -out.exponent);
  int decimals = 0;
  // Use the fewest decimals that show every tick, so all labels share one precision: 0.25 and 0.5
  // become 0.25 and 0.50.
  for (; decimals < 12; ++decimals) {
    const double m = std::pow(10.0, decimals);
    bool ok = true;
    for (double t : ticks) {
      const double v = t * scale * m;
      if (std::abs(v - std::round(v)) > 1e-6 * std::max(1.0, std::abs(v))) ok = false;
    }
    if (ok) break;
  }
  for (double t : ticks) {
    char buf[64];
    double v = t * scale;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // A value that prints as zero loses its sign; other negatives get the true minus sign instead
    // of a hyphen.
    bool zero = s.find_first_not_of("-0.") == std::string::npos;
    if (s[0] == '-') s = zero ? s.substr(1) : "\u2212" + s.substr(1);
    out.labels.push_back(s);
  }
  return out;
}

// Returns the parts inside the box as separate pieces of at least two points. The bounds must be
// ascending, as the comparisons and clamps rely on it.
std::vector<Polyline> clip_polyline(const std::vector<double>& x, const std::vector<double>& y,
                                    double x0, double x1, double y0, double y1) {
  std::vector<Polyline> out;
  Polyline cur;
  auto flush = [&] {
    if (cur.size() >= 2) out.push_back(std::move(cur));
    cur.clear();
  };
  const std::size_t n = std::min(x.size(), y.size());
  auto inside = [&](double px, double py) { return px >= x0 && px <= x1 && py >= y0 && py <= y1; };
  if (n == 1 && std::isfinite(x[0]) && std::isfinite(y[0]) && inside(x[0], y[0])) return out;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double ax = x[i], ay = y[i], bx = x[i + 1], by = y[i + 1];
    if (!std::isfinite(ax) || !std::isfinite(ay)) {
      flush();
      continue;
    }
    if (!std::isfinite(bx) || !std::isfinite(by)) {
      flush();
      continue;
    }
    // Liang-Barsky on the segment a -> b; a point cut at a box edge takes
    // the edge's coordinate exactly (no cancellation for far-out points).
    double t0 = 0.0, t1 = 1.0;
    // An edge of -1 means that end is uncut; 0 to 3 index bounds in the order x0, x1, y0, y1.
    int edge0 = -1, edge1 = -1;
    const double dx = bx - ax, dy = by - ay;
    // Finite ends can still be too far apart for a double, and such a segment breaks the line.
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
      flush();
      continue;
    }
    bool keep = true;
    // Negative p means the segment enters across this edge and raises t0; positive p means it
    // leaves and lowers t1. From x -1 to 3 in a box from 0 to 2, t0 becomes 0.25 and t1 0.75. With
    // p zero the segment runs parallel and survives only on the inner side.
    auto clipt = [&](double p, double q, int edge) {
      if (p == 0.0) {
        if (q < 0.0) keep = false;
        return;
      }
      const double r = q / p;
      if (p < 0.0) {
        if (r > t1) keep = false;
        else if (r > t0) { t0 = r; edge0 = edge; }
      } else {
        if (r < t0) keep = false;
        else if (r < t1) { t1 = r; edge1 = edge; }
      }
    };
    clipt(-dx, ax - x0, 0);
    if (keep) clipt(dx, x1 - ax, 1);
    if (keep) clipt(-dy, ay - y0, 2);
    if (keep) clipt(dy, y1 - ay, 3);
    if (!keep) {
      flush();
      continue;
    }
    const double bounds[4] = {x0, x1, y0, y1};
    auto point = [&](double t, int edge) -> std::pair<double, double> {
      // Uncut ends return the input point itself, free of rounding.
      if (edge < 0) return t == 0.0 ? std::pair<double, double>{ax, ay} : std::pair<double, double>{bx, by};
      if (edge < 2) {
        const double ex = bounds[edge];
        return {ex, std::clamp(ay + (ex - ax) * (dy / dx), y0, y1)};
      }
      const double ey = bounds[edge];
      return {std::clamp(ax + (ey - ay) * (dx / dy), x0, x1), ey};
    };
    const std::pair<double, double> p0 = point(t0, edge0), p1 = point(t1, edge1);
    // An entry from outside starts a new piece; otherwise the start point is already the last one
    // in cur.
    if (t0 > 0.0 || cur.empty()) {
      flush();
      cur.push_back(p0);
    }
    cur.push_back(p1);
    // The line left the box, so the piece ends here.
    if (t1 < 1.0) flush();
  }
  flush();
  return out;
}

}  // namespace tonewell::plot
