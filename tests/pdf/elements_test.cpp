// Images and the document write: what is checked when an element is made,
// where an image is placed, and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>

#include "support/files.h"
#include "tonewell/core/error.h"
#include "tonewell/pdf/story.h"

namespace tonewell::pdf {
namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& path, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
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
  EXPECT_DOUBLE_EQ(a.height, 281.25);
  EXPECT_DOUBLE_EQ(a.x, 81);
  EXPECT_DOUBLE_EQ(a.y, 378);
  const PlacedImage& b = layout.pages[1].images.at(0);
  EXPECT_DOUBLE_EQ(b.width, 200);
  EXPECT_DOUBLE_EQ(b.x, 78 + 128);
  EXPECT_DOUBLE_EQ(b.y, 78);
  EXPECT_EQ(layout.pages[1].footer.text, "Page 2");
}

TEST(PdfImages, UnreadableAndOversizedImagesRaise) {
  testing::TempDir dir("bad");
  write_png(dir.path() / "ok.png", 40, 30);
  const std::string bytes = testing::read_file(dir.path() / "ok.png");
  dir.write("cut.png", bytes.substr(0, bytes.size() - 20));
  dir.write("text.png", "not an image");
  std::string huge = bytes.substr(0, 24);
  huge[16] = huge[20] = '\x7f';  // 2 billion by 2 billion pixels declared
  dir.write("huge.png", huge);
  EXPECT_THROW(Image(dir.path() / "cut.png", 450), OSError);
  EXPECT_THROW(Image(dir.path() / "text.png", 450), OSError);
  EXPECT_THROW(Image(dir.path() / "absent.png", 450), OSError);
  EXPECT_THROW(Image(dir.path() / "huge.png", 450), ValueError);

  write_png(dir.path() / "tall.png", 100, 700);
  Story story;
  story.emplace_back(Paragraph("Before.", sample_style("BodyText")));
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
  EXPECT_FALSE(fs::exists(out));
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
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tonewell::pdf
