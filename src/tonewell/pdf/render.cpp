// Rendering the laid-out pages with cairo's PDF surface, in memory, and the
// single write of the finished file.
#include <cairo-pdf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/pdf/image_data.h"
#include "tonewell/pdf/text_impl.h"

namespace tonewell::pdf {

namespace {

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::string*>(closure);
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

void draw_text(cairo_t* cr, PangoContext* ctx, const TextMeasure::Impl& m, const PlacedText& t) {
  if (t.text.empty()) return;
  PangoLayout* layout = m.make_layout(ctx, t.text, t.face, t.size);
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_set_source_rgb(cr, t.color.r, t.color.g, t.color.b);
  cairo_move_to(cr, t.x, t.baseline - baseline);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

bool same_pixels(cairo_surface_t* a, cairo_surface_t* b) {
  if (a == b) return true;
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (cairo_image_surface_get_format(a) != cairo_image_surface_get_format(b) ||
      w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b))
    return false;
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  const int row_bytes = cairo_format_stride_for_width(cairo_image_surface_get_format(a), w);
  const unsigned char* pa = cairo_image_surface_get_data(a);
  const unsigned char* pb = cairo_image_surface_get_data(b);
  if (!pa || !pb) return false;
  for (int y = 0; y < h; ++y)
    if (std::memcmp(pa + static_cast<std::ptrdiff_t>(y) * sa, pb + static_cast<std::ptrdiff_t>(y) * sb,
                    static_cast<std::size_t>(row_bytes)) != 0)
      return false;
  return true;
}

// The surface each placed image is drawn from: images with the same pixels
// (a figure shown twice) share one surface, so the file holds their pixels
// once and they are compressed once.
std::vector<cairo_surface_t*> shared_surfaces(const Layout& layout) {
  std::vector<cairo_surface_t*> distinct, out;
  for (const Page& page : layout.pages)
    for (const PlacedImage& im : page.images) {
      cairo_surface_t* s = im.data->surface;
      cairo_surface_t* use = s;
      for (cairo_surface_t* d : distinct)
        if (same_pixels(d, s)) {
          use = d;
          break;
        }
      if (use == s) distinct.push_back(s);
      out.push_back(use);
    }
  return out;
}

}  // namespace

std::string render_pdf(const Layout& layout, const TextMeasure& measure) {
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &bytes, kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  PangoContext* ctx = pango_font_map_create_context(measure.impl().font_map);
  TextMeasure::Impl::configure(ctx);
  pango_cairo_update_context(cr, ctx);
  TextMeasure::Impl::configure(ctx);

  const std::vector<cairo_surface_t*> sources = shared_surfaces(layout);
  std::size_t next_source = 0;
  for (const Page& page : layout.pages) {
    for (const PlacedRect& r : page.rects) {
      cairo_set_source_rgb(cr, r.color.r, r.color.g, r.color.b);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill(cr);
    }
    for (const PlacedImage& im : page.images) {
      cairo_surface_t* s = sources[next_source++];
      const int pw = cairo_image_surface_get_width(s), ph = cairo_image_surface_get_height(s);
      if (pw <= 0 || ph <= 0) continue;
      cairo_save(cr);
      cairo_translate(cr, im.x, im.y);
      cairo_scale(cr, im.width / pw, im.height / ph);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    for (const PlacedParagraphLine& l : page.lines)
      for (const PlacedText& t : l.words) draw_text(cr, ctx, measure.impl(), t);
    for (const PlacedTableRow& row : page.rows)
      for (const PlacedText& t : row.cells) draw_text(cr, ctx, measure.impl(), t);
    for (const PlacedLine& l : page.rules) {
      cairo_set_source_rgb(cr, l.color.r, l.color.g, l.color.b);
      cairo_set_line_width(cr, l.width);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_move_to(cr, l.x0, l.y0);
      cairo_line_to(cr, l.x1, l.y1);
      cairo_stroke(cr);
    }
    draw_text(cr, ctx, measure.impl(), page.footer);
    cairo_show_page(cr);
  }
  g_object_unref(ctx);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(std::string("PDF rendering failed: ") + cairo_status_to_string(st));
  return bytes;
}

void build_pdf(const Story& story, const std::filesystem::path& out_file) {
  const TextMeasure measure;
  build_pdf(story, measure, out_file);
}

void build_pdf(const Story& story, const TextMeasure& measure, const std::filesystem::path& out_file) {
  const Layout layout = layout_story(story, measure);
  const std::string bytes = render_pdf(layout, measure);

  // Written beside the target under a temporary name, then moved into place,
  // so that a failure leaves no new or partial file.
  std::random_device rd;
  const std::filesystem::path tmp =
      out_file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("cannot write " + out_file.string() + ": " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw OSError("cannot write " + out_file.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out_file, ec);
  if (ec) {
    std::error_code ec2;
    std::filesystem::remove(tmp, ec2);
    throw OSError("cannot write " + out_file.string() + ": " + ec.message());
  }
}

}  // namespace tonewell::pdf
