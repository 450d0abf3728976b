/*
 * Checks filter design, frequency responses and filtering against results stored in a reference
 * file, including the kind and message of expected errors. Each test walks the cases of one
 * section of that file, calls the function under test and hands the result to a shared comparison
 * helper. The helpers scale their tolerance by the largest expected magnitude, whereas frequency
 * grids and medians must match exactly. Hand-written cases add what has a closed answer, such as
 * direct sums, unit gain and empty input.
 */
#include "tonewell/dsp/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

using testing::as_doubles;
using testing::load_reference;

// Coefficients: 1e-9 relative to the largest coefficient of the row/vector.
constexpr double kCoefTol = 1e-9;
// Filter outputs and responses: relative to the largest magnitude.
constexpr double kSignalTol = 1e-12;

// Loaded on the first call and kept until the program ends, so tests can hold references into it.
// Loading inside a function also avoids reading the file during static initialization.
const Value& data() {
  static const Value d = load_reference("dsp_filters.json")["data"];
  return d;
}

using tonewell::testing::max_abs;

// The allowed error is absolute within a vector: with a largest expected value of 0.002 and a
// tolerance of 1e-9, every element may be off by 2e-12, even one near zero. An expected NaN must
// be matched by a NaN.
void expect_rel(const std::vector<double>& got, const std::vector<double>& want, double tol,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // The floor keeps the scale above zero when every expected value is zero; the comparison is then
  // practically exact.
  const double scale = std::max(max_abs(want), 1e-300);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
      continue;
    }
    EXPECT_NEAR(got[i], want[i], tol * scale) << what << " [" << i << "]";
  }
}

// Sections are compared in order, so the same filter with its sections swapped or paired
// differently fails. A row holds b0, b1, b2, a0, a1, a2.
void expect_sos(const Sos& got, const Value& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    const std::vector<double> row(got[r].begin(), got[r].end());
    const std::vector<double> w = as_doubles(want[r]);
    // Numerator and denominator separately: the gain sits in the numerator
    // of the first section only.
    expect_rel({row.begin(), row.begin() + 3}, {w.begin(), w.begin() + 3}, tol,
               what + " row " + std::to_string(r) + " b");
    expect_rel({row.begin() + 3, row.end()}, {w.begin() + 3, w.end()}, tol,
               what + " row " + std::to_string(r) + " a");
  }
}

// A row must not hold more than the six coefficients of a section; a shorter one leaves zeros at
// the end.
Sos as_sos(const Value& rows) {
  Sos sos;
  for (const auto& r : rows) {
    const std::vector<double> v = as_doubles(r);
    Section s{};
    std::copy(v.begin(), v.end(), s.begin());
    sos.push_back(s);
  }
  return sos;
}

// The two arrays run in parallel, so "im" needs at least as many entries as "re".
std::vector<std::complex<double>> as_complex(const Value& v) {
  const std::vector<double> re = as_doubles(v["re"]), im = as_doubles(v["im"]);
  std::vector<std::complex<double>> out;
  for (std::size_t i = 0; i < re.size(); ++i) out.emplace_back(re[i], im[i]);
  return out;
}

// The reference keeps selected bins, and index[i] says which bin of the full response belongs to
// want[i]. The error is measured against the largest magnitude, since at the bottom of a notch the
// response is close to zero and a relative error there would mean little.
void expect_response(const std::vector<std::complex<double>>& got_all, const Value& index,
                     const Value& want_h, const std::string& what) {
  const std::vector<std::complex<double>> want = as_complex(want_h);
  double scale = 0.0;
  for (const auto& h : want) scale = std::max(scale, std::abs(h));
  ASSERT_EQ(index.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::size_t k = index[i].get<std::size_t>();
    ASSERT_LT(k, got_all.size()) << what;
    EXPECT_LE(std::abs(got_all[k] - want[i]), kSignalTol * scale) << what << " bin " << k;
  }
}

// Expects `f` to throw the error kind and message recorded by the reference.
void expect_error(const std::function<void()>& f, const Value& err, const std::string& what) {
  const std::string kind = err["kind"].get<std::string>();
  const std::string message = err["message"].get<std::string>();
  try {
    f();
    // This records a failure without throwing, so the handler below does not see it. An exception
    // not derived from Error leaves the helper and fails the test by itself.
    ADD_FAILURE() << what << ": no error, expected " << kind << ": " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << what;
    EXPECT_EQ(e.message(), message) << what;
  }
}

TEST(Butter, SectionsAndPolynomialsMatchReference) {
  const Value& cases = data()["butter"]["cases"];
  // Without a fixed count, an empty or shortened case list would pass unnoticed.
  ASSERT_EQ(cases.size(), 96u);
  for (const auto& c : cases) {
    const int order = c["order"].get<int>();
    const std::string btype = c["btype"].get<std::string>();
    const double wn = c["wn"].get<double>(), fs = c["fs"].get<double>();
    const std::string what = "butter(" + std::to_string(order) + ", " + std::to_string(wn) + ", " +
                             btype + ", fs=" + std::to_string(fs) + ")";
    expect_sos(butter_sos(order, wn, btype, fs), c["sos"], kCoefTol, what);
    // The polynomial form is checked separately from the sections, so an error in either is
    // reported under its own name.
    const TransferFunction tf = butter_ba(order, wn, btype, fs);
    expect_rel(tf.b, as_doubles(c["b"]), kCoefTol, what + " b");
    expect_rel(tf.a, as_doubles(c["a"]), kCoefTol, what + " a");
  }
}

TEST(Butter, SecondOrderHighPassIsOneSectionToTheLastBits) {
  // The despiking high-pass: 20 Hz at 48 kHz.
  const Sos sos = butter_sos(2, 20.0, "highpass", 48000.0);
  ASSERT_EQ(sos.size(), 1u);
  for (const auto& c : data()["butter"]["cases"]) {
    if (c["order"] == 2 && c["btype"] == "highpass" && c["wn"] == 20.0) {
      const std::vector<double> want = as_doubles(c["sos"][0]);
      // An absolute bound of 4e-16 is just under two rounding steps for coefficients near 1, much
      // tighter than the general tolerance.
      for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(sos[0][i], want[i], 4e-16) << i;
    }
  }
  // A section holds two poles, so order 2 needs one and order 5 needs three, the last for the
  // single remaining pole. The short type names are accepted too.
  EXPECT_EQ(butter_sos(2, 0.3, "hp").size(), 1u);
  EXPECT_EQ(butter_sos(5, 0.3, "low").size(), 3u);
}

TEST(Butter, RejectsBadFrequenciesAndTypes) {
  for (const auto& c : data()["butter"]["errors"]) {
    const int order = c["order"].get<int>();
    const double wn = c["wn"].get<double>(), fs = c["fs"].get<double>();
    const std::string btype = c["btype"].get<std::string>();
    expect_error([&] { butter_sos(order, wn, btype, fs); }, c["error"], "butter " + btype);
  }
  // NaN makes every ordered comparison false, so a check that only asks whether the frequency is
  // too low or too high would let it through.
  EXPECT_THROW(butter_sos(2, std::nan(""), "lowpass"), ValueError);
  EXPECT_THROW(butter_sos(2, 0.3, "bandpass"), ValueError);
  EXPECT_THROW(butter_sos(-1, 0.3, "lowpass"), ValueError);
}

TEST(IirNotch, CoefficientsMatchReferenceIncludingEdgesOfTheBand) {
  for (const auto& c : data()["iirnotch"]["cases"]) {
    const double w0 = c["w0"].get<double>(), q = c["Q"].get<double>(), fs = c["fs"].get<double>();
    const TransferFunction tf = iirnotch(w0, q, fs);
    const std::string what = "iirnotch(" + std::to_string(w0) + ", " + std::to_string(q) + ")";
    // Closed formulas: the same operations as the reference, to a few ulps.
    expect_rel(tf.b, as_doubles(c["b"]), 1e-15, what + " b");
    expect_rel(tf.a, as_doubles(c["a"]), 1e-15, what + " a");
  }
}

TEST(IirNotch, RejectsCentresOutsideTheBand) {
  for (const auto& c : data()["iirnotch"]["errors"]) {
    const double w0 = c["w0"].get<double>(), q = c["Q"].get<double>(), fs = c["fs"].get<double>();
    expect_error([&] { iirnotch(w0, q, fs); }, c["error"], "iirnotch " + std::to_string(w0));
  }
  // A zero sampling rate has its own error type, distinct from the ValueError for a centre outside
  // the band.
  EXPECT_THROW(iirnotch(50.0, 30.0, 0.0), ZeroDivisionError);
  EXPECT_THROW(iirnotch(std::nan(""), 30.0, 2.0), ValueError);
}

TEST(Tf2Sos, MatchesReferenceForNotchesAndHigherOrders) {
  for (const auto& c : data()["tf2sos"]) {
    const std::string name = c["name"].get<std::string>();
    const std::vector<double> b = as_doubles(c["b"]), a = as_doubles(c["a"]);
    expect_sos(tf2sos(b, a), c["sos"], kCoefTol, name);
  }
}

TEST(Tf2Sos, SingleSectionHasUnitA0) {
  const TransferFunction tf = iirnotch(50.0, 60.0, 48000.0);
  const Sos sos = tf2sos(tf.b, tf.a);
  ASSERT_EQ(sos.size(), 1u);
  // This must be exactly 1 and not merely close, because the functions that consume sections
  // refuse any other a0.
  EXPECT_EQ(sos[0][3], 1.0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(sos[0][i], tf.b[i], 1e-15);
    EXPECT_NEAR(sos[0][3 + i], tf.a[i], 1e-15);
  }
  // An all-zero denominator has no leading coefficient to normalize by.
  EXPECT_THROW(tf2sos(std::vector<double>{1.0}, std::vector<double>{0.0, 0.0}), ValueError);
}

TEST(Firwin, TapsMatchReference) {
  for (const auto& c : data()["firwin"]["cases"]) {
    const std::size_t n = c["numtaps"].get<std::size_t>();
    const double cutoff = c["cutoff"].get<double>(), fs = c["fs"].get<double>();
    const std::string window = c["window"].get<std::string>();
    const std::vector<double> taps = firwin(n, cutoff, window, fs);
    expect_rel(taps, as_doubles(c["taps"]), kCoefTol,
               "firwin(" + std::to_string(n) + ", " + std::to_string(cutoff) + ", " + window + ")");
  }
}

TEST(Firwin, GoldenTapsAndUnitSum) {
  const std::vector<double> t = firwin(101, 0.45);
  EXPECT_NEAR(t[0], 0.0005090425267916635, 1e-18);
  // Tap 50 is the centre of 101. For an ideal low-pass the centre tap equals the cutoff as a
  // fraction of the band, here 0.45; the window and the scaling to unit sum shift it slightly.
  EXPECT_NEAR(t[50], 0.4497761988375397, 1e-16);
  double s = 0.0;
  for (double v : t) s += v;
  // The sum of the taps is the gain at zero frequency, so a constant signal passes unchanged.
  EXPECT_NEAR(s, 1.0, 1e-15);
  // Symmetric up to the rounding of the window's cosine grid, as the reference.
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], t[t.size() - 1 - i], 1e-16) << i;
}

TEST(Firwin, RejectsCutoffsOutsideTheBandAndUnknownWindows) {
  for (const auto& c : data()["firwin"]["errors"]) {
    const std::size_t n = c["numtaps"].get<std::size_t>();
    const double cutoff = c["cutoff"].get<double>(), fs = c["fs"].get<double>();
    // Records that name no window are run with "hamming".
    const std::string window = c.contains("window") ? c["window"].get<std::string>() : "hamming";
    expect_error([&] { firwin(n, cutoff, window, fs); }, c["error"], "firwin " + std::to_string(cutoff));
  }
  EXPECT_THROW(firwin(11, std::nan("")), ValueError);
}

TEST(Freqz, GridAndResponseMatchReference) {
  for (const auto& c : data()["responses"]["freqz"]) {
    const std::string name = c["name"].get<std::string>();
    const std::vector<double> b = as_doubles(c["b"]), a = as_doubles(c["a"]);
    const FrequencyResponse r = freqz(b, a, c["worN"].get<std::size_t>(), c["fs"].get<double>());
    ASSERT_EQ(r.w.size(), c["worN"].get<std::size_t>()) << name;
    ASSERT_EQ(r.h.size(), r.w.size()) << name;
    const std::vector<double> w = as_doubles(c["w"]);
    for (std::size_t i = 0; i < w.size(); ++i) {
      // Grid frequencies are compared without tolerance, so changing the order of operations that
      // computes them can break this even if the result is mathematically the same.
      EXPECT_EQ(r.w[c["index"][i].get<std::size_t>()], w[i]) << name << " grid point " << i;
    }
    if (c.contains("w_full")) {
      // Every grid point to the bit, e.g. 10.999999999999998 Hz at fs 8192.
      const std::vector<double> full = as_doubles(c["w_full"]);
      for (std::size_t k = 0; k < full.size(); ++k) EXPECT_EQ(r.w[k], full[k]) << name << " " << k;
    }
    expect_response(r.h, c["index"], c["h"], name);
  }
}

TEST(Freqz, SosResponseMatchesReference) {
  // One cascade serves all the cases, which vary the grid size and the sampling rate.
  const Sos sos = as_sos(data()["responses"]["sos"]);
  for (const auto& c : data()["responses"]["sosfreqz"]) {
    const FrequencyResponse r = sosfreqz(sos, c["worN"].get<std::size_t>(), c["fs"].get<double>());
    const std::vector<double> w = as_doubles(c["w"]);
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_EQ(r.w[c["index"][i].get<std::size_t>()], w[i]) << "grid point " << i;
    expect_response(r.h, c["index"], c["h"], "sosfreqz " + std::to_string(w.size()));
  }
  EXPECT_THROW(sosfreqz(Sos{}, 16), ValueError);
  // The second cascade has an a0 of 2, which is refused and not divided out.
  EXPECT_THROW(sosfreqz(Sos{Section{1, 0, 0, 2, 0, 0}}, 16), ValueError);
}

TEST(Freqz, ResponseAtGivenFrequencies) {
  for (const auto& c : data()["responses"]["freqz_at"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::vector<double> b = as_doubles(c["b"]), a = as_doubles(c["a"]);
    const std::vector<double> freqs = as_doubles(c["freqs"]);
    const FrequencyResponse r = freqz_at(b, a, freqs, c["fs"].get<double>());
    const std::vector<double> w = as_doubles(c["w"]);
    ASSERT_EQ(r.w.size(), w.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(r.w[i], w[i]) << i;
    // Here every frequency has an expected value, so the index is simply 0, 1, 2 and so on, which
    // lets expect_response be reused.
    Value index = Value::array();
    for (std::size_t i = 0; i < w.size(); ++i) index.push_back(i);
    expect_response(r.h, index, c["h"], "freqz_at");
  }
}

TEST(Sosfilt, MatchesReference) {
  const std::vector<double> x = as_doubles(data()["filtering"]["x"]);
  for (const auto& c : data()["filtering"]["sosfilt"]) {
    const std::vector<double> y = sosfilt(as_sos(c["sos"]), x);
    expect_rel(y, as_doubles(c["y"]), kSignalTol, c["name"].get<std::string>());
  }
}

TEST(Sosfilt, ChecksSectionsAndKeepsEmptyInputEmpty) {
  for (const auto& c : data()["filtering"]["sosfilt_errors"]) {
    const std::vector<double> x{1.0, 2.0};
    expect_error([&] { sosfilt(as_sos(c["sos"]), x); }, c["error"], "sosfilt");
  }
  EXPECT_THROW(sosfilt(Sos{}, std::vector<double>{1.0}), ValueError);
  // The section passes its input through unchanged and is valid, so this isolates the empty
  // signal: it gives an empty result, not an error.
  EXPECT_TRUE(sosfilt(Sos{Section{1, 0, 0, 1, 0, 0}}, std::vector<double>{}).empty());
}

TEST(Lfilter, FirAndIirMatchReference) {
  const std::vector<double> x = as_doubles(data()["filtering"]["x"]);
  for (const auto& c : data()["filtering"]["lfilter"]) {
    const std::size_t n = c["n"].get<std::size_t>();
    // Each case filters the first n samples of the shared signal, so n must not exceed its length.
    const std::vector<double> xs(x.begin(), x.begin() + static_cast<long>(n));
    const std::vector<double> y = lfilter(as_doubles(c["b"]), as_doubles(c["a"]), xs);
    expect_rel(y, as_doubles(c["y"]), kSignalTol, c["name"].get<std::string>());
  }
}

TEST(Lfilter, FastConvolutionAgreesWithDirectSummation) {
  // A long FIR input takes the fast-convolution path; summing directly over
  // the same input must give the same samples to rounding.
  std::vector<double> x(50000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::sin(0.001 * static_cast<double>(i * i % 7919)) + 1e-3 * static_cast<double>(i % 17);
  const std::vector<double> taps = firwin(101, 0.3);
  const std::vector<double> y = lfilter(taps, std::vector<double>{1.0}, x);
  ASSERT_EQ(y.size(), x.size());
  double scale = max_abs(x);
  // The positions cover the start, the point where the 101 taps first have a full history (sample
  // 100), both sides of 4096 and the last sample.
  for (std::size_t n : {0ul, 1ul, 99ul, 100ul, 101ul, 4095ul, 4096ul, 31337ul, 49999ul}) {
    double acc = 0.0;
    // Samples before the start count as zero, so the sum stops at k = n: sample 0 is just taps[0]
    // * x[0]. The bound also keeps the unsigned index from wrapping.
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) acc += taps[k] * x[n - k];
    EXPECT_NEAR(y[n], acc, 1e-13 * scale) << n;
  }
}

TEST(Lfilter, RejectsZeroLeadingDenominatorAndEmptyTaps) {
  const std::vector<double> x{1.0, 2.0, 3.0};
  for (const auto& c : data()["filtering"]["lfilter_errors"]) {
    const std::vector<double> b = as_doubles(c["b"]), a = as_doubles(c["a"]);
    expect_error([&] { lfilter(b, a, x); }, c["error"], "lfilter");
  }
  // A lone zero a[0] would divide every tap by zero.
  EXPECT_THROW(lfilter(std::vector<double>{1.0}, std::vector<double>{0.0}, x), ValueError);
  EXPECT_THROW(lfilter(std::vector<double>{1.0}, std::vector<double>{}, x), ValueError);
  // With a valid filter an empty signal is no error and gives an empty result.
  EXPECT_TRUE(lfilter(std::vector<double>{1.0}, std::vector<double>{1.0}, std::vector<double>{}).empty());
}

// A median selects one of the window's values or a padding zero and does no arithmetic, so results
// are compared exactly. For {5, -1} and a kernel of 3 the windows are {0, 5, -1} and {5, -1, 0},
// and both medians are 0.
TEST(Medfilt, ZeroPaddedMediansMatchReference) {
  const Value& m = data()["filtering"]["medfilt"];
  const std::vector<double> x = as_doubles(m["x"]);
  for (const auto& c : m["cases"]) {
    const std::size_t k = c["kernel"].get<std::size_t>();
    const std::vector<double> want = as_doubles(c["y"]);
    EXPECT_EQ(medfilt(x, k), want) << "kernel " << k;
  }
  for (const auto& c : m["tiny"]) {
    const std::size_t k = c["kernel"].get<std::size_t>();
    const std::vector<double> xs = as_doubles(c["x"]);
    EXPECT_EQ(medfilt(xs, k), as_doubles(c["y"])) << "n " << xs.size() << " kernel " << k;
  }
  const std::vector<double> pos = as_doubles(m["positive"]["x"]);
  EXPECT_EQ(medfilt(pos, m["positive"]["kernel"].get<std::size_t>()), as_doubles(m["positive"]["y"]));
  // An even window has no single middle value, so the kernel must be odd; zero is refused as well.
  expect_error([&] { medfilt(x, 4); }, m["even_error"], "medfilt even");
  EXPECT_THROW(medfilt(x, 0), ValueError);
  EXPECT_TRUE(medfilt(std::vector<double>{}, 3).empty());
  // A kernel far larger than the input allocates nothing of its size.
  EXPECT_EQ(medfilt(std::vector<double>{5.0, -1.0}, 1000000001),
            (std::vector<double>{0.0, 0.0}));
}

TEST(Medfilt, NaNRanksAboveEveryNumberInEveryKernelSize) {
  // The reference's selection gives no stable order for NaN; here NaN counts
  // as the largest value, the same for short and long kernels.
  std::vector<double> x;
  // Every seventh sample, starting at index 3, is NaN, so wider windows hold several of them.
  for (int i = 0; i < 60; ++i) x.push_back(i % 7 == 3 ? std::nan("") : std::sin(i * 1.7) * 4.0);
  // The largest kernel is longer than the 60 samples, so each of its windows reaches past at least
  // one end and includes padding.
  for (std::size_t k : {3u, 5u, 7u, 15u, 17u, 61u}) {
    const std::vector<double> y = medfilt(x, k);
    const long half = static_cast<long>(k / 2);
    // Signed indices are needed because a window near the start begins below zero: at i = 0 with a
    // kernel of 5 it runs from -2 to 2.
    for (long i = 0; i < static_cast<long>(x.size()); ++i) {
      std::vector<double> w;
      for (long j = i - half; j <= i + half; ++j)
        w.push_back(j < 0 || j >= static_cast<long>(x.size()) ? 0.0 : x[static_cast<std::size_t>(j)]);
      // Plain less-than is not a valid ordering for std::sort once NaN is present. The second
      // clause puts every number before NaN and leaves two NaNs equivalent.
      std::sort(w.begin(), w.end(), [](double a, double b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
      });
      // The window holds exactly k values, so index k / 2 is the middle: for k = 5 it is index 2,
      // the third smallest.
      const double want = w[k / 2];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[static_cast<std::size_t>(i)])) << "kernel " << k << " at " << i;
      } else {
        EXPECT_EQ(y[static_cast<std::size_t>(i)], want) << "kernel " << k << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
