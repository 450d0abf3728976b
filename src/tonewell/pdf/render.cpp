// Rendering the laid-out pages with cairo's PDF surface, in memory, and the
// single write of the finished file.
#include <cairo-pdf.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/pdf/image_data.h"
#include "tonewell/pdf/text_impl.h"

namespace tonewell::pdf {

namespace {

// cairo's write callback; `closure` is the string that render_pages() fills. An exception must not
// pass through cairo's C code, so it becomes a status, which render_pages() looks for once the
// surface is finished.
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
  // Pango places a layout by its top left corner, so the distance from there to its baseline is
  // taken off. If that is 9 points and t.baseline is 110, the layout goes at 101.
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
  // Surfaces of equal size may have different strides, so rows are compared one by one and bytes
  // past the row's need are left out.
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

// The image each placed image is drawn from: images with the same pixels
// (a figure shown twice) share one, so the file holds their pixels once and
// they are compressed once.
std::vector<const ImageData*> shared_images(const Layout& layout) {
  // `out` gets one entry per placed image in page order, the order in which render_pages() takes
  // its sources. The first image with given pixels stands for later equal ones. The pointers are
  // borrowed from the layout.
  std::vector<const ImageData*> distinct, out;
  for (const Page& page : layout.pages)
    for (const PlacedImage& im : page.images) {
      const ImageData* use = nullptr;
      for (const ImageData* d : distinct)
        if (same_pixels(d->surface, im.data->surface)) {
          use = d;
          break;
        }
      if (!use) {
        use = im.data.get();
        distinct.push_back(use);
      }
      out.push_back(use);
    }
  return out;
}

// ---- Images passed through from their PNG files ----
//
// cairo compresses every image it embeds again. A PNG file's own compressed
// data is already what a PDF reader can decode (Flate with PNG predictors),
// so for those images the pages are drawn with a stand-in of the same size
// and one distinct colour each, and the stand-in's data in the finished file
// is then replaced by the file's, the cross-reference table moved to match.

struct StandIn {
  cairo_surface_t* surface = nullptr;
  const ImageData* image = nullptr;
  std::uint8_t rgb[3] = {0, 0, 0};
};

// A colour per stand-in, never grey (cairo would store a grey image with one
// channel).
void stand_in_colour(std::size_t k, std::uint8_t rgb[3]) {
  // k = 0 gives (0, 0, 128), k = 1 gives (1, 0, 129) and k = 256 gives (0, 1, 128). Blue is red
  // with its top bit flipped, so the two always differ. Colours are distinct for k below 65536.
  rgb[0] = static_cast<std::uint8_t>(k & 0xFF);
  rgb[1] = static_cast<std::uint8_t>((k >> 8) & 0xFF);
  rgb[2] = static_cast<std::uint8_t>(rgb[0] ^ 0x80);
}

// A 2 x 2 image: drawn scaled to the place of the image it stands for, it
// costs cairo next to nothing to compress.
constexpr int kStandInSize = 2;

// The caller must destroy the result. Null means failure, and render_pdf() then draws the real
// image.
cairo_surface_t* make_stand_in(const std::uint8_t rgb[3]) {
  const int w = kStandInSize, h = kStandInSize;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // cairo requires a flush before its pixel memory is written directly and mark_dirty afterwards.
  // A pixel of this format is a 32-bit word whose top byte is unused.
  cairo_surface_flush(s);
  const std::uint32_t px = (std::uint32_t(rgb[0]) << 16) | (std::uint32_t(rgb[1]) << 8) | rgb[2];
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::fill(row, row + w, px);
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Skips white space, reads a decimal number and leaves `pos` right after it, so calls can be
// chained. Leading zeros are fine: "0000000017" gives 17.
std::optional<std::size_t> parse_uint(const std::string& s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return std::nullopt;
  std::size_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Tested before multiplying, so that v * 10 + 9 still fits.
    if (v > (SIZE_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(s[pos++] - '0');
  }
  return v;
}

// The number after `key` inside dict text, e.g. "/Width 840".
std::optional<std::size_t> dict_uint(const std::string& dict, const std::string& key) {
  // The space keeps "/Width" from matching a longer key with the same beginning.
  const std::size_t at = dict.find(key + " ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + key.size();
  return parse_uint(dict, pos);
}

struct Xref {
  std::size_t table = 0;                 // offset of "xref"
  std::size_t first_entry = 0;           // offset of entry 0
  std::vector<std::size_t> offsets;      // per object; SIZE_MAX for a free entry
};

// Accepts a single section that starts at object 0, with entries of 20 bytes. Entry k then lies at
// first_entry + 20 * k, and an index into `offsets` is an object number. With no result,
// render_pdf() falls back to drawing the real images.
std::optional<Xref> parse_xref(const std::string& pdf) {
  const std::size_t sx = pdf.rfind("startxref");
  if (sx == std::string::npos) return std::nullopt;
  std::size_t pos = sx + 9;
  const auto table = parse_uint(pdf, pos);
  if (!table || pdf.compare(*table, 5, "xref\n") != 0) return std::nullopt;
  pos = *table + 5;
  const auto first = parse_uint(pdf, pos);
  const auto count = parse_uint(pdf, pos);
  if (!first || *first != 0 || !count || pos >= pdf.size() || pdf[pos] != '\n') return std::nullopt;
  Xref x;
  x.table = *table;
  x.first_entry = pos + 1;
  // Dividing instead of computing 20 * count avoids overflow, and the test keeps the reads below
  // inside the file.
  if (pdf.size() < x.first_entry || (pdf.size() - x.first_entry) / 20 < *count) return std::nullopt;
  for (std::size_t k = 0; k < *count; ++k) {
    const std::size_t e = x.first_entry + 20 * k;
    // In "0000000015 00000 n" the kind stands at offset 17, after ten digits, a space, five digits
    // and a space. The offset must fill all ten digits, because substitute_images() overwrites
    // exactly that width.
    const char kind = pdf[e + 17];
    if (kind == 'f') {
      x.offsets.push_back(SIZE_MAX);
    } else if (kind == 'n') {
      std::size_t p = e;
      const auto off = parse_uint(pdf, p);
      if (!off || p != e + 10 || *off >= pdf.size()) return std::nullopt;
      x.offsets.push_back(*off);
    } else {
      return std::nullopt;
    }
  }
  return x;
}

// The first three bytes of a Flate stream's decoded data.
std::optional<std::array<std::uint8_t, 3>> first_pixel(const char* data, std::size_t len) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::array<std::uint8_t, 3> px{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  // Three bytes of output are wanted, so capping the input to what uInt holds loses nothing. A
  // stream that ends or fails before that leaves avail_out above zero and gives no result.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
  z.next_out = px.data();
  z.avail_out = 3;
  int rc = Z_OK;
  while (z.avail_out > 0 && rc == Z_OK) rc = inflate(&z, Z_NO_FLUSH);
  inflateEnd(&z);
  if (z.avail_out != 0) return std::nullopt;
  return px;
}

// `pdf` with every stand-in's data replaced by its image's PNG data; none
// when the file is not laid out as expected or a stand-in is not found.
std::optional<std::string> substitute_images(const std::string& pdf, const std::vector<StandIn>& stand_ins) {
  const std::optional<Xref> xref = parse_xref(pdf);
  if (!xref) return std::nullopt;
  struct Edit {
    std::size_t start, end;  // the bytes replaced
    std::string text;
  };
  // Collected against offsets in the old file and applied in one pass later, so the offsets in
  // `xref` stay right while dictionaries are being read.
  std::vector<Edit> edits;
  std::vector<bool> found(stand_ins.size(), false);
  for (std::size_t at = pdf.find("/Subtype /Image"); at != std::string::npos && at < xref->table;
       at = pdf.find("/Subtype /Image", at + 1)) {
    const std::size_t open = pdf.rfind("<<", at);
    const std::size_t close = pdf.find(">>\nstream\n", at);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    const std::string dict = pdf.substr(open, close - open);
    if (dict.find("<<", 2) != std::string::npos) return std::nullopt;  // nested: not cairo's plain image
    if (dict.find("/ColorSpace /DeviceRGB") == std::string::npos ||
        dict.find("/BitsPerComponent 8") == std::string::npos ||
        dict.find("/Filter /FlateDecode") == std::string::npos || dict.find("/SMask") != std::string::npos ||
        dict.find("/Decode") != std::string::npos)
      continue;
    const auto width = dict_uint(dict, "/Width"), height = dict_uint(dict, "/Height");
    const std::size_t lk = dict.find("/Length ");
    if (!width || !height || lk == std::string::npos) return std::nullopt;
    // The length, stored directly or in an object of its own.
    std::size_t p = lk + 8;
    // In "/Length 12 0 R" the second number and the R show a reference, so the length is read from
    // object 12. In "/Length 345" followed by another key, 345 is the length itself. `length_end`
    // marks where either form ends.
    const auto a = parse_uint(dict, p);
    std::size_t length_end = p;
    std::optional<std::size_t> length = a;
    {
      std::size_t q = p;
      const auto gen = parse_uint(dict, q);
      if (gen && q + 2 <= dict.size() && dict.compare(q, 2, " R") == 0) {
        if (!a || *a >= xref->offsets.size() || xref->offsets[*a] == SIZE_MAX) return std::nullopt;
        std::size_t o = xref->offsets[*a];
        const auto num = parse_uint(pdf, o);
        const auto g = parse_uint(pdf, o);
        if (!num || *num != *a || !g || pdf.compare(o, 4, " obj") != 0) return std::nullopt;
        o += 4;
        length = parse_uint(pdf, o);
        length_end = q + 2;
      }
    }
    // The 10 is the length of ">>\nstream\n".
    const std::size_t data_start = close + 10;
    if (!length || *length > pdf.size() - data_start) return std::nullopt;
    const auto px = first_pixel(pdf.data() + data_start, *length);
    if (!px) continue;
    for (std::size_t k = 0; k < stand_ins.size(); ++k) {
      const StandIn& si = stand_ins[k];
      // Colour and size must both match, so a larger image whose first pixel happens to have the
      // same colour is not replaced.
      if (std::memcmp(px->data(), si.rgb, 3) != 0 || *width != kStandInSize || *height != kStandInSize) continue;
      const std::string& stream = si.image->png_rgb_stream;
      const int real_w = cairo_image_surface_get_width(si.image->surface);
      const int real_h = cairo_image_surface_get_height(si.image->surface);
      // The length is written directly even where it was a reference. `lk` and `length_end` are
      // offsets into `dict`, so this step comes first; the keys changed afterwards are looked up
      // again in `text`.
      std::string text = dict.substr(0, lk) + "/Length " + std::to_string(stream.size()) +
                         dict.substr(length_end);
      for (const auto& [key, value] : {std::pair{"/Width ", real_w}, std::pair{"/Height ", real_h}}) {
        const std::size_t kp = text.find(key);
        std::size_t vp = kp + std::strlen(key);
        if (kp == std::string::npos || !parse_uint(text, vp)) return std::nullopt;
        text.replace(kp, vp - kp, key + std::to_string(value));
      }
      // The parameters go right after the filter name, whose search text is 20 characters long.
      // The reader needs the columns to find the rows: a decoded PNG row is one filter byte plus 3
      // bytes per pixel, so 840 pixels make 1 + 3 * 840 = 2521 bytes.
      const std::size_t filter = text.find("/Filter /FlateDecode") + 20;
      text.insert(filter, "\n   /DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns " +
                              std::to_string(real_w) + " >>");
      text += ">>\nstream\n";
      text += stream;
      edits.push_back({open, data_start + *length, std::move(text)});
      found[k] = true;
      break;
    }
  }
  if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;
  std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.start < y.start; });
  for (std::size_t k = 1; k < edits.size(); ++k)
    if (edits[k].start < edits[k - 1].end) return std::nullopt;
  // Where a byte of the old file lands in the new one (bytes outside edits).
  const auto moved = [&](std::size_t off) {
    // If 300 bytes at 1000 are replaced by 5000, offset 1000 stays and offset 2000 becomes 6700.
    // The early exit relies on the edits being sorted. The sum is signed because an edit may also
    // shorten the file.
    std::ptrdiff_t delta = 0;
    for (const Edit& e : edits) {
      if (e.start >= off) break;
      delta += static_cast<std::ptrdiff_t>(e.text.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
    }
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(off) + delta);
  };
  std::string out;
  out.reserve(pdf.size());
  std::size_t from = 0;
  for (const Edit& e : edits) {
    out.append(pdf, from, e.start - from);
    out += e.text;
    from = e.end;
  }
  out.append(pdf, from, std::string::npos);
  for (std::size_t k = 0; k < xref->offsets.size(); ++k) {
    if (xref->offsets[k] == SIZE_MAX) continue;
    std::string digits = std::to_string(moved(xref->offsets[k]));
    if (digits.size() > 10) return std::nullopt;
    // Padding to ten digits keeps the size of the entry, so the computed places of the later
    // entries remain right.
    digits.insert(0, 10 - digits.size(), '0');
    out.replace(moved(xref->first_entry + 20 * k), 10, digits);
  }
  // Searching from the end finds the trailer's own keyword, not a chance match in the image data.
  // This comes last because the new number may have more digits and shift what follows it.
  const std::size_t sx = out.rfind("startxref");
  const std::size_t eof = out.find("%%EOF", sx);
  if (sx == std::string::npos || eof == std::string::npos) return std::nullopt;
  out.replace(sx, eof - sx, "startxref\n" + std::to_string(moved(xref->table)) + "\n");
  return out;
}

}  // namespace

namespace {

// Draws the pages, each placed image from `sources` (one per placed image,
// in page order).
std::string render_pages(const Layout& layout, const TextMeasure& measure,
                         const std::vector<cairo_surface_t*>& sources) {
  // Filled through the callback until the surface is finished, so it must outlive the surface.
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &bytes, kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  PangoContext* ctx = pango_font_map_create_context(measure.impl().font_map);
  TextMeasure::Impl::configure(ctx);
  pango_cairo_update_context(cr, ctx);
  // The update takes settings over from the cairo target, so the configuration is applied once
  // more after it.
  TextMeasure::Impl::configure(ctx);

  std::size_t next_source = 0;
  for (const Page& page : layout.pages) {
    // Later drawing covers earlier: cell backgrounds go first, then images, text and grid rules. A
    // background drawn after the text would hide it.
    for (const PlacedRect& r : page.rects) {
      cairo_set_source_rgb(cr, r.color.r, r.color.g, r.color.b);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill(cr);
    }
    for (const PlacedImage& im : page.images) {
      // The index advances before the size test, so a skipped image does not shift the sources of
      // those after it.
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
  // Finishing writes the end of the file into `bytes`, so it comes before the status is read and
  // before `bytes` is returned; a failure in that last write is then seen too.
  cairo_surface_finish(surface);
  const cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(std::string("PDF rendering failed: ") + cairo_status_to_string(st));
  return bytes;
}

}  // namespace

std::string render_pdf(const Layout& layout, const TextMeasure& measure) {
  const std::vector<const ImageData*> images = shared_images(layout);
  std::vector<cairo_surface_t*> real, drawn;
  std::vector<StandIn> stand_ins;
  std::map<const ImageData*, cairo_surface_t*> stand_in_of;
  struct Release {
    std::vector<StandIn>& s;
    ~Release() {
      for (StandIn& si : s) cairo_surface_destroy(si.surface);
    }
  } release{stand_ins};
  for (const ImageData* d : images) {
    real.push_back(d->surface);
    cairo_surface_t* use = d->surface;
    if (!d->png_rgb_stream.empty()) {
      if (auto it = stand_in_of.find(d); it != stand_in_of.end()) {
        use = it->second;
      } else {
        StandIn si;
        si.image = d;
        stand_in_colour(stand_ins.size(), si.rgb);
        si.surface = make_stand_in(si.rgb);
        if (si.surface) {
          stand_ins.push_back(si);
          stand_in_of[d] = si.surface;
          use = si.surface;
        }
      }
    }
    drawn.push_back(use);
  }
  if (stand_ins.empty()) return render_pages(layout, measure, real);
  // If the substitution gives nothing, the pages are drawn a second time with the real images.
  if (std::optional<std::string> done = substitute_images(render_pages(layout, measure, drawn), stand_ins))
    return std::move(*done);
  return render_pages(layout, measure, real);
}

void build_pdf(const Story& story, const std::filesystem::path& out_file) {
  const TextMeasure measure;
  build_pdf(story, measure, out_file);
}

void build_pdf(const Story& story, const TextMeasure& measure, const std::filesystem::path& out_file) {
  // Layout and rendering are done in memory before a file is opened, so an error in them leaves
  // the disk untouched.
  const Layout layout = layout_story(story, measure);
  const std::string bytes = render_pdf(layout, measure);

  // Written beside the target under a temporary name, then moved into place,
  // so that a failure leaves no new or partial file.
  std::random_device rd;
  // The name lies in the target's directory, so the rename stays within one file system. Process
  // id and random number keep parallel writers apart.
  const std::filesystem::path tmp =
      out_file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("cannot write " + out_file.string() + ": " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may be written as late as here, so the stream is tested after closing; a full
    // disk may show up just then.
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
    // The form with an error code does not throw, so a failed removal cannot take the place of the
    // error reported below.
    std::filesystem::remove(tmp, ec2);
    throw OSError("cannot write " + out_file.string() + ": " + ec.message());
  }
}

}  // namespace tonewell::pdf
