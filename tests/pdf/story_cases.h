/*
 * Each case function returns a fresh Story, an ordered list of paragraphs, spacers, tables and
 * page breaks, and keeps nothing between calls. Text is mostly appended through add_title and
 * add_para, which add a paragraph and then the gap below it; the gap is an element of its own and
 * can itself meet the end of a page. The cases differ in what they strain, such as long tables,
 * very wide words, cells with several lines and forced breaks. Texts, sizes and gaps have to
 * change together with the reference generator, because the stored layouts depend on them.
 */
#pragma once
// The stories whose ReportLab layouts tests/reference/pdf_layout.json holds
// (tests/reference/gen/pdf_layout.py builds the same ones).
#include "tonewell/core/format.h"
#include <string>

#include "tonewell/pdf/story.h"

namespace tonewell::testing {

// Takes Heading1 and replaces only its font size; the other style values stay as the sample style
// has them. The text is markup, so anything that looks like a tag or an entity has to arrive
// escaped.
inline void add_title(pdf::Story& s, const std::string& text, double size = 18) {
  pdf::ParagraphStyle st = pdf::sample_style("Heading1");
  st.font_size = size;
  s.emplace_back(pdf::Paragraph(text, st));
  s.emplace_back(pdf::Spacer{1, 6});
}

inline void add_para(pdf::Story& s, const std::string& text, const std::string& style = "BodyText",
                     double space = 8) {
  s.emplace_back(pdf::Paragraph(text, pdf::sample_style(style)));
  s.emplace_back(pdf::Spacer{1, space});
}

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Ends with a space, so that repeated copies join with a gap between the sentences.
inline const std::string kFiller =
    "The engineering report flows its paragraphs over the page from top to bottom, "
    "and a paragraph that does not fit is split between its lines. ";

inline const std::string kNotes =
    "\n<b>Tonal Suppression Measurement:</b><br/>\n"
    "- Suppression is computed from the Welch PSD of the input and filtered signals at the selected tonal "
    "frequency.<br/>\n"
    "- Suppression (dB) = 10*log10(PSD_before(f0) / PSD_after(f0)).<br/><br/>\n"
    "\n"
    "<b>SNR Measurement:</b><br/>\n"
    "- SNR is estimated from PSD statistics, optionally excluding narrow bands around notch frequencies.<br/>\n"
    "- total_power = sum(PSD), noise_power ~= median(PSD)*N_bins, signal_power = total_power - "
    "noise_power.<br/>\n"
    "- SNR(dB) = 10*log10(signal_power / noise_power). If signal_power &lt;= 0 under this estimator, SNR is "
    "reported as N/A.<br/><br/>\n"
    "- Note: For tone-dominant signals or near numerical-noise-floor inputs, broadband SNR may be "
    "non-representative; interpret SNR together with tonal suppression and the before/after PSD.<br/><br/>\n"
    "\n";

inline pdf::Story case_title() {
  pdf::Story s;
  add_title(s, "Tonewell Noise Analysis &amp; Filter Design Report", 22);
  // Once the entities are decoded the name holds a literal b in angle brackets and an ampersand.
  // Unescaped, the b would open bold text that is never closed.
  add_para(s, "<b>Source File:</b> a&lt;b&gt;&amp;c \xC3\xA9.wav");
  add_para(s, "<b>Sampling Rate:</b> 48000.0 Hz");
  add_title(s, "User Specifications", 16);
  return s;
}

inline pdf::Story case_health() {
  using namespace pdf;
  Story s;
  add_title(s, "System Health Check", 16);
  // Cell ranges are written column, row, column, row, and -1 means the last one. So {0, 0, -1, 0}
  // is the header row and {0, 0, -1, -1} the whole table.
  s.emplace_back(Table({{"Status", "Comment"},
                        {"Warn", "Signal is close to full-scale; clipping may occur."},
                        {"Info", "DC offset is within normal range."},
                        {"Info", "Signal duration >= 2.500 s (sufficient)."}},
                       {70, 430},
                       {background({0, 0, -1, 0}, kLightGrey), font({0, 0, -1, 0}, Face::Bold),
                        align({0, 0, -1, -1}, Align::Left), grid({0, 0, -1, -1}, 0.5, kGrey)}));
  s.emplace_back(Spacer{1, 16});
  add_para(s,
           "These checks provide a quick sanity review of the input signal and analysis conditions, "
           "including clipping, DC offset, and duration relative to the sampling rate.");
  return s;
}

inline std::string fixed1(double v) { return core::format_fixed(v, 1); }

inline pdf::Story case_split40() {
  using namespace pdf;
  Story s;
  add_title(s, "Tonal Detection Debug Analysis", 16);
  for (int i = 0; i < 3; ++i) add_para(s, repeat(kFiller, 6));
  std::vector<std::vector<std::string>> rows{{"#", "Frequency (Hz)", "Prominence (dB)", "Source", "Notch Recommended?"}};
  // The first row reads 1, 50.0, 3.0 and the last 40, 2001.6, 30.3. The last two columns cycle by
  // row number alone, which varies the text widths down the table.
  for (int i = 0; i < 40; ++i)
    rows.push_back({std::to_string(i + 1), fixed1(50.0 * (i + 1) + 0.04 * i), fixed1(3.0 + i * 0.7),
                    i % 3 ? "stft_voting" : "robust_whitening", i % 2 ? "Yes" : "No (below 5 dB threshold)"});
  // There are 41 rows with the header as row 0, so the extra background at row 33 falls on the
  // item numbered 33. The empty list gives no column widths and leaves them to the table.
  s.emplace_back(Table(rows, {},
                       {background({0, 0, -1, 0}, kLightGrey), text_color({0, 0, -1, 0}, kBlack),
                        font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Center),
                        grid({0, 0, -1, -1}, 0.5, kGrey), background({0, 33, -1, 33}, kWhiteSmoke)}));
  s.emplace_back(Spacer{1, 12});
  add_para(s, "After the table.");
  return s;
}

inline pdf::Story case_one_line() {
  pdf::Story s;
  // Out of 636 this spacer takes 617 and the later one 600, which leaves 19 and 36. The same
  // paragraph text thus follows two different remainders.
  s.emplace_back(pdf::Spacer{1, 636 - 6 - 13});
  add_para(s, repeat(kFiller, 3));
  s.emplace_back(pdf::Spacer{1, 636 - 6 - 30});
  add_para(s, repeat(kFiller, 3));
  return s;
}

inline pdf::Story case_spacer_foot() {
  pdf::Story s;
  s.emplace_back(pdf::Spacer{1, 630});
  // 630 and 16 add up to 646, more than the 636 that case_one_line reckons with, so it is this
  // second spacer that runs over.
  s.emplace_back(pdf::Spacer{1, 16});
  add_para(s, "The paragraph after a moved spacer.");
  return s;
}

inline pdf::Story case_notes() {
  pdf::Story s;
  add_title(s, "Measurement Notes", 16);
  add_para(s, kNotes, "BodyText", 16);
  add_para(s,
           "- This report analyzes <b>x.wav</b>.<br/>- Sampling rate: <b>48000.0 Hz</b>.<br/>"
           "- Tonal components were detected near <b>50.0, 150.0, 250.0, 350.0, 450.0, 550.0, 650.0, 750.0, "
           "850.0, 950.0, 1050.0, 1150.0 Hz</b>.<br/>- <b>One or more user specifications are not satisfied.</b> "
           "Refer to the compliance table for details.<br/>",
           "BodyText", 20);
  add_para(s, "<b>Detection Summary:</b>", "Heading3");
  // The runs of 60 and 70 letters hold no space to break at, so line wrapping has to deal with
  // very wide single words between ordinary ones.
  add_para(s, "Word " + std::string(60, 'W') + " and a wide end " + std::string(70, 'm') + " tail");
  add_para(s,
           "<i>Detailed breakdown of tonal detection showing thresholds, noise floors, and candidate "
           "evaluations.</i>",
           "BodyText", 16);
  return s;
}

// Each paragraph brings its own spacer, which therefore stands before the page break and, on the
// third page, at the end of the story.
inline pdf::Story case_footer() {
  pdf::Story s;
  add_para(s, "First page.");
  s.emplace_back(pdf::PageBreak{});
  add_para(s, "Second page.");
  s.emplace_back(pdf::PageBreak{});
  add_para(s, "Third page.");
  return s;
}

inline pdf::Story case_multiline() {
  using namespace pdf;
  Story s;
  add_title(s, "Filter Design Summary", 16);
  // The newline inside the notch cell asks for a second line there, so the rows of this table do
  // not all have the same number of lines.
  s.emplace_back(Table({{"Parameter", "Value"},
                        {"Source File", "x.wav"},
                        {"IIR Notches", "50.00 Hz (Q=30.0), 100.00 Hz (Q=35.0),\n150.00 Hz (Q=40.0)"},
                        {"FIR Tap Count", "101"}},
                       {},
                       {background({0, 0, -1, 0}, kLightGrey), text_color({0, 0, -1, 0}, kBlack),
                        font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Left),
                        grid({0, 0, -1, -1}, 0.5, kGrey)}));
  s.emplace_back(Spacer{1, 16});
  s.emplace_back(Table({{"#", "Center (Hz)", "Q", "Approx BW (Hz)"}, {"1", "50.00", "30.0", "1.667"}, {"2", "100.00", "-", "-"}},
                       {},
                       {background({0, 0, -1, 0}, kGrey), text_color({0, 0, -1, 0}, kWhiteSmoke),
                        font({0, 0, -1, 0}, Face::Bold), align({0, 0, -1, -1}, Align::Center),
                        grid({0, 0, -1, -1}, 0.5, kBlack)}));
  return s;
}

}  // namespace tonewell::testing
