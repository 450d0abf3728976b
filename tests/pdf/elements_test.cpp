// Images and the document write: what is checked when an element is made,
// where an image is placed, and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <cairo.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "tonewell/core/error.h"
#include "tonewell/pdf/story.h"

namespace tonewell::pdf {
namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& path, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  // The alpha of 0.5 on an ARGB32 surface makes cairo write a PNG with an alpha channel, which is
  // what the transparent image in the document test below depends on.
  cairo_set_source_rgba(cr, 0.1, 0.5, 0.2, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.string().c_str());
  cairo_surface_destroy(s);
}

TEST(PdfImages, ScaledCentredAndKeptWhole) {
  testing::TempDir dir("img");
  write_png(dir.path() / "a.png", 960, 600);
  write_png(dir.path() / "b.png", 200, 500);
  Story story;
  story.emplace_back(Spacer{1, 300});
  story.emplace_back(Image(dir.path() / "a.png", 450));
  story.emplace_back(Image(dir.path() / "b.png", 450));  // does not fit below: next page
  const TextMeasure m;
  const Layout layout = layout_story(story, m);
  ASSERT_EQ(layout.pages.size(), 2u);
  ASSERT_EQ(layout.pages[0].images.size(), 1u);
  const PlacedImage& a = layout.pages[0].images[0];
  EXPECT_DOUBLE_EQ(a.width, 450);
  // The width is cut from 960 to 450 and the height follows in proportion: 600 * 450 / 960 =
  // 281.25.
  EXPECT_DOUBLE_EQ(a.height, 281.25);
  // The frame starts at 78 and is 456 wide, so centring gives 78 + (456 - 450) / 2 = 81. The y
  // below is the top at 78 plus the 300 of the spacer.
  EXPECT_DOUBLE_EQ(a.x, 81);
  EXPECT_DOUBLE_EQ(a.y, 378);
  const PlacedImage& b = layout.pages[1].images.at(0);
  // Narrower than the 450 limit, so it keeps its own size and isn't enlarged. Its x is 78 + (456 -
  // 200) / 2.
  EXPECT_DOUBLE_EQ(b.width, 200);
  EXPECT_DOUBLE_EQ(b.x, 78 + 128);
  EXPECT_DOUBLE_EQ(b.y, 78);
  EXPECT_EQ(layout.pages[1].footer.text, "Page 2");
}

TEST(PdfImages, UnreadableAndOversizedImagesRaise) {
  testing::TempDir dir("bad");
  write_png(dir.path() / "ok.png", 40, 30);
  const std::string bytes = testing::read_file(dir.path() / "ok.png");
  // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the chunk before it. The
  // header stays intact, which means the fault shows only when the image data is read.
  dir.write("cut.png", bytes.substr(0, bytes.size() - 20));
  dir.write("text.png", "not an image");
  // The 24 bytes are the 8-byte signature, the length and type of the first chunk, then width and
  // height as big-endian 32-bit numbers at offsets 16 and 20. Setting each top byte to 0x7f turns
  // the width of 40 into 2130706472.
  std::string huge = bytes.substr(0, 24);
  huge[16] = huge[20] = '\x7f';  // 2 billion by 2 billion pixels declared
  dir.write("huge.png", huge);
  EXPECT_THROW(Image(dir.path() / "cut.png", 450), OSError);
  EXPECT_THROW(Image(dir.path() / "text.png", 450), OSError);
  EXPECT_THROW(Image(dir.path() / "absent.png", 450), OSError);
  // No pixel data follows the header, yet the error is ValueError and not the OSError of
  // unreadable files, so the declared size is judged first.
  EXPECT_THROW(Image(dir.path() / "huge.png", 450), ValueError);

  write_png(dir.path() / "tall.png", 100, 700);
  Story story;
  story.emplace_back(Paragraph("Before.", sample_style("BodyText")));
  // Making the element succeeds, since 100 is within the width limit and the image stays 700 high.
  // The height is held against the frame only during layout.
  story.emplace_back(Image(dir.path() / "tall.png", 450));
  const TextMeasure m;
  try {
    layout_story(story, m);
    ADD_FAILURE() << "an image taller than the frame was placed";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("too large for the frame"), std::string::npos) << e.what();
  }
  const fs::path out = dir.path() / "tall.pdf";
  EXPECT_THROW(build_pdf(story, out), RuntimeError);
  // The layout error must surface without leaving an output file behind.
  EXPECT_FALSE(fs::exists(out));
}

std::size_t number_after(const std::string& s, std::size_t pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  // Twenty characters hold the largest 64-bit number. Parsing stops at the first character that
  // isn't a digit, and stoull throws if there is no digit at all.
  return static_cast<std::size_t>(std::stoull(s.substr(pos, 20)));
}

std::string inflate_all(const std::string& data) {
  // Zeroing the struct leaves the allocator fields null, which tells zlib to use its default
  // allocators.
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  int rc = Z_OK;
  // The loop leaves on the end of the stream or on an error. Truncated input ends it too, because
  // inflate reports Z_BUF_ERROR once it can make no progress, and the check after the loop then
  // fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Undoes PNG row filters (PDF predictor 15) on 3-byte pixels.
std::string unpredict(const std::string& in, int width, int height) {
  const std::size_t row = 3 * static_cast<std::size_t>(width);
  std::string out(row * height, '\0');
  // Each encoded row has one filter byte before its pixels, so 97 by 61 pixels need (291 + 1) * 61
  // = 17812 bytes. Any other size returns an empty string, which the caller's size check reports.
  if (in.size() != (row + 1) * height) return {};
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data()) + (row + 1) * y;
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + row * y;
    const std::uint8_t* up = y > 0 ? dst - row : nullptr;
    for (std::size_t i = 0; i < row; ++i) {
      // The neighbours are the same channel one pixel to the left, the byte above and the one
      // above-left, all taken from output already decoded. Those outside the image count as 0.
      const int a = i >= 3 ? dst[i - 3] : 0, b = up ? up[i] : 0, c = (up && i >= 3) ? up[i - 3] : 0;
      int v = src[1 + i];
      switch (src[0]) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // The Paeth predictor picks the neighbour closest to a + b - c, with ties going to a,
          // then b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0,
          // and c is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      // PNG filters work modulo 256, so the cast has to drop the carry: 200 + 100 is stored as 44.
      dst[i] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

// Opaque images go into the file with their PNG data; the file's
// cross-references still point at every object and the image decodes to the
// PNG's pixels. An image shown twice is stored once; a transparent one is
// embedded as before.
TEST(PdfDocument, OpaqueImagesKeepTheirPngData) {
  testing::TempDir dir("pass");
  const int w = 97, h = 61;
  {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_flush(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Each channel follows its own formula, so swapped channels or axes would show. At x = 96,
        // y = 60 the pixel is red 192, green 5760 & 0xFF = 128 and blue 240; red and blue never
        // exceed a byte at this size.
        const std::uint32_t px = (std::uint32_t(x * 2) << 16) | (std::uint32_t((x * y) & 0xFF) << 8) | (y * 4);
        std::memcpy(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + 4 * x, &px, 4);
      }
    // Cairo requires a flush before its pixels are written directly and this call afterwards.
    cairo_surface_mark_dirty(s);
    ASSERT_EQ(cairo_surface_write_to_png(s, (dir.path() / "rgb.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
  }
  write_png(dir.path() / "alpha.png", 30, 20);
  Story story;
  story.emplace_back(Image(dir.path() / "rgb.png", 450));
  story.emplace_back(Image(dir.path() / "alpha.png", 450));
  story.emplace_back(PageBreak{});
  story.emplace_back(Image(dir.path() / "rgb.png", 200));
  const fs::path out = dir.path() / "doc.pdf";
  build_pdf(story, out);
  const std::string pdf = testing::read_file(out);

  const std::size_t sx = pdf.rfind("startxref");
  ASSERT_NE(sx, std::string::npos);
  // Skips the 9 letters of "startxref" and the line end to reach the byte offset of the
  // cross-reference table.
  const std::size_t table = number_after(pdf, sx + 10);
  ASSERT_EQ(pdf.compare(table, 5, "xref\n"), 0);
  const std::size_t nl = pdf.find('\n', table + 5);
  const std::size_t count = number_after(pdf, pdf.find(' ', table + 5) + 1);
  for (std::size_t k = 1; k < count; ++k) {
    // Entries are exactly 20 bytes: a 10-digit offset, a 5-digit generation and, at index 17, 'n'
    // for an object in use. Entry 0 heads the free list, so counting starts at 1.
    const std::string entry = pdf.substr(nl + 1 + 20 * k, 20);
    if (entry[17] != 'n') continue;
    const std::size_t off = std::stoull(entry.substr(0, 10));
    EXPECT_EQ(pdf.compare(off, std::to_string(k).size() + 6, std::to_string(k) + " 0 obj"), 0) << "object " << k;
  }

  std::vector<std::size_t> passed;
  for (std::size_t at = pdf.find("/DecodeParms"); at != std::string::npos; at = pdf.find("/DecodeParms", at + 1))
    passed.push_back(at);
  // One hit covers two rules: the opaque image shown on both pages is stored once, and the
  // transparent one doesn't take this route.
  ASSERT_EQ(passed.size(), 1u);
  const std::size_t open = pdf.rfind("<<", pdf.rfind("<< /Length", passed[0]) + 2);
  // The pattern includes "stream", so the end of the nested parameter dictionary isn't mistaken
  // for the end of the outer one. Its 10 characters are skipped to reach the first data byte.
  const std::size_t body = pdf.find(">>\nstream\n", passed[0] + 12) + 10;
  const std::string dict = pdf.substr(open, body - open);
  EXPECT_NE(dict.find("/Width 97"), std::string::npos) << dict;
  EXPECT_NE(dict.find("/Height 61"), std::string::npos) << dict;
  EXPECT_NE(dict.find("/Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 97"), std::string::npos) << dict;
  const std::size_t length = number_after(dict, dict.find("/Length ") + 8);
  // The declared length must lead exactly to the end marker; otherwise a reader would take too few
  // or too many bytes.
  EXPECT_EQ(pdf.compare(body + length, 10, "\nendstream"), 0);
  const std::string pixels = unpredict(inflate_all(pdf.substr(body, length)), w, h);
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(3 * w * h));
  cairo_surface_t* ref = cairo_image_surface_create_from_png((dir.path() / "rgb.png").c_str());
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, cairo_image_surface_get_data(ref) + y * cairo_image_surface_get_stride(ref) + 4 * x, 4);
      const auto* p = reinterpret_cast<const std::uint8_t*>(pixels.data()) + 3 * (y * w + x);
      // Cairo keeps a pixel as a native 32-bit value with red in the higher bits, while the stream
      // holds red, green and blue as successive bytes. Mismatches are counted so that a bad image
      // gives one failure instead of thousands.
      if (p[0] != ((px >> 16) & 0xFF) || p[1] != ((px >> 8) & 0xFF) || p[2] != (px & 0xFF)) ++wrong;
    }
  cairo_surface_destroy(ref);
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(pdf.find("/SMask"), std::string::npos);  // the transparent image, embedded by cairo
}

TEST(PdfDocument, WrittenInOneGoOrNotAtAll) {
  testing::TempDir dir("doc");
  Story story;
  story.emplace_back(Paragraph("One &amp; two.", sample_style("BodyText")));
  story.emplace_back(PageBreak{});
  story.emplace_back(PageBreak{});  // a page break on an empty page leaves an empty page
  story.emplace_back(Paragraph("Three.", sample_style("BodyText")));
  story.emplace_back(PageBreak{});  // a final page break adds no page
  const TextMeasure m;
  EXPECT_EQ(layout_story(story, m).pages.size(), 3u);
  const fs::path out = dir.path() / "doc.pdf";
  build_pdf(story, out);
  const std::string pdf = testing::read_file(out);
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_THROW(build_pdf(story, dir.path() / "absent" / "doc.pdf"), OSError);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // Only doc.pdf may remain. The iterator lists folders as well, so creating the absent folder, or
  // leaving a partial file here, would raise the count.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tonewell::pdf
