// The figure engine: limits and ticks against Matplotlib's, clipping, the
// "best" legend choice, and the PNG writer's sizes and failure paths.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/png.h"
#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/plot/autoscale.h"
#include "tonewell/plot/figure.h"
#include "tonewell/plot/png_writer.h"
#include "tonewell/plot/render.h"

namespace tonewell::plot {
namespace {

using tonewell::testing::as_doubles;

// Returns f(0) to f(n - 1) in order. Zero gives an empty vector; n must not be negative, since it
// becomes the vector's size.
std::vector<double> seq(int n, const std::function<double(int)>& f) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = f(i);
  return v;
}

// The same artists as the Matplotlib cases of the fixture.
Figure case_figure(const std::string& name) {
  // 2048 points from 0 to 24000 with both ends included, about 11.72 apart. The first value is 0,
  // which a logarithmic axis cannot show, so the logx cases also cover dropping it.
  const auto f = seq(2048, [](int i) { return 24000.0 * i / 2047; });
  // The branches below compare the name one by one. A name that matches none of them returns this
  // figure with empty axes instead of failing, so a new fixture case needs its own branch here.
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  if (name == "line") ax.add(Line{.x = {0, 1, 2, 3}, .y = {1.0, 4.0, -2.0, 3.5}});
  if (name == "equal") ax.add(Line{.x = {1, 2, 3}, .y = {5.0, 5.0, 5.0}});
  if (name == "zero") ax.add(Line{.x = {0, 1}, .y = {0.0, 0.0}});
  // With no finite point at all, the limits have to come from a fallback and not from the data.
  if (name == "nan") ax.add(Line{.x = {NAN, NAN}, .y = {NAN, NAN}});
  if (name == "bars") ax.add(Bars{.x = {0, 1, 2, 3, 4}, .heights = {3.0, 1.0, 4.0, 1.5, 9.0}});
  if (name == "hist") ax.add(Histogram{.edges = {0, 1, 2, 3, 4, 5, 6, 7}, .counts = {0, 1, 2, 1, 0, 0, 1}});
  if (name == "stem")
    ax.add(Stem{.x = seq(150, [](int i) { return double(i); }), .y = seq(150, [](int i) { return std::exp(-i / 20.0); })});
  // The comparison counts as 0 or 1, so the curve is a step: -300 up to 100 and -10 above it.
  // Index 8 (about 93.8) is still low and index 9 (about 105.5) is high.
  if (name == "db") ax.add(Line{.x = f, .y = seq(2048, [&](int i) { return -300 + 290.0 * (f[i] > 100); })});
  if (name == "logx" || name == "logx_left10") {
    ax.add(Line{.x = f, .y = seq(2048, [&](int i) { return name == "logx" ? std::sin(f[i] / 3000.0) : std::cos(f[i] / 5000.0); })});
    ax.x.scale = Scale::log;
    // Only the lower limit is fixed; the upper one is still worked out from the data.
    if (name == "logx_left10") ax.x.lo = 10.0;
  }
  if (name == "phase") ax.add(Line{.x = f, .y = seq(2048, [&](int i) { return -0.3 * f[i]; })});
  if (name == "small") ax.add(Line{.x = {0, 1, 2}, .y = {1e-7, 3e-7, 2e-7}});
  if (name == "offset") ax.add(Line{.x = {0, 1, 2}, .y = {1000.0, 1000.5, 1001.0}});
  if (name == "wave") {
    // This replaces the whole figure, so ax may no longer refer to its axes. The line is therefore
    // added through fig.axes[0] and not through ax.
    fig = Figure::single(10, 3, 120);
    fig.axes[0].add(Line{.x = seq(48000, [](int i) { return i / 48000.0; }),
                         .y = seq(48000, [](int i) { return 0.3 * std::sin(i / 50.0); })});
  }
  return fig;
}

TEST(PlotLimits, MatchMatplotlib) {
  const Value ref = tonewell::testing::load_reference("plot_engine.json")["data"];
  for (const Value& c : ref["cases"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const Figure fig = case_figure(name);
    const Axes& ax = fig.axes[0];
    for (int axis = 0; axis < 2; ++axis) {
      const bool x = axis == 0;
      const auto lim = as_doubles(c[x ? "xlim" : "ylim"]);
      const Interval v = view_limits(ax, x);
      // The tolerance follows the width of the reference interval but never drops below 1e-9. A
      // span of 24000 allows 2.4e-5, a span of 4e-7 still allows 1e-9.
      const double tol = 1e-9 * std::max(1.0, std::abs(lim[1] - lim[0]));
      EXPECT_NEAR(v.lo, lim[0], tol) << (x ? "x" : "y");
      EXPECT_NEAR(v.hi, lim[1], tol) << (x ? "x" : "y");
      const auto ticks = as_doubles(c[x ? "xticks" : "yticks"]);
      // A reference case without ticks has only its limits compared on that axis.
      if (ticks.empty()) continue;
      // The number of tick intervals depends on the axis length in points: the axes' fraction of
      // the figure times inches times 72. A fraction of 0.775 on 8 inches gives 446.4 pt.
      const double len_pt = (x ? ax.rect.width * fig.width_in : ax.rect.height * fig.height_in) * 72;
      const LinearTicks t = linear_ticks(v, tick_bins(len_pt, x));
      // The loop below indexes both lists by the reference length, so a different count has to end
      // the test here.
      ASSERT_EQ(t.ticks.size(), ticks.size()) << (x ? "x" : "y");
      for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(t.ticks[i], ticks[i], 1e-9 * (v.hi - v.lo));
    }
  }
}

TEST(PlotLimits, EmptyAxesAndLogAxes) {
  Axes empty;
  EXPECT_EQ(view_limits(empty, true), (Interval{0.0, 1.0}));
  Axes log;
  log.x.scale = Scale::log;
  // Only 10 and 1000 can be placed on the logarithmic axis, so the view is built from the
  // exponents 1 and 3 and its margin is measured in decades, not in data units.
  log.add(Line{.x = {0.0, -1.0, 10.0, 1000.0}, .y = {1, 2, 3, 4}});
  const Interval v = view_limits(log, true);
  EXPECT_NEAR(std::log10(v.lo), 1.0 - 0.1, 1e-12);  // non-positive values dropped, 5 % of two decades
  EXPECT_NEAR(std::log10(v.hi), 3.0 + 0.1, 1e-12);
  Axes none_positive;
  none_positive.x.scale = Scale::log;
  // No value is usable here, and the expected view is that of the range 1 to 10: exponents 0 and
  // 1, each moved outwards by 5 % of one decade.
  none_positive.add(Line{.x = {0.0, -1.0}, .y = {1, 2}});
  EXPECT_NEAR(std::log10(view_limits(none_positive, true).lo), -0.05, 1e-12);
  EXPECT_NEAR(std::log10(view_limits(none_positive, true).hi), 1.05, 1e-12);
}

// The labels of one axis share their number of decimals, so 0 prints as 0.00 beside 0.25. Negative
// numbers carry the Unicode minus sign U+2212 and not a hyphen, which matters when comparing or
// searching labels.
TEST(PlotTicks, LabelsAsMatplotlibPrintsThem) {
  struct Case {
    std::vector<double> ticks;
    std::vector<std::string> labels;
    // Power of ten taken out of all labels of the axis: 2e6 prints as 2 with exponent 6, and 2e-7
    // as 2 with exponent -7. Zero means that the labels show the plain values.
    int exponent;
  } cases[] = {
      {{-0.04, -0.02, 0.0, 0.02, 0.04}, {"\u22120.04", "\u22120.02", "0.00", "0.02", "0.04"}, 0},
      {{-300, -250, 0}, {"\u2212300", "\u2212250", "0"}, 0},
      {{0.0, 0.25, 0.5}, {"0.00", "0.25", "0.50"}, 0},
      {{0.0, 1e6, 2e6}, {"0", "1", "2"}, 6},
      {{1e-7, 2e-7}, {"1", "2"}, -7},
  };
  for (const Case& c : cases) {
    const TickLabels t = format_ticks(c.ticks);
    EXPECT_EQ(t.labels, c.labels);
    EXPECT_EQ(t.exponent, c.exponent);
  }
}

// Given tick positions (one per bar) get a tick mark each and no others:
// the view of 20 bars reaches past -1 and 20, where no tick belongs.
TEST(PlotTicks, GivenTicksAreTheOnlyTickMarks) {
  tonewell::testing::TempDir dir("plot");
  for (const bool rotated : {true, false}) {
    SCOPED_TRACE(rotated ? "rotated labels" : "upright labels");
    Figure fig = Figure::single(8, 4, 100);
    Axes& ax = fig.axes[0];
    Bars bars;
    for (int i = 0; i < 20; ++i) {
      bars.x.push_back(i);
      bars.heights.push_back(1.0 + i % 3);
      // Positions and labels are filled in step, so entry i of both lists belongs to bar i.
      ax.x.ticks.push_back(i);
      ax.x.tick_labels.push_back(std::to_string(100 + i));
    }
    ax.add(std::move(bars));
    if (rotated) ax.x.tick_label_rotation = 90;
    const Interval v = view_limits(ax, true);
    // Both probe positions must lie inside the view. Otherwise tick_at would look beside the axes,
    // and the two checks for missing marks would pass without showing anything.
    ASSERT_LT(v.lo, -1.0);
    ASSERT_GT(v.hi, 20.0);
    const auto path = dir.path() / "bars.png";
    // The full box keeps the image at 800 by 400 pixels. The fractions used below to find the axes
    // hold only for an image that is not cropped.
    save_png(fig, path, BBox::full);

    cairo_surface_t* s = cairo_image_surface_create_from_png(path.string().c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // A dark pixel in the band 1.5 .. 3 pt below the axes' bottom edge (tick
    // marks are 3.5 pt long; labels start 7 pt down), within a pixel of x.
    auto tick_at = [&](double value) {
      // The axes span 12.5 % to 90 % of the width, and their bottom edge lies 11 % above the
      // image's. At 800 by 400 that is x from 100 to 720 and y at 356; k turns points into pixels
      // at 100 dpi, so the rows searched are 358 to 360.
      const double px0 = 0.125 * w, px1 = 0.9 * w, py0 = (1.0 - 0.11) * h, k = 100.0 / 72.0;
      // Linear map from the data value to a pixel column through the view limits; the limits
      // themselves land on the two side edges of the axes.
      const double x = px0 + (value - v.lo) / (v.hi - v.lo) * (px1 - px0);
      for (int y = static_cast<int>(py0 + 1.5 * k); y <= static_cast<int>(py0 + 3.0 * k); ++y)
        for (int c = static_cast<int>(x) - 1; c <= static_cast<int>(x) + 1; ++c) {
          // Cairo keeps each pixel as a 32-bit word in native byte order, so shifts pick out red,
          // green and blue on any machine. A pixel counts as dark only if all three are below 128.
          const auto p = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * c);
          if (((p >> 16) & 255) < 128 && ((p >> 8) & 255) < 128 && (p & 255) < 128) return true;
        }
      return false;
    };
    EXPECT_TRUE(tick_at(0.0));
    EXPECT_TRUE(tick_at(7.0));
    EXPECT_TRUE(tick_at(19.0));
    // These two positions are inside the view but not among the given ticks, so a mark here would
    // come from automatic tick placement.
    EXPECT_FALSE(tick_at(-1.0));
    EXPECT_FALSE(tick_at(20.0));
    cairo_surface_destroy(s);
  }
}

TEST(PlotClip, SplitsAtNonFiniteAndCutsAtTheBox) {
  // The box is x 0 to 10 and y 0 to 1. The NaN at index 3 ends the first piece, and the line
  // starts again at x = 4.
  const auto pieces = clip_polyline({0, 1, 2, NAN, 4, 5, 6}, {0, 0.5, 3, 0, 0.5, 0.5, INFINITY}, 0, 10, 0, 1);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3u);  // (0,0) (1,0.5) and the cut at y = 1
  // From (1, 0.5) to (2, 3) y rises by 2.5 and meets the top edge after 0.5 of that, a fifth of
  // the way, hence x = 1.2.
  EXPECT_NEAR(pieces[0][2].first, 1.2, 1e-12);
  EXPECT_DOUBLE_EQ(pieces[0][2].second, 1.0);
  EXPECT_EQ(pieces[1].size(), 2u);  // (4,0.5) (5,0.5); the infinite point ends it
  // The segment crosses the whole x range but runs above the box at y = 5, so nothing of it may
  // remain.
  EXPECT_TRUE(clip_polyline({-1e300, 1e300}, {5, 5}, 0, 10, 0, 1).empty());
  // Here the line does pass through the box. Interpolating from an end at 1e300 in double
  // precision would lose 0 and 10 in rounding, yet the cut ends have to be exactly the box edges.
  const auto far = clip_polyline({-1e300, 1e300}, {0.5, 0.5}, 0, 10, 0, 1);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_DOUBLE_EQ(far[0][0].first, 0.0);
  EXPECT_DOUBLE_EQ(far[0][1].first, 10.0);
}

TEST(PlotColors, DefaultsAndNames) {
  // C0 and C3 are entries of Matplotlib's default colour cycle, counted from zero.
  EXPECT_EQ(color("C0"), color("#1f77b4"));
  EXPECT_EQ(color("C3"), color("#d62728"));
  EXPECT_EQ(color("orange"), color("#FFA500"));
  EXPECT_EQ(color("cyan"), color("#00FFFF"));
  // An unknown name has to raise an error; falling back to some default colour would hide the
  // typing mistake.
  EXPECT_THROW(color("chartreuse-ish"), ValueError);
}

TEST(PlotSave, SizesOfFullAndTightImages) {
  tonewell::testing::TempDir dir("plot");
  Figure fig = Figure::single(8, 5, 120);
  fig.axes[0].add(Line{.x = {0, 1, 2}, .y = {0, 1, 0}});
  fig.axes[0].title = "Title";
  save_png(fig, dir.path() / "full.png", BBox::full);
  const auto full = tonewell::testing::png_size(dir.path() / "full.png");
  ASSERT_TRUE(full);
  // 8 by 5 inches at 120 dpi give 960 by 600 pixels exactly.
  EXPECT_EQ(full->width, 960);
  EXPECT_EQ(full->height, 600);
  save_png(fig, dir.path() / "tight.png", BBox::tight);
  const auto tight = tonewell::testing::png_size(dir.path() / "tight.png");
  ASSERT_TRUE(tight);
  // The exact tight size depends on how the texts are measured, so only a range is checked: 720 to
  // 984 pixels wide and 450 to 624 high. The result may be slightly larger than the full canvas.
  EXPECT_GE(tight->width, 0.75 * 960);
  EXPECT_LE(tight->width, 960 + 24);
  EXPECT_GE(tight->height, 0.75 * 600);
  EXPECT_LE(tight->height, 600 + 24);
  // The temporary name used while writing must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tight.png.part"));
  Figure odd = Figure::single(6.4, 4.8, 100);
  // Without a box argument the image has the full size: 6.4 by 4.8 inches at 100 dpi give 640 by
  // 480.
  save_png(odd, dir.path() / "odd.png");
  EXPECT_EQ(tonewell::testing::png_size(dir.path() / "odd.png")->width, 640);
  EXPECT_EQ(tonewell::testing::png_size(dir.path() / "odd.png")->height, 480);
}

// The PNG writer against cairo's: both files decode to the same pixels.
TEST(PlotSave, PngWriterKeepsCairosPixels) {
  tonewell::testing::TempDir dir("plot");
  struct Case {
    const char* name;
    int width, height;
    // Receives both the cairo context and the raw pixels with their stride; a case draws through
    // whichever one it needs.
    std::function<void(cairo_t*, unsigned char*, int)> draw;
  };
  const std::vector<Case> cases{
      {"noise", 333, 97,
       [](cairo_t*, unsigned char* data, int stride) {
         // A fixed start value gives the same noise in each run. The unsigned arithmetic wraps
         // modulo 2^32, which the language defines, so the image is also the same on all
         // platforms.
         std::uint32_t state = 12345;
         for (int y = 0; y < 97; ++y)
           for (int x = 0; x < 333; ++x) {
             state = state * 1664525u + 1013904223u;
             const std::uint32_t px = state >> 8;  // 0x00RRGGBB
             // Rows are addressed through the stride, since cairo may pad them beyond four bytes
             // per pixel.
             std::memcpy(data + y * stride + 4 * x, &px, 4);
           }
       }},
      {"drawing", 641, 257,
       [](cairo_t* cr, unsigned char*, int) {
         cairo_set_source_rgb(cr, 1, 1, 1);
         cairo_paint(cr);
         cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 641, 257);
         cairo_pattern_add_color_stop_rgb(g, 0, 0.1, 0.2, 0.9);
         cairo_pattern_add_color_stop_rgb(g, 1, 0.9, 0.5, 0.0);
         cairo_set_source(cr, g);
         cairo_rectangle(cr, 20, 10, 300, 200);
         cairo_fill(cr);
         cairo_pattern_destroy(g);
         cairo_set_source_rgba(cr, 0.8, 0.1, 0.1, 0.6);
         cairo_set_line_width(cr, 1.7);
         // The first call has no current point, and cairo then treats it as a move, so no separate
         // starting step is needed.
         for (int i = 0; i < 40; ++i) cairo_line_to(cr, 15.3 * i, 128 + 100 * std::sin(i * 0.7));
         cairo_stroke(cr);
       }},
      {"one_pixel", 1, 1, [](cairo_t* cr, unsigned char*, int) {
         cairo_set_source_rgb(cr, 0.25, 0.5, 0.75);
         cairo_paint(cr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.width, c.height);
    cairo_t* cr = cairo_create(image);
    // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards.
    // Without them, pending drawing could be missed or direct changes overlooked.
    cairo_surface_flush(image);
    c.draw(cr, cairo_image_surface_get_data(image), cairo_image_surface_get_stride(image));
    cairo_destroy(cr);
    cairo_surface_flush(image);
    cairo_surface_mark_dirty(image);
    const auto ours = dir.path() / (std::string(c.name) + "_ours.png");
    const auto theirs = dir.path() / (std::string(c.name) + "_cairo.png");
    // Success and failure are told through the return value here, unlike save_png, which throws.
    EXPECT_EQ(write_rgb24_png(cairo_image_surface_get_data(image), c.width, c.height,
                              cairo_image_surface_get_stride(image), ours),
              "");
    ASSERT_EQ(cairo_surface_write_to_png(image, theirs.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(image);
    cairo_surface_t* a = cairo_image_surface_create_from_png(ours.c_str());
    cairo_surface_t* b = cairo_image_surface_create_from_png(theirs.c_str());
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    // The row comparison below takes in all four bytes of a pixel, the unused one as well, so both
    // files must decode to the same cairo format.
    EXPECT_EQ(cairo_image_surface_get_format(a), cairo_image_surface_get_format(b));
    // The sizes are asserted first because the comparison reads 4 * width bytes per row from both
    // surfaces.
    ASSERT_EQ(cairo_image_surface_get_width(a), c.width);
    ASSERT_EQ(cairo_image_surface_get_height(a), c.height);
    ASSERT_EQ(cairo_image_surface_get_width(b), c.width);
    ASSERT_EQ(cairo_image_surface_get_height(b), c.height);
    int differing_rows = 0;
    // Each surface is stepped with its own stride and only the visible bytes are compared, so row
    // padding plays no part. Counting the rows gives one failure with a number instead of one per
    // row.
    for (int y = 0; y < c.height; ++y)
      if (std::memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                      cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b), 4 * c.width) != 0)
        ++differing_rows;
    EXPECT_EQ(differing_rows, 0);
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
  }
  // The same image gives the same bytes (no time stamp in the file).
  Figure fig = Figure::single(4, 3, 50);
  fig.axes[0].add(Line{.x = {0, 1, 2}, .y = {0, 1, 0}});
  save_png(fig, dir.path() / "first.png", BBox::tight);
  save_png(fig, dir.path() / "second.png", BBox::tight);
  EXPECT_EQ(tonewell::testing::read_file(dir.path() / "first.png"), tonewell::testing::read_file(dir.path() / "second.png"));
  // An image without width has to be refused even though its height is valid.
  EXPECT_NE(write_rgb24_png(nullptr, 0, 5, 0, dir.path() / "empty.png"), "");
  // The folder does not exist and the pixel pointer is null, so the failure to open the file has
  // to be noticed before a pixel is read.
  EXPECT_NE(write_rgb24_png(nullptr, 1, 1, 4, dir.path() / "no-such-folder" / "x.png"), "");
}

TEST(PlotSave, FailurePaths) {
  tonewell::testing::TempDir dir("plot");
  Figure fig = Figure::single(4, 3, 50);
  // The file ending is part of the arguments, so a wrong one is a ValueError; trouble with the
  // disk is an OSError.
  EXPECT_THROW(save_png(fig, dir.path() / "x.jpg"), ValueError);
  const auto missing = dir.path() / "no-such-folder" / "x.png";
  // Caught by hand and not with EXPECT_THROW, because the message must also name the path that
  // could not be written.
  try {
    save_png(fig, missing);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  // An unwritable target leaves the existing file as it was.
  std::filesystem::create_directory(dir.path() / "taken.png");
  // The target name is taken by a directory, which a file cannot replace. The save has to fail,
  // leave the directory alone and remove its temporary file.
  EXPECT_THROW(save_png(fig, dir.path() / "taken.png"), OSError);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "taken.png.part"));
  // A text far outside the canvas makes a tight image too large to write.
  Figure far = Figure::single(4, 3, 50);
  // The tight box grows to include the text, so x = 1e9 asks for an image of enormous width.
  far.axes[0].add_text(Text{.x = 1e9, .y = 0.5, .text = "far"});
  EXPECT_THROW(save_png(far, dir.path() / "far.png", BBox::tight), OSError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "far.png.part"));
  // Unequal lengths are the renderer's ValueError, not a crash.
  fig.axes[0].add(Line{.x = {0, 1}, .y = {0}});
  EXPECT_THROW(save_png(fig, dir.path() / "bad.png"), ValueError);
  // The engine still draws after a failed figure.
  fig.axes[0].artists.clear();
  // The line with unequal lengths was still part of fig, so the artists are cleared first. The
  // save then shows that the earlier errors left no broken drawing state behind.
  EXPECT_NO_THROW(save_png(fig, dir.path() / "after.png"));
}

TEST(PlotLegend, BestLocationAsMatplotlibChoosesIt) {
  const Value ref = tonewell::testing::load_reference("plot_engine.json")["data"];
  for (const Value& c : ref["legends"]) {
    Figure fig = Figure::single(8, 5, 120);
    const char* labels[] = {"Before", "After"};
    const char* colors[] = {"C0", "C1"};
    // Both curves share the x values of the case. The labels are needed as well as the data, since
    // the legend's entries come from them and its size influences which place is free.
    for (std::size_t i = 0; i < 2; ++i)
      fig.axes[0].add(Line{.x = as_doubles(c["x"]), .y = as_doubles(c["ys"][i]), .color = color(colors[i]), .alpha = 0.7,
                           .label = labels[i]});
    fig.axes[0].legend.shown = true;
    const auto placed = legend_locations(fig);
    ASSERT_EQ(placed.size(), 1u);
    // The enumerator's number is compared with the fixture's code, so reordering LegendLoc would
    // break this even if the same places were chosen.
    EXPECT_EQ(static_cast<int>(placed[0]), c["code"].get<int>()) << c["name"];
  }
  Figure fixed = Figure::single(5, 5, 100);
  fixed.axes[0].add(Scatter{.x = {0.9}, .y = {0.9}, .label = "Poles"});
  // A location that is set explicitly is returned as it stands, without the search for the best
  // one.
  fixed.axes[0].legend = Legend{.shown = true, .loc = LegendLoc::upper_right};
  EXPECT_EQ(legend_locations(fixed), std::vector<LegendLoc>{LegendLoc::upper_right});
  fixed.axes[0].artists.clear();
  EXPECT_TRUE(legend_locations(fixed).empty());  // no entries, no legend
}

TEST(PlotSave, FiguresFromSeveralThreadsAreDrawnOneAtATime) {
  tonewell::testing::TempDir dir("plot");
  auto name = [](int id, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "t%d_%d.png", id, i);
    return std::string(buf);
  };
  // Each thread builds its own figures and writes its own file names, so what the threads share is
  // the drawing and saving code. The y values differ by thread and round.
  auto work = [&](int id) {
    for (int i = 0; i < 3; ++i) {
      Figure fig = Figure::single(4, 3, 60);
      fig.axes[0].add(Line{.x = {0, 1, 2}, .y = {double(id), 1, double(i)}, .label = "line"});
      fig.axes[0].legend.shown = true;
      save_png(fig, dir.path() / name(id, i), BBox::tight);
    }
  };
  std::thread a(work, 0), b(work, 1);
  // Both threads use dir, name and work by reference or copy from this scope, so they must end
  // before the files are read and the scope is left.
  a.join();
  b.join();
  for (int id = 0; id < 2; ++id)
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(tonewell::testing::png_size(dir.path() / name(id, i)));
}

// As in Matplotlib, a label that starts with an underscore is kept out of the legend. An artist
// without a label gives no entry either, so two of the four remain.
TEST(PlotLegend, EntriesInDrawingOrderSkippingHiddenLabels) {
  Axes ax;
  ax.add(Line{.label = "Before"});
  ax.add(Line{.label = "_hidden"});
  ax.add(Scatter{.label = "Detected"});
  ax.add(Line{});
  const auto e = legend_entries(ax);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].label, "Before");
  EXPECT_EQ(e[1].label, "Detected");
}

}  // namespace
}  // namespace tonewell::plot
