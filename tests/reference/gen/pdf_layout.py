"""Page layouts made by ReportLab itself, for the story engine's tests.

Each case builds a small story with ReportLab's platypus (SimpleDocTemplate on
US Letter, the sample style sheet, Table with its default cell style) and
records what ReportLab draws: every word of text with its start x, baseline,
font and size; the filled rectangles; the stroked lines. Positions are points
from the page's top-left corner (y downwards), as the C++ layout reports them.
The text objects are read from ReportLab's own PDF operators.
"""
import copy
import io
import re

from reportlab.lib import colors
from reportlab.lib.pagesizes import letter
from reportlab.lib.styles import getSampleStyleSheet
from reportlab.pdfbase.pdfmetrics import stringWidth
from reportlab.pdfgen import canvas as rl_canvas
from reportlab.platypus import PageBreak, Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

PAGE_H = letter[1]
FACES = ["Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique"]
TOKEN = re.compile(rb"\((?:\\.|[^\\)])*\)|/[^\s/\[\]()<>]+|-?\d*\.?\d+(?:[eE][-+]?\d+)?|[A-Za-z'\"*]+|\[|\]")


def _unescape(lit):
    out = bytearray()
    i = 1
    while i < len(lit) - 1:
        c = lit[i]
        if c == 0x5C:
            n = lit[i + 1]
            if 0x30 <= n <= 0x37:
                j = i + 1
                while j < min(i + 4, len(lit) - 1) and 0x30 <= lit[j] <= 0x37:
                    j += 1
                out.append(int(lit[i + 1:j], 8))
                i = j
                continue
            out.append({0x6E: 10, 0x72: 13, 0x74: 9, 0x62: 8, 0x66: 12}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("cp1252")


def _mul(m, n):
    a, b, c, d, e, f = m
    A, B, C, D, E, F = n
    return (a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F)


class RecordingCanvas(rl_canvas.Canvas):
    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.rec_pages = []
        self._rec = {"words": [], "rects": [], "lines": []}
        self._font_by_ref = {}
        self._last_end = None

    def _ref_name(self, ps):
        return self._doc.getInternalFontName(ps).lstrip("/")

    def showPage(self):
        self.rec_pages.append(self._rec)
        self._rec = {"words": [], "rects": [], "lines": []}
        super().showPage()

    def _pt(self, x, y):
        a, b, c, d, e, f = self._currentMatrix
        return (a * x + c * y + e, b * x + d * y + f)

    def _colour(self):
        r, g, b = self._fillColorObj.rgb()
        return [round(r, 6), round(g, 6), round(b, 6)]

    def rect(self, x, y, width, height, stroke=1, fill=0):
        if fill:
            x0, y0 = self._pt(x, y)
            x1, y1 = self._pt(x + width, y + height)
            self._rec["rects"].append([round(min(x0, x1), 6), round(PAGE_H - max(y0, y1), 6),
                                       round(abs(x1 - x0), 6), round(abs(y1 - y0), 6), self._colour()])
        return super().rect(x, y, width, height, stroke, fill)

    def line(self, x1, y1, x2, y2):
        self.lines([(x1, y1, x2, y2)])

    def lines(self, linelist):
        for x1, y1, x2, y2 in linelist:
            a = self._pt(x1, y1)
            b = self._pt(x2, y2)
            self._rec["lines"].append([round(a[0], 6), round(PAGE_H - a[1], 6), round(b[0], 6),
                                       round(PAGE_H - b[1], 6), self._lineWidth])
        return super().lines(linelist)

    def drawText(self, tx):
        refs = {self._ref_name(f): f for f in FACES}
        code = tx.getCode().encode("latin-1") if isinstance(tx.getCode(), str) else tx.getCode()
        stack = []
        tm = tlm = (1, 0, 0, 1, 0, 0)
        font, size, leading, tw, tc = self._fontname, self._fontsize, self._leading, 0, 0
        for tok in TOKEN.findall(code):
            if tok.startswith(b"(") or tok.startswith(b"/") or re.match(rb"-?\d*\.?\d", tok) or tok in (b"[", b"]"):
                stack.append(tok)
                continue
            op = tok.decode()
            nums = [float(t) for t in stack if re.match(rb"-?\d*\.?\d", t)]
            if op == "BT":
                tm = tlm = (1, 0, 0, 1, 0, 0)
            elif op == "Tm":
                tm = tlm = tuple(nums[-6:])
            elif op in ("Td", "TD"):
                if op == "TD":
                    leading = -nums[-1]
                tlm = _mul((1, 0, 0, 1, nums[-2], nums[-1]), tlm)
                tm = tlm
            elif op == "T*":
                tlm = _mul((1, 0, 0, 1, 0, -leading), tlm)
                tm = tlm
            elif op == "TL":
                leading = nums[-1]
            elif op == "Tf":
                font = refs[stack[-2].decode().lstrip("/")]
                size = nums[-1]
            elif op == "Tw":
                tw = nums[-1]
            elif op == "Tc":
                tc = nums[-1]
            elif op in ("Tj", "'"):
                if op == "'":
                    tlm = _mul((1, 0, 0, 1, 0, -leading), tlm)
                    tm = tlm
                text = _unescape(stack[-1])
                x = tm[4]
                word, wx = "", x
                for ch in text:
                    if ch == " ":
                        if word:
                            self._word(word, wx, tm[5], font, size)
                        self._last_end = None
                        word = ""
                        x += stringWidth(ch, font, size) + tc + tw
                        wx = x
                    else:
                        if not word:
                            wx = x
                        word += ch
                        x += stringWidth(ch, font, size) + tc
                if word:
                    self._word(word, wx, tm[5], font, size)
                tm = (tm[0], tm[1], tm[2], tm[3], x, tm[5])
            stack = []
        return super().drawText(tx)

    def _word(self, text, x, y, font, size):
        # Pieces that ReportLab draws one after another without a gap (an
        # entity, say) in the same face are one word.
        px, py = self._pt(x, y)
        end = px + stringWidth(text, font, size)
        words = self._rec["words"]
        if words and self._last_end is not None and abs(words[-1][2] - (PAGE_H - py)) < 1e-6 \
                and abs(self._last_end - px) < 1e-6 and words[-1][3] == font and words[-1][4] == size:
            words[-1][0] += text
        else:
            words.append([text, round(px, 6), round(PAGE_H - py, 6), font, size])
        self._last_end = end


def _build(story):
    buf = io.BytesIO()
    holder = {}

    def maker(*a, **k):
        c = RecordingCanvas(*a, **k)
        holder["c"] = c
        return c

    def footer(canv, doc):
        canv.saveState()
        canv.setFont("Helvetica", 9)
        canv.drawRightString(letter[0] - 36, 20, "Page %d" % doc.page)
        canv.restoreState()

    doc = SimpleDocTemplate(buf, pagesize=letter)
    doc.build(story, onFirstPage=footer, onLaterPages=footer, canvasmaker=maker)
    return holder["c"].rec_pages


def _style(name, size=None):
    s = copy.deepcopy(getSampleStyleSheet()[name])
    if size is not None:
        s.fontSize = size
    return s


def _title(story, text, size=18):
    story.append(Paragraph(text, _style("Heading1", size)))
    story.append(Spacer(1, 6))


def _para(story, text, style="BodyText", space=8):
    story.append(Paragraph(text, _style(style)))
    story.append(Spacer(1, space))


def _left_table(rows, widths, commands):
    t = Table(rows, colWidths=widths, hAlign="LEFT")
    t.setStyle(TableStyle(commands))
    return t


NOTES = "\n".join([
    "",
    "<b>Tonal Suppression Measurement:</b><br/>",
    "- Suppression is computed from the Welch PSD of the input and filtered signals at the selected tonal frequency.<br/>",
    "- Suppression (dB) = 10*log10(PSD_before(f0) / PSD_after(f0)).<br/><br/>",
    "",
    "<b>SNR Measurement:</b><br/>",
    "- SNR is estimated from PSD statistics, optionally excluding narrow bands around notch frequencies.<br/>",
    "- total_power = sum(PSD), noise_power ~= median(PSD)*N_bins, signal_power = total_power - noise_power.<br/>",
    "- SNR(dB) = 10*log10(signal_power / noise_power). If signal_power &lt;= 0 under this estimator, SNR is reported as N/A.<br/><br/>",
    "- Note: For tone-dominant signals or near numerical-noise-floor inputs, broadband SNR may be non-representative; interpret SNR together with tonal suppression and the before/after PSD.<br/><br/>",
    "",
])

FILLER = ("The engineering report flows its paragraphs over the page from top to bottom, "
          "and a paragraph that does not fit is split between its lines. ")


def case_title():
    s = []
    _title(s, "Tonewell Noise Analysis &amp; Filter Design Report", 22)
    _para(s, "<b>Source File:</b> a&lt;b&gt;&amp;c \u00e9.wav")
    _para(s, "<b>Sampling Rate:</b> 48000.0 Hz")
    _title(s, "User Specifications", 16)
    return s


def case_health():
    s = []
    _title(s, "System Health Check", 16)
    rows = [["Status", "Comment"],
            ["Warn", "Signal is close to full-scale; clipping may occur."],
            ["Info", "DC offset is within normal range."],
            ["Info", "Signal duration >= 2.500 s (sufficient)."]]
    s.append(_left_table(rows, [70, 430], [
        ("BACKGROUND", (0, 0), (-1, 0), colors.lightgrey),
        ("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold"),
        ("ALIGN", (0, 0), (-1, -1), "LEFT"),
        ("GRID", (0, 0), (-1, -1), 0.5, colors.grey)]))
    s.append(Spacer(1, 16))
    _para(s, "These checks provide a quick sanity review of the input signal and analysis conditions, "
             "including clipping, DC offset, and duration relative to the sampling rate.")
    return s


def case_split40():
    s = []
    _title(s, "Tonal Detection Debug Analysis", 16)
    for _ in range(3):
        _para(s, FILLER * 6)
    rows = [["#", "Frequency (Hz)", "Prominence (dB)", "Source", "Notch Recommended?"]]
    for i in range(40):
        rows.append([str(i + 1), "%.1f" % (50.0 * (i + 1) + 0.04 * i), "%.1f" % (3.0 + i * 0.7),
                     "stft_voting" if i % 3 else "robust_whitening",
                     "Yes" if i % 2 else "No (below 5 dB threshold)"])
    s.append(Table(rows, hAlign="LEFT", style=TableStyle([
        ("BACKGROUND", (0, 0), (-1, 0), colors.lightgrey),
        ("TEXTCOLOR", (0, 0), (-1, 0), colors.black),
        ("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold"),
        ("ALIGN", (0, 0), (-1, -1), "CENTER"),
        ("GRID", (0, 0), (-1, -1), 0.5, colors.grey),
        ("BACKGROUND", (0, 33), (-1, 33), colors.whitesmoke)])))
    s.append(Spacer(1, 12))
    _para(s, "After the table.")
    return s


def case_one_line():
    s = []
    s.append(Spacer(1, 636 - 6 - 13))  # room for one 12-point line after the space before
    _para(s, FILLER * 3)
    s.append(Spacer(1, 636 - 6 - 30))  # room for two lines: the paragraph splits
    _para(s, FILLER * 3)
    return s


def case_spacer_foot():
    s = []
    s.append(Spacer(1, 630))
    s.append(Spacer(1, 16))  # does not fit: moves to the next page, kept there
    _para(s, "The paragraph after a moved spacer.")
    return s


def case_notes():
    s = []
    _title(s, "Measurement Notes", 16)
    _para(s, NOTES, space=16)
    _para(s, "- This report analyzes <b>x.wav</b>.<br/>- Sampling rate: <b>48000.0 Hz</b>.<br/>"
             "- Tonal components were detected near <b>50.0, 150.0, 250.0, 350.0, 450.0, 550.0, 650.0, 750.0, "
             "850.0, 950.0, 1050.0, 1150.0 Hz</b>.<br/>- <b>One or more user specifications are not satisfied.</b> "
             "Refer to the compliance table for details.<br/>", space=20)
    _para(s, "<b>Detection Summary:</b>", "Heading3")
    _para(s, "Word " + "W" * 60 + " and a wide end " + "m" * 70 + " tail")
    _para(s, "<i>Detailed breakdown of tonal detection showing thresholds, noise floors, and candidate evaluations.</i>",
          space=16)
    return s


def case_footer():
    s = []
    _para(s, "First page.")
    s.append(PageBreak())
    _para(s, "Second page.")
    s.append(PageBreak())
    _para(s, "Third page.")
    return s


def case_multiline():
    s = []
    _title(s, "Filter Design Summary", 16)
    rows = [["Parameter", "Value"], ["Source File", "x.wav"],
            ["IIR Notches", "50.00 Hz (Q=30.0), 100.00 Hz (Q=35.0),\n150.00 Hz (Q=40.0)"],
            ["FIR Tap Count", "101"]]
    s.append(_left_table(rows, None, [
        ("BACKGROUND", (0, 0), (-1, 0), colors.lightgrey),
        ("TEXTCOLOR", (0, 0), (-1, 0), colors.black),
        ("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold"),
        ("ALIGN", (0, 0), (-1, -1), "LEFT"),
        ("GRID", (0, 0), (-1, -1), 0.5, colors.grey)]))
    s.append(Spacer(1, 16))
    rows = [["#", "Center (Hz)", "Q", "Approx BW (Hz)"], ["1", "50.00", "30.0", "1.667"], ["2", "100.00", "-", "-"]]
    s.append(_left_table(rows, None, [
        ("BACKGROUND", (0, 0), (-1, 0), colors.grey),
        ("TEXTCOLOR", (0, 0), (-1, 0), colors.whitesmoke),
        ("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold"),
        ("ALIGN", (0, 0), (-1, -1), "CENTER"),
        ("GRID", (0, 0), (-1, -1), 0.5, colors.black)]))
    return s


CASES = {
    "title": case_title,
    "health": case_health,
    "split40": case_split40,
    "one_line": case_one_line,
    "spacer_foot": case_spacer_foot,
    "notes": case_notes,
    "footer": case_footer,
    "multiline": case_multiline,
}


def generate():
    from reportlab import Version
    data = {"reportlab": Version}
    for name, make in CASES.items():
        data[name] = _build(make())
    return {"pdf_layout.json": data}
