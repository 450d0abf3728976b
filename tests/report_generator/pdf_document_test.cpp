// Whole reports, read back with poppler's tools: images, page starts,
// footers, fonts, page size and outside texts as they print.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "png_fixtures.h"
#include "support/files.h"
#include "tonewell/core/json.h"
#include "tonewell/report_generator/pdf_report.h"

namespace tonewell::report_generator::pdf_report {
namespace {

namespace fs = std::filesystem;

// Returns what the command prints and drops its error output and exit status. If the command
// cannot be started or prints nothing the result is empty, which the helpers below turn into a
// count of 0 or an empty line.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Single quotes make the shell take blanks and special characters in the path literally. The path
// itself must not contain a single quote.
std::string q(const fs::path& p) {
  std::string out = "'";
  out += p.string();
  out += '\'';
  return out;
}

// Counts matches that do not overlap, because each search goes on after the previous match. The
// searched text must not be empty, or the position would never advance.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Image rows of `pdfimages -list` (soft masks not counted).
int images(const fs::path& pdf) {
  std::istringstream in(run("pdfimages -list " + q(pdf)));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (std::regex_search(line, std::regex(R"(^\s*\d+\s+\d+\s+image\b)"))) ++n;
  return n;
}

// Gives 0 when no page count can be read, which the lower limit in the first test then reports.
int pages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = run("pdfinfo " + q(pdf));
  return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : 0;
}

// Pages count from 1. The same number as first and last page limits the output to one page, and
// the final dash sends it to standard output.
std::string page_text(const fs::path& pdf, int page) {
  return run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + q(pdf) + " -");
}

std::string first_line(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // Form feeds count as blank because pdftotext separates pages with them. The line is returned
  // unchanged, with its leading blanks.
  while (std::getline(in, line))
    if (line.find_first_not_of(" \f\t") != std::string::npos) return line;
  return "";
}

// Holds the inputs that the reports share: two JSON files, a signal and a temporary folder. Each
// test chooses only its figure folder and, where it matters, the source file name.
class WholeReport : public ::testing::Test {
 protected:
  void SetUp() override {
    analysis_ = dir_.write("noise_analysis.json", R"({"psd": {"f": [], "psd": []}, "tonal_peaks": [
        {"freq": 50.0, "amp_db": -20.0, "prominence": 23.4, "source": "stft_voting"},
        {"freq": 150.2, "amp_db": -30.0, "prominence": 9.8, "source": "robust_whitening"},
        {"freq": 1000.0, "amp_db": -50.0, "prominence": 3.1, "source": "stft_voting"}]})");
    std::string taps;
    // 101 equal coefficients, one more than the filter order of 100 given below; the comma goes
    // before each value but the first, as JSON allows none at the end.
    for (int i = 0; i < 101; ++i) taps += (i ? ", 0.01" : "0.01");
    design_ = dir_.write("design_result.json", R"({"pipeline": [
        {"type": "iir_notch", "center": 50.0, "Q": 30.0, "sos": [[1, -2, 1, 1, -1.9, 0.9]]},
        {"type": "iir_notch", "center": 150.2, "Q": 35.0, "sos": [[1, -2, 1, 1, -1.9, 0.9]]},
        {"type": "fir_lpf", "cutoff": 9000.0, "order": 100, "taps": [)" + taps + R"(]}],
      "design_notes": {"user_spec": {"min_tonal_suppression_db": 20.0, "max_notch_count": 3}},
      "metrics": {"tonal_suppression_db": 12.0, "snr_after_db": 10.0, "tonal_freq_hz": 50.0},
      "spec_evaluation": {"summary": "fail", "items": [
        {"name": "Tonal Suppression", "metric": "tonal_suppression_db", "spec_value": 20.0, "measured": 12.0,
         "margin": -8.0, "relation": ">=", "unit": "dB", "pass": false},
        {"name": "IIR Notch Count", "metric": "notch_count", "spec_value": 3, "measured": 2, "margin": 1,
         "relation": "<=", "unit": "count", "pass": true}]}})");
    // Two seconds at 48000 Hz that alternate between -0.3 and 0.3, so the signal has no DC offset
    // and stays well below full scale.
    samples_.assign(48000 * 2, 0.0f);
    for (std::size_t i = 0; i < samples_.size(); ++i) samples_[i] = (i % 2 ? 0.3f : -0.3f);
  }

  // The debug figure is written larger than the others, 900 by 600 against 480 by 300, so images
  // of two sizes pass through the report.
  void write_figures(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* f : testing::kFigureFiles)
      testing::write_png(folder / f, std::string(f) == "tonal_debug.png" ? 900 : 480,
                         std::string(f) == "tonal_debug.png" ? 600 : 300);
  }

  // The default name holds a tag, an ampersand and an accented letter, which have to print
  // literally. Each call writes to the same report.pdf, so a test must finish reading one report
  // before it makes the next.
  fs::path report(const fs::path& figures, const std::string& name = "a<b>&c \xC3\xA9.wav") {
    const fs::path out = dir_.path() / "report.pdf";
    EXPECT_EQ(generate_pdf(analysis_, design_, out, figures, 48000.0, std::span<const float>(samples_), name), out);
    return out;
  }

  testing::TempDir dir_{"whole"};
  std::string analysis_, design_;
  std::vector<float> samples_;
};

TEST_F(WholeReport, FiguresSectionsFootersFontsAndPageSize) {
  write_figures(dir_.path() / "figs");
  const fs::path pdf = report(dir_.path() / "figs");
  EXPECT_EQ(images(pdf), 13);  // tonal_debug.png twice

  const int n = pages(pdf);
  // Stops here if the file could not be read or is too short, since the pages before certain
  // sections are looked up below.
  ASSERT_GE(n, 6);
  std::vector<std::string> firsts;
  for (int p = 1; p <= n; ++p) {
    const std::string text = page_text(pdf, p);
    EXPECT_EQ(count(text, "Page " + std::to_string(p)), 1) << "footer of page " << p;
    firsts.push_back(first_line(text));
  }
  // Returns the number, counted from 1, of the first page whose first line equals the title
  // exactly, or 0 if the title starts no page.
  auto page_of = [&](const std::string& start) {
    for (int p = 0; p < n; ++p)
      if (firsts[p] == start) return p + 1;
    return 0;
  };
  const int figures = page_of("Input Signal Waveform");
  const int responses = page_of("IIR Notch Cascade Response");
  const int summary = page_of("Filter Design Summary");
  // Being greater than 1 also shows that the title was found and that a page comes before it,
  // which the text check on figures - 1 needs.
  EXPECT_GT(figures, 1);
  EXPECT_GT(responses, figures);
  EXPECT_GT(summary, responses);
  // The last three sections each start a page and fill just that one: with summary on page 9 the
  // details would be on 10, the notes on 11, and n would be 11.
  EXPECT_EQ(page_of("IIR Notch Detail Table"), summary + 1);
  EXPECT_EQ(page_of("Implementation Notes"), summary + 2);
  EXPECT_EQ(n, summary + 2);
  // The page before a section must still hold the end of the preceding one, so neither an empty
  // page nor other content may slip in between.
  const std::string before_figures = page_text(pdf, figures - 1);
  EXPECT_NE(before_figures.find("These recommendations provide practical options"), std::string::npos);
  EXPECT_NE(page_text(pdf, responses - 1).find("Notch Recommended?"), std::string::npos);

  const std::string fonts = run("pdffonts " + q(pdf));
  EXPECT_NE(fonts.find("NimbusSans-Regular"), std::string::npos);
  EXPECT_NE(fonts.find("NimbusSans-Bold"), std::string::npos);
  std::istringstream rows(fonts);
  std::string line;
  int font_rows = 0;
  while (std::getline(rows, line)) {
    // An embedded subset carries a tag and a plus sign before the font name, so both forms are
    // accepted; the heading lines are skipped.
    if (line.rfind("Nimbus", 0) == std::string::npos && line.find("+Nimbus") == std::string::npos) continue;
    ++font_rows;
    // Requires two yes columns side by side in the part of the row where pdffonts tells about
    // embedding, subsetting and Unicode mapping.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\s+yes\s+yes\s+)"))) << line;
  }
  EXPECT_EQ(font_rows, 4);
  EXPECT_NE(run("pdfinfo " + q(pdf)).find("612 x 792 pts (letter)"), std::string::npos);

  const std::string all = run("pdftotext " + q(pdf) + " -");
  EXPECT_EQ(count(all, "a<b>&c \xC3\xA9.wav"), 3);  // source line, summary, design summary table
  EXPECT_NE(all.find("Tonal suppression is below spec at ~50.0 Hz"), std::string::npos);
}

TEST_F(WholeReport, MissingFiguresKeepTitlesAndCaptions) {
  write_figures(dir_.path() / "figs");
  fs::remove(dir_.path() / "figs" / "pz_plot.png");
  // One file fewer gives one image fewer, 12 against 13, and the report is still made.
  EXPECT_EQ(images(report(dir_.path() / "figs")), 12);
  fs::create_directories(dir_.path() / "empty");
  const fs::path pdf = report(dir_.path() / "empty");
  // An existing but empty folder is no error either: the report has no images, while the titles
  // and captions checked below remain.
  EXPECT_EQ(images(pdf), 0);
  const std::string all = run("pdftotext " + q(pdf) + " -");
  EXPECT_NE(all.find("Pole-Zero Plot (Overall Pipeline)"), std::string::npos);
  EXPECT_NE(all.find("Poles and zeros indicate stability and notch sharpness."), std::string::npos);
  EXPECT_NE(all.find("Tonal Detection Debug Analysis"), std::string::npos);
}

TEST_F(WholeReport, AccentedAndGreekLettersPrint) {
  fs::create_directories(dir_.path() / "empty");
  const fs::path pdf = report(dir_.path() / "empty", "caf\xC3\xA9 \xC3\xBC \xCE\xA9 \xC2\xB5s.wav");
  // Each of these letters takes two bytes in UTF-8. The name must come back unchanged in the same
  // three places as in the first test.
  EXPECT_EQ(count(run("pdftotext " + q(pdf) + " -"), "caf\xC3\xA9 \xC3\xBC \xCE\xA9 \xC2\xB5s.wav"), 3);
  // A name that is not UTF-8 prints with a replacement character per bad byte.
  const fs::path bad = report(dir_.path() / "empty", "x\xFFy.wav");
  // The byte FF can occur nowhere in UTF-8, so it alone is replaced while the letters on both
  // sides stay.
  EXPECT_EQ(count(run("pdftotext " + q(bad) + " -"), "x\xEF\xBF\xBDy.wav"), 3);
}

}  // namespace
}  // namespace tonewell::report_generator::pdf_report
