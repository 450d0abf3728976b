/*
 * Draws a Figure onto a cairo recording surface, copies that onto a white image and writes the
 * image as a PNG. save_png calls compose, compose calls record, and record runs one Painter over
 * the axes in order. Two cairo contexts share the surface: PLplot draws lines, grid, ticks and
 * most labels through one, the Painter draws the other artists, texts and legends through the
 * other. PLplot's state is global, so record holds a mutex from setup to the end, and a long jump
 * stands in for PLplot's process exit.
 */
#include "tonewell/plot/render.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/plot/autoscale.h"
#include "tonewell/plot/png_writer.h"

namespace tonewell::plot {

namespace {

// ---------------------------------------------------------------- PLplot --

std::mutex& figure_mutex() {
  static std::mutex m;
  return m;
}

// Set while a figure is being drawn (under the figure lock).
std::jmp_buf* g_exit_jump = nullptr;
// Filled by the two handlers below. record empties it before drawing and treats text found in it
// afterwards as a failure, even when the drawing ran to its end.
std::string g_plplot_messages;

extern "C" int on_plplot_exit(const char* message) {
  g_plplot_messages += message ? message : "";
  // PLplot ends the process once its exit handler returns, so while a figure is drawn control
  // jumps to the else branch of the setjmp in record instead.
  if (g_exit_jump) std::longjmp(*g_exit_jump, 1);
  return 1;
}

// After an abort PLplot returns from the failing call and drawing goes on, so several messages can
// pile up here, joined by "; ".
extern "C" void on_plplot_abort(const char* message) {
  if (!g_plplot_messages.empty()) g_plplot_messages += "; ";
  g_plplot_messages += message ? message : "";
}

// Once per process, under the figure lock: the device check, the fonts and
// the handlers that keep PLplot from exiting the process or writing to the
// standard streams.
void prepare_plplot() {
  // Set as the last step, so a call that throws for the missing device leaves it false and the
  // next figure repeats the check.
  static bool ready = false;
  if (ready) return;
  const char* menus[256];
  const char* names[256];
  const char** pm = menus;
  const char** pn = names;
  // Goes in as the capacity of both arrays and comes back as the number of devices found.
  int n = 256;
  plgDevs(&pm, &pn, &n);
  bool found = false;
  for (int i = 0; i < n; ++i)
    if (names[i] && std::string_view(names[i]) == "extcairo") found = true;
  if (!found)
    throw RuntimeError("PLplot has no extcairo device (the cairo driver plplot-driver-cairo is missing)");
  ::setenv("PLPLOT_FREETYPE_SANS_FAMILY", "DejaVu Sans", 1);
  ::setenv("PLPLOT_FREETYPE_MONO_FAMILY", "DejaVu Sans Mono", 1);
  plsexit(on_plplot_exit);
  plsabort(on_plplot_abort);
  ready = true;
}

// ------------------------------------------------------------ geometry --

constexpr double kMmPerPx = 25.4 / 72.0;  // the cairo devices' 72 units per inch

// On a log axis a value that is not positive becomes minus infinity, which the isfinite tests of
// the callers then catch; 100 becomes 2. Lines use the vector overload below instead, where such a
// value stays finite.
double tf(double v, Scale s) { return s == Scale::log ? (v > 0.0 ? std::log10(v) : -HUGE_VAL) : v; }

// Lines on a log axis: a non-positive value stands 1000 decades below 1, as
// Matplotlib clips it, so a curve starting at 0 Hz enters from the left edge.
std::vector<double> tf(const std::vector<double>& v, Scale s) {
  if (s == Scale::linear) return v;
  std::vector<double> out(v.size());
  // NaN is passed through because clip_polyline splits the curve there, whereas -1000 keeps the
  // segment to the next point alive.
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = v[i] > 0.0 ? std::log10(v[i]) : (std::isnan(v[i]) ? v[i] : -1000.0);
  return out;
}

// One axes' mapping from (transformed) data to pixels, y downwards.
struct Frame {
  double k = 1.0;        // pixels per point
  double px0, px1, py0, py1;  // axes box in pixels (py0 bottom, py1 top: py0 > py1)
  // lo may be greater than hi for a reversed axis; frame_of guarantees that both are finite and
  // that they differ, so the divisions below hold.
  Interval xv, yv;       // view in transformed coordinates
  Scale xs, ys;
  // Takes a value already transformed. With a box from 80 to 576 px and a view of 0 .. 10, 2.5
  // lands at 80 + 0.25 * 496 = 204.
  double X(double tx) const { return px0 + (tx - xv.lo) / (xv.hi - xv.lo) * (px1 - px0); }
  // py1 - py0 is negative, so larger values move up the image. With py0 = 427.2 and py1 = 57.6,
  // the middle of the view lands at 242.4.
  double Y(double ty) const { return py0 + (ty - yv.lo) / (yv.hi - yv.lo) * (py1 - py0); }
  // dx and dy take raw data values and apply the scale first. Passing them a transformed value
  // would take the logarithm twice.
  double dx(double x) const { return X(tf(x, xs)); }
  double dy(double y) const { return Y(tf(y, ys)); }
};

// --------------------------------------------------------------- cairo --

void set_source(cairo_t* cr, const Color& c, double alpha = 1.0) {
  // The artist's alpha multiplies the colour's own, so 0.5 on a colour with a = 0.5 paints at
  // 0.25.
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
}

void set_dash(cairo_t* cr, Dash d, double width_px) {
  if (d == Dash::dashed) {
    // Dashes grow with the line width: a 1.5 pt line at 100 dpi is 2.08 px wide and gets about 7.7
    // px on and 3.3 px off.
    const double pattern[2] = {3.7 * width_px, 1.6 * width_px};
    cairo_set_dash(cr, pattern, 2, 0.0);
  } else {
    // The dash pattern is part of the context's state and lasts until replaced, so solid has to
    // clear it explicitly.
    cairo_set_dash(cr, nullptr, 0, 0.0);
  }
}

struct TextMetrics {
  double width = 0, height = 0, baseline = 0;  // pixels: logical box, first baseline from the top
};

// The caller owns the returned layout and releases it with g_object_unref.
PangoLayout* make_layout(cairo_t* cr, const std::string& text, double size_px, Family family) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(family == Family::mono ? "DejaVu Sans Mono" : "DejaVu Sans");
  // An absolute size is in device units, so the text is size_px pixels whatever resolution the
  // font map assumes.
  pango_font_description_set_absolute_size(fd, size_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

TextMetrics measure(PangoLayout* layout) {
  PangoRectangle logical;
  // The logical box, not the ink box, is used: it includes spaces and the full line height, so "a"
  // and "g" measure equally tall and rows stay evenly spaced.
  pango_layout_get_extents(layout, nullptr, &logical);
  TextMetrics m;
  m.width = logical.width / double(PANGO_SCALE);
  m.height = logical.height / double(PANGO_SCALE);
  m.baseline = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
  return m;
}

TextMetrics measure_text(cairo_t* cr, const std::string& text, double size_px, Family family) {
  PangoLayout* layout = make_layout(cr, text, size_px, family);
  TextMetrics m = measure(layout);
  g_object_unref(layout);
  return m;
}

// Draws `text` anchored at (x, y) pixels.
void draw_text(cairo_t* cr, const std::string& text, double size_px, Family family, double x, double y,
               HAlign ha, VAlign va, const Color& color) {
  PangoLayout* layout = make_layout(cr, text, size_px, family);
  // Alignment affects how the lines of a multi-line text sit relative to one another; the position
  // of the whole block comes from left and top below.
  if (ha == HAlign::center) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  if (ha == HAlign::right) pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
  const TextMetrics m = measure(layout);
  // For a text 40 px wide anchored at x = 100, left is 100, 80 or 60 for left, center and right.
  double left = x - (ha == HAlign::center ? m.width / 2 : ha == HAlign::right ? m.width : 0.0);
  double top = y;
  // With several lines the anchor is the baseline of the first one. VAlign::top needs no case, as
  // top already equals y.
  if (va == VAlign::baseline) top = y - m.baseline;
  if (va == VAlign::center) top = y - m.height / 2;
  if (va == VAlign::bottom) top = y - m.height;
  cairo_save(cr);
  set_source(cr, color);
  cairo_move_to(cr, left, top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void draw_marker(cairo_t* cr, Marker m, double x, double y, double size_pt2, const Color& face,
                 const Color& edge, double lw_px, double k) {
  // The size is an area, so its root is the diameter: 36 gives 6 pt, a radius of 3 pt, or 4.17 px
  // at 100 dpi.
  const double r = std::sqrt(size_pt2) / 2 * k;
  cairo_new_path(cr);
  if (m == Marker::circle) {
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    if (!face.none) {
      set_source(cr, face);
      // The arc is kept for the edge stroke that may follow; the cairo_new_path at the end of this
      // branch drops it when there is no edge.
      cairo_fill_preserve(cr);
    }
    if (!edge.none) {
      set_source(cr, edge);
      cairo_set_line_width(cr, lw_px);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
  } else {
    // An x has no interior, so its strokes take the edge colour and fall back to the face colour
    // when the edge is "none".
    const Color& c = edge.none ? face : edge;
    cairo_move_to(cr, x - r, y - r);
    cairo_line_to(cr, x + r, y + r);
    cairo_move_to(cr, x - r, y + r);
    cairo_line_to(cr, x + r, y - r);
    set_source(cr, c);
    cairo_set_line_width(cr, lw_px);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
  }
}

void fill_rect(cairo_t* cr, double x0, double y0, double x1, double y1, const Color& c, double alpha) {
  // The corners may come in any order: a negative bar or a reversed axis swaps them, and min and
  // abs restore a positive width and height.
  cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
  set_source(cr, c, alpha);
  cairo_fill(cr);
}

// ------------------------------------------------------------- drawing --

struct Painter {
  const Figure& fig;
  cairo_t* cr;  // our own context (the PLplot context is separate)
  // Pixels per point, dpi / 72. Sizes of the model in points are multiplied by it wherever they
  // are used.
  double k;
  int W, H;
  std::vector<LegendLoc>* placed = nullptr;  // where each drawn legend went

  void pl_color(const Color& c, double alpha = 1.0) {
    // PLplot takes colour channels as 0 .. 255 but alpha as a fraction. 0.5 rounds to 128, and
    // values outside 0 .. 1 are clamped first.
    auto to8 = [](double v) { return static_cast<PLINT>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    // Slot 15 of colour map 0 is redefined for each colour and then selected. Slot 0 holds the
    // background and must keep it.
    plscol0a(15, to8(c.r), to8(c.g), to8(c.b), std::clamp(c.a * alpha, 0.0, 1.0));
    plcol0(15);
  }
  void pl_dash(Dash d, double width_px) {
    if (d == Dash::dashed) {
      // plstyl measures in micrometres, hence millimetres times 1000. A 1.5 pt line at 72 dpi gets
      // marks of 5.55 px, or 1958, and spaces of 2.4 px, or 847.
      PLINT mark = static_cast<PLINT>(std::lround(3.7 * width_px * kMmPerPx * 1000));
      PLINT space = static_cast<PLINT>(std::lround(1.6 * width_px * kMmPerPx * 1000));
      plstyl(1, &mark, &space);
    } else {
      pllsty(1);
    }
  }
  // PLplot's character height for a font of `pt` points.
  double chr_mm(double pt) const { return 0.75 * pt * k * kMmPerPx; }

  Frame frame_of(const Axes& ax) const {
    Frame f;
    f.k = k;
    f.px0 = ax.rect.left * W;
    f.px1 = (ax.rect.left + ax.rect.width) * W;
    // Rect counts from the bottom of the figure and pixels count from the top, so the vertical
    // fractions are subtracted from 1.
    f.py0 = (1.0 - ax.rect.bottom) * H;
    f.py1 = (1.0 - ax.rect.bottom - ax.rect.height) * H;
    f.xs = ax.x.scale;
    f.ys = ax.y.scale;
    const Interval xv = view_limits(ax, true), yv = view_limits(ax, false);
    f.xv = {tf(xv.lo, f.xs), tf(xv.hi, f.xs)};
    f.yv = {tf(yv.lo, f.ys), tf(yv.hi, f.ys)};
    // A log limit of 0 or less has become minus infinity by now and is caught here too. Equal
    // limits would make X and Y divide by zero; reversed ones pass.
    if (!(std::isfinite(f.xv.lo) && std::isfinite(f.xv.hi) && f.xv.lo != f.xv.hi) ||
        !(std::isfinite(f.yv.lo) && std::isfinite(f.yv.hi) && f.yv.lo != f.yv.hi))
      throw ValueError("axis limits must be finite and distinct (positive on a log axis)");
    return f;
  }

  void draw_line(const Frame& f, const Line& l) {
    if (l.x.size() != l.y.size()) throw ValueError("x and y must have the same length");
    // The clip box needs its lower bound first, which min and max provide for reversed axes.
    // Clipping happens in transformed coordinates, the same ones plwind gets in draw_axes.
    const auto pieces = clip_polyline(tf(l.x, f.xs), tf(l.y, f.ys), std::min(f.xv.lo, f.xv.hi),
                                      std::max(f.xv.lo, f.xv.hi), std::min(f.yv.lo, f.yv.hi),
                                      std::max(f.yv.lo, f.yv.hi));
    pl_color(l.color, l.alpha);
    plwidth(l.width * k);
    pl_dash(l.dash, l.width * k);
    std::vector<PLFLT> xs, ys;
    for (const Polyline& p : pieces) {
      xs.resize(p.size());
      ys.resize(p.size());
      for (std::size_t i = 0; i < p.size(); ++i) {
        xs[i] = p[i].first;
        ys[i] = p[i].second;
      }
      plline(static_cast<PLINT>(p.size()), xs.data(), ys.data());
    }
    // The line style outlives this call in PLplot's state, so it goes back to solid before the
    // next axis or frame is drawn.
    pllsty(1);
  }

  // cairo_clip can only narrow the current clip region, so callers put a cairo_save before this
  // and a cairo_restore after their drawing. py1 is the top edge, which makes the height positive.
  void clip_to(const Frame& f) {
    cairo_rectangle(cr, f.px0, f.py1, f.px1 - f.px0, f.py0 - f.py1);
    cairo_clip(cr);
  }

  void draw_artist(const Frame& f, const Artist& a) {
    // Lines go to PLplot and return before the cairo_save, so the restore at the end of this
    // method pairs with the other artists alone.
    if (const auto* l = std::get_if<Line>(&a)) return draw_line(f, *l);
    cairo_save(cr);
    if (const auto* s = std::get_if<Scatter>(&a)) {
      if (s->x.size() != s->y.size()) throw ValueError("x and y must have the same length");
      for (std::size_t i = 0; i < s->x.size(); ++i) {
        const double x = f.dx(s->x[i]), y = f.dy(s->y[i]);
        // A point at 0 or below on a log axis has no pixel position and is left out, while its
        // neighbours are still drawn.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        // Markers are clipped by the axes box, as Matplotlib clips them.
        cairo_save(cr);
        clip_to(f);
        draw_marker(cr, s->marker, x, y, s->size, s->face, s->edge, s->linewidth * k, k);
        cairo_restore(cr);
      }
    } else if (const auto* st = std::get_if<Stem>(&a)) {
      if (st->x.size() != st->y.size()) throw ValueError("x and y must have the same length");
      clip_to(f);
      cairo_set_line_width(cr, 1.5 * k);
      set_source(cr, st->line_color);
      // All stems go into one path that is stroked once; the heads wait for a second loop so that
      // no stem is painted over a head.
      for (std::size_t i = 0; i < st->x.size(); ++i) {
        const double x = f.dx(st->x[i]), y = f.dy(st->y[i]), b = f.dy(st->bottom);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(b)) continue;
        cairo_move_to(cr, x, b);
        cairo_line_to(cr, x, y);
      }
      cairo_stroke(cr);
      for (std::size_t i = 0; i < st->x.size(); ++i) {
        const double x = f.dx(st->x[i]), y = f.dy(st->y[i]);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        draw_marker(cr, Marker::circle, x, y, 36.0, st->marker_color, st->marker_color, 1.0 * k, k);
      }
      // minmax_element returns end iterators for an empty range, and these must not be
      // dereferenced.
      if (!st->x.empty()) {
        // The positions need not be sorted, so the ends of the base line are searched for rather
        // than read from the first and last element.
        const auto [mn, mx] = std::minmax_element(st->x.begin(), st->x.end());
        const double y = f.dy(st->bottom);
        cairo_move_to(cr, f.dx(*mn), y);
        cairo_line_to(cr, f.dx(*mx), y);
        set_source(cr, st->base_color);
        cairo_set_line_width(cr, 1.5 * k);
        // Square caps lengthen the line by half its width, 0.75 pt, at either end.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
        cairo_stroke(cr);
      }
    } else if (const auto* b = std::get_if<Bars>(&a)) {
      if (b->x.size() != b->heights.size()) throw ValueError("bar positions and heights must have the same length");
      clip_to(f);
      // The width is split in data units before the mapping: a bar at x = 2 with width 0.8 runs
      // from 1.6 to 2.4. The base is always the value 0.
      for (std::size_t i = 0; i < b->x.size(); ++i)
        fill_rect(cr, f.dx(b->x[i] - b->width / 2), f.dy(0.0), f.dx(b->x[i] + b->width / 2), f.dy(b->heights[i]),
                  b->color, b->alpha);
    } else if (const auto* h = std::get_if<Histogram>(&a)) {
      // Ten counts need eleven edges, as bin i reads edges[i + 1]. Both vectors empty is accepted
      // and draws nothing.
      if (h->edges.size() != h->counts.size() + 1 && !(h->edges.empty() && h->counts.empty()))
        throw ValueError("a histogram needs one more edge than counts");
      clip_to(f);
      // All bins as one path, filled once: no seams between neighbours.
      for (std::size_t i = 0; i < h->counts.size(); ++i) {
        const double x0 = f.dx(h->edges[i]), x1 = f.dx(h->edges[i + 1]);
        const double y0 = f.dy(0.0), y1 = f.dy(h->counts[i]);
        cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
      }
      set_source(cr, h->color, h->alpha);
      cairo_fill(cr);
    } else if (const auto* c = std::get_if<Circle>(&a)) {
      clip_to(f);
      const double x = f.dx(c->cx), y = f.dy(c->cy);
      // The radius is measured along each axis separately, so the circle becomes an ellipse on
      // screen when a data unit has different lengths in x and y.
      const double rx = std::abs(f.dx(c->cx + c->radius) - x), ry = std::abs(f.dy(c->cy + c->radius) - y);
      // The scaling applies just while the unit circle is added to the path. It is undone before
      // the stroke; otherwise the pen would be stretched as well and the outline would vary in
      // width.
      cairo_save(cr);
      cairo_translate(cr, x, y);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      cairo_restore(cr);
      if (!c->face.none) {
        set_source(cr, c->face);
        cairo_fill_preserve(cr);
      }
      set_source(cr, c->edge);
      cairo_set_line_width(cr, c->width * k);
      set_dash(cr, c->dash, c->width * k);
      cairo_stroke(cr);
    }
    cairo_restore(cr);
  }

  // Tick labels of a linear axis, looked up by PLplot's label callback.
  struct LabelTable {
    // ticks and labels run in parallel: labels[i] belongs to ticks[i], and the callback relies on
    // there being a label for each tick.
    std::vector<double> ticks;
    std::vector<std::string> labels;
    double step = 1.0;
  };
  static void label_callback(PLINT, PLFLT value, char* out, PLINT length, PLPointer data) {
    const auto* t = static_cast<const LabelTable*>(data);
    // A value without a match keeps this empty text, so PLplot prints nothing there instead of a
    // number of its own.
    out[0] = '\0';
    for (std::size_t i = 0; i < t->ticks.size(); ++i) {
      // PLplot computes its tick positions itself, so they can differ from the table by rounding.
      // The tolerance scales with the step: at a step of 0.2, 0.6000000000000001 still finds the
      // label of 0.6.
      if (std::abs(t->ticks[i] - value) <= 1e-6 * t->step) {
        std::snprintf(out, static_cast<std::size_t>(length), "%s", t->labels[i].c_str());
        return;
      }
    }
  }

  struct AxisTicks {
    bool log = false;
    LabelTable table;
    bool rotated = false;
    int exponent = 0;
  };

  // Decides between three sources of ticks. A log axis leaves the table empty and PLplot chooses;
  // given ticks are copied as they are; otherwise positions and labels are computed from the view.
  AxisTicks ticks_of(const Axes& ax, const Frame& f, bool x_axis) {
    const Axis& axis = x_axis ? ax.x : ax.y;
    AxisTicks t;
    if (axis.scale == Scale::log) {
      t.log = true;
      return t;
    }
    if (!axis.ticks.empty()) {
      t.table.ticks = axis.ticks;
      t.table.labels = axis.tick_labels;
      // Ticks without a label get an empty one and surplus labels are dropped, which keeps the two
      // vectors equally long.
      t.table.labels.resize(axis.ticks.size());
      // The spacing comes from the first two ticks, which is enough because given ticks are evenly
      // spaced; a single tick uses 1.
      t.table.step = axis.ticks.size() > 1 ? axis.ticks[1] - axis.ticks[0] : 1.0;
      t.rotated = axis.tick_label_rotation != 0.0;
      return t;
    }
    // The tick count depends on the printed length, not on pixels: 496 px at 100 dpi are 357 pt,
    // so the same figure keeps its ticks at another resolution.
    const double length_pt = (x_axis ? std::abs(f.px1 - f.px0) : std::abs(f.py0 - f.py1)) / k;
    const Interval v = x_axis ? f.xv : f.yv;
    LinearTicks lt = linear_ticks(v, tick_bins(length_pt, x_axis, axis.tick_label_size));
    TickLabels labels = format_ticks(lt.ticks);
    t.table.ticks = lt.ticks;
    t.table.labels = labels.labels;
    t.table.step = lt.step;
    t.exponent = labels.exponent;
    return t;
  }

  // The widest tick label of an axis, in pixels.
  double widest_label(const AxisTicks& t, const Axis& axis) {
    double w = 0;
    const double size = axis.tick_label_size * k;
    // Exponent labels are written by PLplot and are not in the table, so their width is estimated
    // from a sample with the exponent at 0.7 of the size.
    if (t.log) {
      // "10" and a superscript exponent (signed, one digit).
      w = measure_text(cr, "10", size, Family::sans).width + measure_text(cr, "\u22120", size * 0.7, Family::sans).width;
      return w;
    }
    for (const auto& l : t.table.labels) w = std::max(w, measure_text(cr, l, size, Family::sans).width);
    return w;
  }

  // Major tick marks at the given positions of a linear axis, as PLplot
  // draws its own: 3.5 pt outwards, 0.8 pt wide, black.
  void draw_given_ticks(const Frame& f, const std::vector<double>& ticks, bool x_axis) {
    cairo_save(cr);
    cairo_new_path(cr);
    set_source(cr, color("black"));
    cairo_set_line_width(cr, 0.8 * k);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    const Interval v = x_axis ? f.xv : f.yv;
    // A slack of a billionth of the view keeps a tick that lies on a limit but misses it by
    // rounding.
    const double tol = 1e-9 * (v.hi - v.lo);
    for (const double t : ticks) {
      if (!std::isfinite(t) || t < v.lo - tol || t > v.hi + tol) continue;
      if (x_axis) {
        cairo_move_to(cr, f.X(t), f.py0);
        // Outwards means down for the x axis, which is plus in pixels, and left for the y axis,
        // which is minus.
        cairo_line_to(cr, f.X(t), f.py0 + 3.5 * k);
      } else {
        cairo_move_to(cr, f.px0, f.Y(t));
        cairo_line_to(cr, f.px0 - 3.5 * k, f.Y(t));
      }
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  // The tables are written to the caller's variables because PLplot is given pointers to them;
  // they must outlive the plbox calls that look labels up.
  void draw_axes_furniture(const Axes& ax, const Frame& f, LabelTable& xtab, LabelTable& ytab) {
    const AxisTicks xt = ticks_of(ax, f, true), yt = ticks_of(ax, f, false);
    xtab = xt.table;
    ytab = yt.table;
    const double tick_w = 0.8 * k;
    const double x_label_px = ax.x.tick_label_size * k, y_label_px = ax.y.tick_label_size * k;

    // Grid below the lines.
    if (ax.grid.major || ax.grid.minor) {
      pl_color(ax.grid.color, ax.grid.alpha);
      plwidth(ax.grid.width * k);
      pl_dash(ax.grid.dash, ax.grid.width * k);
      // PLplot's box options: l marks a log axis, g asks for grid lines at major ticks and h at
      // minor ones. Without b or t here, no edge or tick is drawn yet.
      std::string xo = xt.log ? "l" : "", yo = yt.log ? "l" : "";
      if (ax.grid.major) {
        xo += "g";
        yo += "g";
      }
      if (ax.grid.minor) {
        if (xt.log) xo += "h";
        if (yt.log) yo += "h";
      }
      // A spacing of 0 lets PLplot choose, which is used for log axes; linear axes pass the
      // computed step so that the grid meets the ticks.
      plbox(xo.c_str(), xt.log ? 0.0 : xt.table.step, 0, yo.c_str(), yt.log ? 0.0 : yt.table.step, 0);
      pllsty(1);
    }

    // Ticks and tick labels: outwards, on the bottom and left edges.
    pl_color(color("black"));
    plwidth(tick_w);
    // Tick lengths are passed in millimetres: 3.5 pt at 72 dpi are 1.23 mm. They stay set for the
    // y axis too.
    plsmaj(3.5 * k * kMmPerPx, 1.0);
    plsmin(2.0 * k * kMmPerPx, 1.0);
    plslabelfunc(&Painter::label_callback, &xtab);
    plschr(chr_mm(ax.x.tick_label_size), 1.0);
    // Given ticks (bars) are drawn by hand: PLplot puts a tick at every
    // multiple of the spacing across the view, past the first and last bar.
    const bool x_given = !xt.log && !ax.x.ticks.empty(), y_given = !yt.log && !ax.y.ticks.empty();
    {
      // b draws the bottom edge, t the major ticks and i turns them outwards. A linear axis has no
      // n, because its labels are placed by the loops below; on a log axis n writes them and s
      // adds minor ticks.
      std::string o = x_given ? "b" : "bit";
      if (xt.log) o += "lsn";
      plbox(o.c_str(), xt.log ? 0.0 : xt.table.step, 0, "", 0.0, 0);
    }
    if (x_given) draw_given_ticks(f, ax.x.ticks, true);
    if (!xt.log && !xt.rotated) {
      // Linear tick labels with their tops 7 pt below the axis (tick and pad).
      const double size = ax.x.tick_label_size * k;
      // plmtex positions text by its vertical middle, so the distance to the tops of the labels is
      // converted into a distance to their middle, using the measured baseline of a digit.
      const double centre = 7.0 * k + measure_text(cr, "0", size, Family::sans).baseline - 0.55 * size;
      for (std::size_t i = 0; i < xt.table.ticks.size(); ++i) {
        // plmtex wants a fraction of the axes side, not a data value. The same formula works for a
        // reversed axis, where both differences change sign.
        const double pos = (xt.table.ticks[i] - f.xv.lo) / (f.xv.hi - f.xv.lo);
        if (pos < -1e-9 || pos > 1 + 1e-9) continue;
        // The distance is passed in character heights. One height is 0.75 of the font size, so at
        // 72 dpi and 10 pt a distance of 15 px becomes 2. The 0.5 centres the label on its tick.
        plmtex("b", centre / (chr_mm(ax.x.tick_label_size) / kMmPerPx), pos, 0.5, xt.table.labels[i].c_str());
      }
    }
    if (xt.rotated) {
      for (std::size_t i = 0; i < xt.table.ticks.size(); ++i) {
        const double pos = (xt.table.ticks[i] - f.xv.lo) / (f.xv.hi - f.xv.lo);
        if (pos < -1e-9 || pos > 1 + 1e-9) continue;
        // bv writes the text at right angles to the bottom edge, and the justification of 1.0 puts
        // the end of each string next to the axis, so long labels grow away from it.
        plmtex("bv", 7.0 * k * kMmPerPx / chr_mm(ax.x.tick_label_size) / 1.0, pos, 1.0, xt.table.labels[i].c_str());
      }
    }
    // PLplot holds one label function at a time, so the y table has to replace the x table before
    // the y box is drawn.
    plslabelfunc(&Painter::label_callback, &ytab);
    plschr(chr_mm(ax.y.tick_label_size), 1.0);
    {
      // v keeps the y labels horizontal. On a linear axis n writes labels and o fetches their text
      // through the callback; a log axis leaves o out and gets PLplot's own powers of ten.
      std::string o = y_given ? "bv" : "bitv";
      if (yt.log) o += "lsn";
      else o += "no";
      plbox("", 0.0, 0, o.c_str(), yt.log ? 0.0 : yt.table.step, 0);
    }
    if (y_given) draw_given_ticks(f, ax.y.ticks, false);
    // Removes the pointer to ytab, which is a local variable of draw_axes and is gone once that
    // returns.
    plslabelfunc(nullptr, nullptr);

    // Offset texts of scaled ticks ("1e6").
    if (xt.exponent != 0)
      draw_text(cr, "1e" + std::to_string(xt.exponent), x_label_px, Family::sans, f.px1,
                f.py0 + (3.5 + 3.5) * k + 1.2 * x_label_px, HAlign::right, VAlign::top, color("black"));
    // The y offset text sits 3 pt above the top left corner of the box; the x one goes below the
    // tick labels at the right end.
    if (yt.exponent != 0)
      draw_text(cr, "1e" + std::to_string(yt.exponent), y_label_px, Family::sans, f.px0, f.py1 - 3 * k,
                HAlign::left, VAlign::bottom, color("black"));

    // Axis labels and title.
    double x_label_depth = 7.0 * k;  // pixels below the axes taken by ticks and tick labels
    // Rotated labels extend downwards by their length, so the longest one decides how far the axis
    // label moves down. For upright labels the height of one line is enough, with 1.2 times that
    // on log axes for the raised exponents.
    if (xt.rotated) {
      double w = 0;
      for (const auto& l : xt.table.labels) w = std::max(w, measure_text(cr, l, x_label_px, Family::sans).width);
      x_label_depth += w;
    } else {
      x_label_depth += measure_text(cr, "0", x_label_px, Family::sans).height * (xt.log ? 1.2 : 1.0);
    }
    if (!ax.x.label.empty()) {
      const double size = 10.0 * k;
      const TextMetrics m = measure_text(cr, ax.x.label, size, Family::sans);
      // Leaves 4 pt between tick labels and axis label, then shifts from the top of the text to
      // the middle that plmtex positions.
      const double centre = x_label_depth + 4.0 * k + m.baseline - 0.9 * size;
      plschr(chr_mm(10.0), 1.0);
      plmtex("b", centre / (chr_mm(10.0) / kMmPerPx), 0.5, 0.5, ax.x.label.c_str());
    }
    if (!ax.y.label.empty()) {
      const double size = 10.0 * k;
      const TextMetrics m = measure_text(cr, ax.y.label, size, Family::sans);
      // The y label moves out by the widest tick label, so long numbers push it away instead of
      // running into it.
      const double depth = 7.0 * k + widest_label(yt, ax.y);
      const double centre = depth + 4.0 * k + (m.height - m.baseline) + 0.365 * size;
      plschr(chr_mm(10.0), 1.0);
      plmtex("l", centre / (chr_mm(10.0) / kMmPerPx), 0.5, 0.5, ax.y.label.c_str());
    }
    if (!ax.title.empty()) {
      const double size = 12.0 * k;
      // At 72 dpi this is 6 + 0.365 * 12 = 10.38 px; divided by a character height of 9 px, the
      // title stands 1.15 heights above the box.
      const double centre = 6.0 * k + 0.365 * size;
      plschr(chr_mm(12.0), 1.0);
      plmtex("t", centre / (chr_mm(12.0) / kMmPerPx), 0.5, 0.5, ax.title.c_str());
    }
  }

  // The top and right spines (the bottom and left ones come with the ticks).
  void draw_frame() {
    pl_color(color("black"));
    plwidth(0.8 * k);
    // c draws the top or right edge alone, without ticks or labels.
    plbox("c", 0.0, 0, "c", 0.0, 0);
  }

  // ------------------------------------------------------------ legend --

  void draw_legend(const Axes& ax, const Frame& f) {
    const auto entries = legend_entries(ax);
    if (!ax.legend.shown || entries.empty()) return;
    const double fs = ax.legend.fontsize * k;
    // These lengths are multiples of the font size in pixels, so the legend scales as a whole with
    // fontsize and dpi.
    const double pad = 0.4 * fs, handle_len = 2.0 * fs, handle_h = 0.7 * fs, text_pad = 0.8 * fs,
                 spacing = 0.5 * fs, axes_pad = 0.5 * fs;
    std::vector<TextMetrics> rows;
    double text_w = 0, total_h = 0;
    for (const auto& e : entries) {
      rows.push_back(measure_text(cr, e.label, fs, Family::sans));
      text_w = std::max(text_w, rows.back().width);
      // A row is at least as tall as its handle, even when the text is lower. The same rule is
      // applied again when the rows are drawn, and the two must agree or the entries would drift
      // out of the box.
      total_h += std::max(rows.back().height, handle_h);
    }
    // The early return above ensures at least one row; with none, the unsigned size() - 1 would
    // wrap around to a huge number.
    total_h += spacing * (rows.size() - 1);
    const double w = 2 * pad + handle_len + text_pad + text_w, h = 2 * pad + total_h;

    // Candidate boxes, Matplotlib's order of location codes 1 .. 10.
    const double L = f.px0 + axes_pad, R = f.px1 - axes_pad, T = f.py1 + axes_pad, B = f.py0 - axes_pad;
    const double cx = (f.px0 + f.px1) / 2 - w / 2, cy = (f.py0 + f.py1) / 2 - h / 2;
    // Top left corners, indexed by location code minus 1, so the order has to follow the LegendLoc
    // enumerators after best. lower_right is code 4 and takes cand[3]; right and center_right
    // share one place.
    const std::pair<double, double> cand[10] = {
        {R - w, T}, {L, T}, {L, B - h}, {R - w, B - h}, {R - w, cy},
        {L, cy},    {R - w, cy}, {cx, B - h}, {cx, T}, {cx, cy}};
    int code = static_cast<int>(ax.legend.loc);
    // best_position returns an index from 0, while codes start at 1 because best itself is 0.
    if (ax.legend.loc == LegendLoc::best) code = best_position(ax, f, cand, w, h) + 1;
    const std::pair<double, double> at = cand[code - 1];
    // Records the place actually used, so a legend set to best is reported with the location that
    // was chosen for it.
    if (placed) placed->push_back(static_cast<LegendLoc>(code));
    const double x0 = at.first, y0 = at.second;

    // Frame: rounded, white at 0.8 opacity, edge of gray 0.8.
    const double r = 0.2 * fs;
    cairo_save(cr);
    cairo_new_path(cr);
    // Four quarter circles starting at the top right corner. cairo joins the end of one arc to the
    // start of the next with a straight line, which forms the sides; angles run clockwise because
    // y points down.
    cairo_arc(cr, x0 + w - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x0 + w - r, y0 + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y0 + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0.8, 0.8, 0.8, 0.8);
    cairo_set_line_width(cr, 1.0 * k);
    cairo_stroke(cr);
    double y = y0 + pad;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const double row_h = std::max(rows[i].height, handle_h);
      const double mid = y + row_h / 2;
      const double hx0 = x0 + pad, hx1 = hx0 + handle_len;
      const Artist& a = *entries[i].artist;
      if (const auto* l = std::get_if<Line>(&a)) {
        cairo_move_to(cr, hx0, mid);
        cairo_line_to(cr, hx1, mid);
        set_source(cr, l->color, l->alpha);
        cairo_set_line_width(cr, l->width * k);
        set_dash(cr, l->dash, l->width * k);
        cairo_stroke(cr);
        // Handles share one context, so a dashed line must not leave its pattern for the marker
        // edges of the following rows.
        set_dash(cr, Dash::solid, 0);
      } else if (const auto* s = std::get_if<Scatter>(&a)) {
        draw_marker(cr, s->marker, (hx0 + hx1) / 2, mid, s->size, s->face, s->edge, s->linewidth * k, k);
      } else if (const auto* b = std::get_if<Bars>(&a)) {
        fill_rect(cr, hx0, mid - handle_h / 2, hx1, mid + handle_h / 2, b->color, b->alpha);
      } else if (const auto* hg = std::get_if<Histogram>(&a)) {
        fill_rect(cr, hx0, mid - handle_h / 2, hx1, mid + handle_h / 2, hg->color, hg->alpha);
      }
      draw_text(cr, entries[i].label, fs, Family::sans, hx1 + text_pad, mid, HAlign::left, VAlign::center,
                color("black"));
      y += row_h + spacing;
    }
    cairo_restore(cr);
  }

  // Matplotlib's "best": the first candidate with the fewest data vertices
  // inside plus lines crossing it (plus markers inside and bars overlapping).
  int best_position(const Axes& ax, const Frame& f, const std::pair<double, double>* cand, double w, double h) {
    // Points stay grouped by line, since crossing is counted once per line. Markers are pooled in
    // offsets, as each one counts alone.
    std::vector<std::vector<std::pair<double, double>>> lines;
    std::vector<std::pair<double, double>> offsets;
    struct Box {
      double x0, y0, x1, y1;
    };
    std::vector<Box> boxes;
    for (const Artist& a : ax.artists) {
      if (const auto* l = std::get_if<Line>(&a)) {
        std::vector<std::pair<double, double>> v;
        // Everything is compared in pixels, the unit of the candidate boxes, so the choice follows
        // what is seen on log axes too.
        for (std::size_t i = 0; i < std::min(l->x.size(), l->y.size()); ++i) v.emplace_back(f.dx(l->x[i]), f.dy(l->y[i]));
        lines.push_back(std::move(v));
      } else if (const auto* s = std::get_if<Scatter>(&a)) {
        for (std::size_t i = 0; i < std::min(s->x.size(), s->y.size()); ++i) offsets.emplace_back(f.dx(s->x[i]), f.dy(s->y[i]));
      } else if (const auto* b = std::get_if<Bars>(&a)) {
        for (std::size_t i = 0; i < std::min(b->x.size(), b->heights.size()); ++i)
          boxes.push_back({f.dx(b->x[i] - b->width / 2), f.dy(0), f.dx(b->x[i] + b->width / 2), f.dy(b->heights[i])});
      }
    }
    int best = -1;
    std::size_t best_bad = 0;
    for (int c = 0; c < 10; ++c) {
      const double x0 = cand[c].first, y0 = cand[c].second, x1 = x0 + w, y1 = y0 + h;
      // The comparisons are strict, so a point on the border does not count, and a NaN coordinate
      // makes them false.
      auto inside = [&](const std::pair<double, double>& p) {
        return p.first > x0 && p.first < x1 && p.second > y0 && p.second < y1;
      };
      std::size_t bad = 0;
      for (const auto& v : lines) {
        // A line with three vertices inside scores 3 here and 1 more for crossing, 4 in total.
        for (const auto& p : v) bad += inside(p);
        bool crosses = false;
        // Segments are tested as well as vertices, because a long segment can pass through the box
        // with both ends outside. One hit settles the line, so the loop stops there.
        for (std::size_t i = 0; i + 1 < v.size() && !crosses; ++i) {
          const auto pieces = clip_polyline({v[i].first, v[i + 1].first}, {v[i].second, v[i + 1].second}, x0, x1, y0, y1);
          crosses = !pieces.empty();
        }
        bad += crosses;
      }
      for (const auto& p : offsets) bad += inside(p);
      for (const auto& b : boxes)
        bad += std::max(b.x0, b.x1) > x0 && std::min(b.x0, b.x1) < x1 && std::max(b.y0, b.y1) > y0 &&
               std::min(b.y0, b.y1) < y1;
      // No later candidate can beat zero, so the first free place wins at once.
      if (bad == 0) return c;
      // The strict comparison keeps the earlier candidate on a tie; best < 0 lets the first one in
      // whatever its score.
      if (best < 0 || bad < best_bad) {
        best = c;
        best_bad = bad;
      }
    }
    return best;
  }

  void draw_texts(const Axes& ax, const Frame& f) {
    for (const Text& t : ax.texts) {
      double x, y;
      if (t.coords == Coords::axes) {
        // Axes coordinates run from (0, 0) at the bottom left to (1, 1) at the top right. Values
        // beyond that range put the text outside the box, where it is still drawn, as no clip is
        // set.
        x = f.px0 + t.x * (f.px1 - f.px0);
        y = f.py0 + t.y * (f.py1 - f.py0);
      } else {
        x = f.dx(t.x);
        y = f.dy(t.y);
      }
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      draw_text(cr, t.text, t.size * k, t.family, x, y, t.ha, t.va, t.color);
    }
  }

  void draw_axes(const Axes& ax) {
    const Frame f = frame_of(ax);
    // Viewport and window must be set before PLplot draws in these axes. They repeat the box and
    // view of the Frame, which keeps PLplot's curves and the Painter's shapes aligned; plvpor
    // counts from the bottom, so no flip is needed.
    plvpor(ax.rect.left, ax.rect.left + ax.rect.width, ax.rect.bottom, ax.rect.bottom + ax.rect.height);
    plwind(f.xv.lo, f.xv.hi, f.yv.lo, f.yv.hi);
    std::vector<const Artist*> order;
    for (const Artist& a : ax.artists) order.push_back(&a);
    auto z = [](const Artist* a) { return std::visit([](const auto& v) { return v.zorder; }, *a); };
    // The sort is stable, so artists of equal zorder keep the order in which they were added.
    // Pointers are sorted because the figure is const.
    std::stable_sort(order.begin(), order.end(), [&](const Artist* a, const Artist* b) { return z(a) < z(b); });
    std::size_t i = 0;
    // Three layers share the index i. Below 1.5, such as bars and markers by default, lies under
    // the grid; below 2.5, such as lines and stems, lies over the grid but under the top and right
    // spines; the rest covers those spines.
    for (; i < order.size() && z(order[i]) < 1.5; ++i) draw_artist(f, *order[i]);
    LabelTable xtab, ytab;
    if (ax.visible) draw_axes_furniture(ax, f, xtab, ytab);
    for (; i < order.size() && z(order[i]) < 2.5; ++i) draw_artist(f, *order[i]);
    if (ax.visible) draw_frame();
    for (; i < order.size(); ++i) draw_artist(f, *order[i]);
    // Texts and then the legend come last whatever the zorder of the artists, so nothing in the
    // same axes covers them.
    draw_texts(ax, f);
    draw_legend(ax, f);
  }
};

// A cairo failure while drawing or composing; save_png reports it as an
// OSError naming the file.
struct CairoFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CairoDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, CairoDeleter>;

// Draws the figure onto a recording surface (unbounded for a tight save).
SurfacePtr record(const Figure& fig, bool unbounded, std::vector<LegendLoc>* placed = nullptr) {
  const int W = fig.width_px(), H = fig.height_px();
  // Checked before a surface or a PLplot stream exists, so an absurd size or dpi fails early with
  // a plain error.
  if (W <= 0 || H <= 0 || W > 20000 || H > 20000)
    throw ValueError("figure size out of range: " + std::to_string(W) + " x " + std::to_string(H) + " pixels");
  const cairo_rectangle_t extents{0, 0, double(W), double(H)};
  // Without extents the surface also keeps ink outside the figure, such as a label beyond the
  // edge, which a tight save then includes.
  SurfacePtr surface(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, unbounded ? nullptr : &extents));
  // Separate contexts keep colour, clip and line state apart, while both draw to one surface in
  // the order of the calls, so layers from PLplot and the Painter can alternate.
  ContextPtr ours(cairo_create(surface.get()));
  ContextPtr theirs(cairo_create(surface.get()));

  // Held until this function returns. It guards the message string, the jump pointer and the
  // static error buffer as well as PLplot itself.
  std::lock_guard<std::mutex> lock(figure_mutex());
  prepare_plplot();
  g_plplot_messages.clear();
  PLINT error_code = 0;
  static char error_message[1024];
  error_message[0] = '\0';
  std::jmp_buf jump;
  g_exit_jump = &jump;
  std::string failure;
  volatile bool drawn = false;  // read after a longjmp
  // setjmp returns 0 on the direct path; a call to on_plplot_exit returns here a second time with
  // 1 and takes the else branch.
  if (setjmp(jump) == 0) {
    PLINT stream = 0;
    plmkstrm(&stream);
    if (stream < 0) {
      failure = "no free PLplot stream";
    } else {
      // Device, page size and background have to be set before plinit. The cairo context is handed
      // over after it, and pladv starts the page that the drawing needs.
      plsError(&error_code, error_message);
      plsdev("extcairo");
      plspage(0, 0, W, H, 0, 0);
      plscolbg(255, 255, 255);
      plinit();
      pl_cmd(PLESC_DEVINIT, theirs.get());
      pladv(0);
      try {
        Painter p{fig, ours.get(), fig.dpi / 72.0, W, H, placed};
        for (const Axes& ax : fig.axes) p.draw_axes(ax);
      } catch (...) {
        plend1();
        g_exit_jump = nullptr;
        throw;
      }
      plend1();
      drawn = true;
    }
  } else {
    // PLplot gave up on this stream; it is abandoned, not ended.
    failure = "PLplot error: " + g_plplot_messages;
  }
  // The jump target is part of this call's stack frame and must not be reachable once the function
  // returns.
  g_exit_jump = nullptr;
  // Covers both a missing stream and a jump out of PLplot; in either case failure already holds
  // the text.
  if (!drawn) throw RuntimeError(failure);
  // Aborts do not interrupt the drawing, so a figure that ran to the end can still be incomplete.
  // Collected messages are preferred to the text PLplot stored itself.
  if (error_code != 0 || !g_plplot_messages.empty()) {
    std::string msg = g_plplot_messages.empty() ? std::string(error_message) : g_plplot_messages;
    while (!msg.empty() && (msg.front() == '\n' || msg.front() == ' ')) msg.erase(msg.begin());
    throw RuntimeError("PLplot error: " + msg);
  }
  // A cairo context keeps its first error and ignores later drawing calls, so one check at the end
  // covers all that the Painter drew.
  if (cairo_status(ours.get()) != CAIRO_STATUS_SUCCESS)
    throw CairoFailure(std::string("cairo error while drawing: ") + cairo_status_to_string(cairo_status(ours.get())));
  return surface;
}

SurfacePtr compose(const Figure& fig, BBox bbox) {
  const bool tight = bbox == BBox::tight;
  SurfacePtr rec = record(fig, tight);
  double x0 = 0, y0 = 0, w = fig.width_px(), h = fig.height_px();
  if (tight) {
    double ix, iy, iw, ih;
    // The ink box may start at negative coordinates when something was drawn left of or above the
    // figure.
    cairo_recording_surface_ink_extents(rec.get(), &ix, &iy, &iw, &ih);
    // A tenth of an inch in pixels: 10 px at 100 dpi.
    const double pad = 0.1 * fig.dpi;
    // A drawing without ink has no box to crop to, so the whole figure area is used.
    if (iw <= 0 || ih <= 0) {
      ix = 0;
      iy = 0;
      iw = w;
      ih = h;
    }
    // Rounds outwards to whole pixels so that no ink is cut. With ix = 12.3, iw = 600.5 and a pad
    // of 10, x0 is 2 and w is 623 - 2 = 621.
    x0 = std::floor(ix - pad);
    y0 = std::floor(iy - pad);
    w = std::ceil(ix + iw + pad) - x0;
    h = std::ceil(iy + ih + pad) - y0;
  }
  // Written as a negated condition so that NaN is refused as well. 32767 is the largest side of a
  // cairo image.
  if (!(w >= 1 && h >= 1 && w <= 32767 && h <= 32767))
    throw CairoFailure("the drawing spans " + std::to_string(w) + " x " + std::to_string(h) +
                       " pixels, beyond an image's size");
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h)));
  ContextPtr cr(cairo_create(image.get()));
  // The image has no alpha channel, so white goes down first and shows wherever the recording is
  // empty or translucent.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  // The negative offset moves the point (x0, y0) of the drawing to the top left corner of the
  // image.
  cairo_set_source_surface(cr.get(), rec.get(), -x0, -y0);
  cairo_paint(cr.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    throw CairoFailure(std::string("cairo error while composing: ") + cairo_status_to_string(cairo_status(cr.get())));
  return image;
}

}  // namespace

// Finding the places takes a full drawing, as best depends on the final view. The result holds one
// entry per legend drawn, in axes order; axes without a legend add none, so an index here need not
// be an axes index.
std::vector<LegendLoc> legend_locations(const Figure& fig) {
  std::vector<LegendLoc> placed;
  record(fig, false, &placed);
  return placed;
}

PixelSize tight_size(const Figure& fig) {
  // Runs the same composition as a tight save, so the size matches the file that save_png would
  // write.
  SurfacePtr image = compose(fig, BBox::tight);
  return {cairo_image_surface_get_width(image.get()), cairo_image_surface_get_height(image.get())};
}

void save_png(const Figure& fig, const std::filesystem::path& path, BBox bbox) {
  // The extension is tested before any drawing, so a wrong name costs nothing and creates no file.
  if (path.extension() != ".png")
    throw ValueError("Format '" + path.extension().string() + "' is not supported (supported formats: png): " +
                     path.string());
  SurfacePtr image;
  // Cairo failures are the ones translated, to add the path. A ValueError for bad data or a
  // RuntimeError from PLplot reaches the caller unchanged.
  try {
    image = compose(fig, bbox);
  } catch (const CairoFailure& e) {
    throw OSError("cannot write " + path.string() + ": " + e.what());
  }
  // "plot.png" is written as "plot.png.part" beside its target. Staying in one directory lets the
  // rename below replace the target in a single step, so an existing file remains intact until the
  // new one is complete.
  std::filesystem::path part = path;
  part += ".part";
  // cairo may hold back drawing; the flush is required before the pixels are read directly.
  cairo_surface_flush(image.get());
  const std::string failed =
      write_rgb24_png(cairo_image_surface_get_data(image.get()), cairo_image_surface_get_width(image.get()),
                      cairo_image_surface_get_height(image.get()), cairo_image_surface_get_stride(image.get()), part);
  // The error_code form of remove does not throw, so a failed clean-up cannot hide the write error
  // reported next.
  std::error_code ec;
  if (!failed.empty()) {
    std::filesystem::remove(part, ec);
    throw OSError("cannot write " + path.string() + ": " + failed);
  }
  std::filesystem::rename(part, path, ec);
  if (ec) {
    // A second code is needed because ec still holds the reason for the failed rename, used in the
    // message.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw OSError("cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace tonewell::plot
