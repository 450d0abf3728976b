// Styles and page elements: what is checked and read when an element is made.
#include <cairo.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "tonewell/core/error.h"
#include "tonewell/pdf/image_data.h"
#include "tonewell/pdf/story.h"

namespace tonewell::pdf {

const char* face_name(Face f) {
  switch (f) {
    case Face::Regular: return "Helvetica";
    case Face::Bold: return "Helvetica-Bold";
    case Face::Italic: return "Helvetica-Oblique";
    case Face::BoldItalic: return "Helvetica-BoldOblique";
  }
  // Reached only for a value outside the enumerators; the function must return a name in that case
  // too.
  return "Helvetica";
}

// The flags can add bold or italic to the base face but not remove them: Bold with italic set
// gives BoldItalic, and Bold with neither flag stays Bold.
Face combine_face(Face base, bool bold, bool italic) {
  const bool b = bold || base == Face::Bold || base == Face::BoldItalic;
  const bool i = italic || base == Face::Italic || base == Face::BoldItalic;
  return b ? (i ? Face::BoldItalic : Face::Bold) : (i ? Face::Italic : Face::Regular);
}

ParagraphStyle sample_style(std::string_view name) {
  if (name == "BodyText") return {"BodyText", Face::Regular, 10, 12, 6, 0};
  if (name == "Heading1") return {"Heading1", Face::Bold, 18, 22, 0, 6};
  if (name == "Heading3") return {"Heading3", Face::BoldItalic, 12, 14, 12, 6};
  throw KeyError("Style '" + std::string(name) + "' not found in stylesheet");
}

// The runs are parsed from the member, since the argument has already been moved from. Members are
// initialised in declaration order, so markup has to be declared before runs.
Paragraph::Paragraph(std::string markup_text, ParagraphStyle paragraph_style)
    : markup(std::move(markup_text)), style(std::move(paragraph_style)), runs(parse_markup(markup)) {}

// This and the next four makers set only the fields their kind uses, the same ones that the Table
// constructor reads for that kind; the rest keep their defaults.
TableCommand background(CellRange r, Color c) {
  TableCommand t{TableCommand::Kind::Background, r};
  t.color = c;
  return t;
}
TableCommand text_color(CellRange r, Color c) {
  TableCommand t{TableCommand::Kind::TextColor, r};
  t.color = c;
  return t;
}
TableCommand font(CellRange r, Face f) {
  TableCommand t{TableCommand::Kind::Font, r};
  t.face = f;
  return t;
}
TableCommand align(CellRange r, Align a) {
  TableCommand t{TableCommand::Kind::Align, r};
  t.align = a;
  return t;
}
TableCommand grid(CellRange r, double width, Color c) {
  TableCommand t{TableCommand::Kind::Grid, r};
  t.line_width = width;
  t.color = c;
  return t;
}

// Brings all rows to one width, then resolves the commands into one style per cell. Commands are
// applied in the order given, so where ranges overlap the later one wins for the property it sets.
Table::Table(std::vector<std::vector<std::string>> table_rows, std::vector<double> widths,
             const std::vector<TableCommand>& commands)
    : rows(std::move(table_rows)), col_widths(std::move(widths)) {
  std::size_t ncols = col_widths.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  for (auto& r : rows) {
    // Short rows are padded with empty cells, so that rows and styles can be indexed by the same
    // row and column.
    r.resize(ncols);
    for (auto& cell : r) cell = valid_utf8(cell);
  }
  // Since ncols is at least the number of widths, this fires only when some row is longer than the
  // width list: a row of 4 cells with 3 widths is refused, a row of 2 is padded.
  if (!col_widths.empty() && col_widths.size() != ncols)
    throw ValueError("table has " + std::to_string(ncols) + " columns but " +
                     std::to_string(col_widths.size()) + " column widths");
  const int nr = static_cast<int>(rows.size()), nc = static_cast<int>(ncols);
  styles.assign(rows.size(), std::vector<CellStyle>(ncols));
  for (const auto& cmd : commands) {
    // Negative indices count from the end: with 5 rows, -1 becomes 4. An index still out of range
    // is clipped by the loop bounds below.
    auto fix = [](int v, int n) { return v < 0 ? v + n : v; };
    const int c0 = fix(cmd.cells.col0, nc), c1 = fix(cmd.cells.col1, nc);
    const int r0 = fix(cmd.cells.row0, nr), r1 = fix(cmd.cells.row1, nr);
    // The grid belongs to the whole table: its cell range is ignored, and a later grid command
    // replaces an earlier one.
    if (cmd.kind == TableCommand::Kind::Grid) {
      grid_line = std::make_pair(cmd.line_width, cmd.color);
      continue;
    }
    for (int r = std::max(r0, 0); r <= std::min(r1, nr - 1); ++r) {
      for (int c = std::max(c0, 0); c <= std::min(c1, nc - 1); ++c) {
        CellStyle& s = styles[r][c];
        switch (cmd.kind) {
          case TableCommand::Kind::Background: s.background = cmd.color; break;
          case TableCommand::Kind::TextColor: s.color = cmd.color; break;
          case TableCommand::Kind::Font: s.face = cmd.face; break;
          case TableCommand::Kind::Align: s.align = cmd.align; break;
          case TableCommand::Kind::Grid: break;
        }
      }
    }
  }
}

// Image elements share this object through shared_ptr, so the surface is released when the last
// holder goes.
ImageData::~ImageData() {
  if (surface) cairo_surface_destroy(surface);
}

namespace {

// Pixel counts beyond this are refused before any decoding (the largest
// figure is 1800 x 1200).
constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The decoded images still held by some element, by file and its state on
// disk: a file shown twice in a story is decoded once (and its elements then
// share one surface). A file rewritten since is decoded again.
using ImageKey = std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type::rep>;

std::mutex& image_cache_mutex() {
  static std::mutex m;
  return m;
}

// Weak pointers let the cache find images without keeping them alive. The map has no locking of
// its own; callers must hold image_cache_mutex.
std::map<ImageKey, std::weak_ptr<ImageData>>& image_cache() {
  static std::map<ImageKey, std::weak_ptr<ImageData>> cache;
  return cache;
}

// Any file system error gives no key, and the image is then decoded without being cached, leaving
// the error to be reported by the actual read.
std::optional<ImageKey> image_key(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(abs, ec);
  if (ec) return std::nullopt;
  const auto mtime = std::filesystem::last_write_time(abs, ec);
  if (ec) return std::nullopt;
  return ImageKey{abs.string(), size, mtime.time_since_epoch().count()};
}

struct ByteReader {
  const std::string* bytes;
  std::size_t pos = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<ByteReader*>(closure);
  // pos never passes the end of the data, so the subtraction cannot wrap. A request for more than
  // is left fails as a whole instead of delivering a part.
  if (r->bytes->size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// The joined IDAT chunks of a PNG held in `bytes` when it is 8-bit RGB, not
// interlaced and without a transparency chunk; empty otherwise.
std::string png_rgb_stream(const std::string& bytes) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the 8-byte signature plus a full IHDR chunk: 4 length, 4 type, 13 data and 4
  // checksum.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), kSig, 8) != 0) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  std::size_t pos = 8;
  bool header_ok = false;
  while (bytes.size() - pos >= 12) {
    const std::uint32_t len = be32(b + pos);
    const std::string type(bytes.data() + pos + 4, 4);
    // Comparing with what remains after the 12 bytes of chunk overhead avoids adding to pos first,
    // and guarantees that the step at the end of the loop stays within the data.
    if (len > bytes.size() - pos - 12) return {};
    const unsigned char* body = b + pos + 8;
    if (type == "IHDR") {
      // bit depth 8, colour type 2 (RGB), standard compression and filtering, no interlace
      header_ok = len == 13 && body[8] == 8 && body[9] == 2 && body[10] == 0 && body[11] == 0 && body[12] == 0;
      if (!header_ok) return {};
    } else if (type == "tRNS" || type == "PLTE") {
      return {};
    } else if (type == "IDAT") {
      // The pieces are joined still compressed, because the IDAT chunks of a PNG together form one
      // zlib stream.
      out.append(reinterpret_cast<const char*>(body), len);
    } else if (type == "IEND") {
      return header_ok ? out : std::string();
    }
    pos += 12 + static_cast<std::size_t>(len);
  }
  // The chunks ran out before an IEND, so whatever was collected is discarded.
  return {};
}

}  // namespace

Image::Image(const std::filesystem::path& file, std::optional<double> max_width) : path(file) {
  {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 24> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The first 24 bytes hold the signature, the IHDR length and type, then width at offset 16 and
    // height at 20. Anything else skips the size test and is left for the decoder to judge.
    if (in.gcount() == 24 && std::equal(kSig, kSig + 8, head.begin()) &&
        std::string(head.begin() + 12, head.begin() + 16) == "IHDR") {
      const std::uint64_t w = be32(head.data() + 16), h = be32(head.data() + 20);
      // Both factors are below 2^32, so the product fits in 64 bits.
      if (w * h > kMaxImagePixels)
        throw ValueError("image file " + file.string() + " is too large (" + std::to_string(w) + " x " +
                         std::to_string(h) + " pixels)");
    }
  }
  const std::optional<ImageKey> key = image_key(file);
  std::shared_ptr<ImageData> d;
  if (key) {
    std::lock_guard<std::mutex> lock(image_cache_mutex());
    auto& cache = image_cache();
    // Dropping expired entries on each keyed lookup keeps the map from growing with images that no
    // element holds any more.
    for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
    // lock() gives null if the last holder let go in the meantime, and the file is then decoded
    // again.
    if (auto found = cache.find(*key); found != cache.end()) d = found->second.lock();
  }
  if (!d) {
    // Read whole, so that the pixels decoded and the bytes kept for the PDF
    // come from the same file contents; a file that cannot be read is left
    // to cairo to report.
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in && !in.eof()) bytes.clear();
    }
    cairo_surface_t* s = nullptr;
    if (!bytes.empty()) {
      ByteReader reader{&bytes};
      s = cairo_image_surface_create_from_png_stream(read_bytes, &reader);
    } else {
      s = cairo_image_surface_create_from_png(file.string().c_str());
    }
    const cairo_status_t st = cairo_surface_status(s);
    // Cairo reports failure through the status of the returned surface, not a null pointer, so
    // even a failed surface is destroyed; the status was copied beforehand for the message.
    if (st != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      throw OSError("cannot read image file " + file.string() + ": " + cairo_status_to_string(st));
    }
    d = std::make_shared<ImageData>();
    d->surface = s;
    // The stream is kept only for an opaque surface; for other formats, and when the file could
    // not be read into bytes, it stays empty.
    if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24) d->png_rgb_stream = png_rgb_stream(bytes);
    if (key) {
      std::lock_guard<std::mutex> lock(image_cache_mutex());
      // Decoding ran without the lock, so two threads may decode the same file at once; the later
      // one replaces the entry and both results remain valid.
      image_cache()[*key] = d;
    }
  }
  cairo_surface_t* s = d->surface;
  pixel_width = cairo_image_surface_get_width(s);
  pixel_height = cairo_image_surface_get_height(s);
  data = std::move(d);
  width = pixel_width;
  height = pixel_height;
  // Images are only ever shrunk, with the proportions kept: 1800 x 1200 with a maximum width of
  // 450 gives a factor of 0.25 and a height of 300. The pixel counts stay unchanged.
  if (max_width && width > *max_width && width > 0) {
    const double k = *max_width / width;
    width = *max_width;
    height *= k;
  }
}

}  // namespace tonewell::pdf
