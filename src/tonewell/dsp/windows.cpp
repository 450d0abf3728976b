/*
 * Builds sampled window functions in double precision, chosen by name or, for the Hann shape,
 * directly. A name is matched against a table of aliases to give a kind, the kind selects a
 * generator, and one shared step handles very short lengths and the choice between symmetric and
 * periodic forms. The generators each return a symmetric window of the requested length and rely
 * on that shared step for a length of at least 2, since several divide by the length minus one.
 * Nothing is cached or shared between calls.
 */
#include "tonewell/dsp/windows.h"

#include <cmath>
#include <numbers>

#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

constexpr double kPi = std::numbers::pi;

// numpy.linspace(start, stop, num): i * step + start, the last point set to stop.
std::vector<double> linspace(double start, double stop, std::size_t num) {
  std::vector<double> y(num);
  if (num == 0) return y;
  if (num == 1) {
    y[0] = start;
    return y;
  }
  const double div = static_cast<double>(num - 1);
  const double delta = stop - start;
  const double step = delta / div;
  // A step of exactly 0 arises when start equals stop or the division underflows; scaling i / div
  // by delta then keeps what a zero step would lose.
  for (std::size_t i = 0; i < num; ++i) {
    const double fi = static_cast<double>(i);
    y[i] = (step == 0.0 ? (fi / div) * delta : fi * step) + start;
  }
  // i * step + start can miss stop by rounding, so the last point is assigned outright.
  y[num - 1] = stop;
  return y;
}

// Sums a[k] * cos(k * x) for x running from -pi to pi. Starting at -pi puts the peak in the middle
// with every coefficient positive, so no alternating signs are needed. With {0.5, 0.5} and m = 5
// the result is 0, 0.5, 1, 0.5, 0, up to rounding.
std::vector<double> general_cosine(std::size_t m, std::initializer_list<double> a) {
  const std::vector<double> fac = linspace(-kPi, kPi, m);
  std::vector<double> w(m, 0.0);
  std::size_t k = 0;
  for (double ak : a) {
    const double kd = static_cast<double>(k);
    for (std::size_t i = 0; i < m; ++i) w[i] += ak * std::cos(kd * fac[i]);
    ++k;
  }
  return w;
}

std::vector<double> boxcar(std::size_t m) { return std::vector<double>(m, 1.0); }

// Computes the rising half and mirrors it. For m = 4 that is 1/4, 3/4, then 3/4, 1/4; for m = 5 it
// is 1/3, 2/3, 1, then 2/3, 1/3. The ends are above zero, unlike bartlett.
std::vector<double> triang(std::size_t m) {
  const std::size_t half = (m + 1) / 2;
  std::vector<double> w;
  w.reserve(m);
  if (m % 2 == 0) {
    for (std::size_t n = 1; n <= half; ++n) w.push_back((2.0 * static_cast<double>(n) - 1.0) / static_cast<double>(m));
    for (std::size_t i = half; i-- > 0;) w.push_back(w[i]);
  } else {
    for (std::size_t n = 1; n <= half; ++n)
      w.push_back(2.0 * static_cast<double>(n) / (static_cast<double>(m) + 1.0));
    // Starts below half - 1 so that the single middle value of an odd length is not repeated.
    for (std::size_t i = half - 1; i-- > 0;) w.push_back(w[i]);
  }
  return w;
}

// Positions n run symmetrically about 0. The outer left part goes to wa and the central part to
// wb; points beyond +quarter match neither test and are supplied by reversing wa, which brings the
// length back to m. For m = 5, wa holds 0.016 and wb holds 0.424, 1, 0.424.
std::vector<double> parzen(std::size_t m) {
  const double md = static_cast<double>(m);
  const double start = -(md - 1.0) / 2.0;
  const double quarter = (md - 1.0) / 4.0;
  const double half = md / 2.0;
  std::vector<double> wa;
  std::vector<double> wb;
  for (std::size_t i = 0; i < m; ++i) {
    const double n = start + static_cast<double>(i);
    if (n < -quarter) {
      wa.push_back(2.0 * std::pow(1.0 - std::abs(n) / half, 3.0));
    }
    if (std::abs(n) <= quarter) {
      const double r = std::abs(n) / half;
      wb.push_back(1.0 - 6.0 * (r * r) + 6.0 * std::pow(r, 3.0));
    }
  }
  std::vector<double> w = wa;
  w.insert(w.end(), wb.begin(), wb.end());
  w.insert(w.end(), wa.rbegin(), wa.rend());
  return w;
}

std::vector<double> bohman(std::size_t m) {
  const std::vector<double> lin = linspace(-1.0, 1.0, m);
  std::vector<double> w(m, 0.0);
  // The end points are skipped and keep their initial 0, rather than a rounding residue from the
  // formula.
  for (std::size_t i = 1; i + 1 < m; ++i) {
    const double fac = std::abs(lin[i]);
    w[i] = (1.0 - fac) * std::cos(kPi * fac) + 1.0 / kPi * std::sin(kPi * fac);
  }
  return w;
}

std::vector<double> bartlett(std::size_t m) {
  std::vector<double> w(m);
  const double mm1 = static_cast<double>(m) - 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double n = static_cast<double>(i);
    w[i] = n <= mm1 / 2.0 ? 2.0 * n / mm1 : 2.0 - 2.0 * n / mm1;
  }
  return w;
}

std::vector<double> barthann(std::size_t m) {
  std::vector<double> w(m);
  const double mm1 = static_cast<double>(m) - 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    // fac falls from 0.5 at the ends to 0 in the middle, so the window goes from 0.62 - 0.24 -
    // 0.38 = 0 up to 0.62 + 0.38 = 1.
    const double fac = std::abs(static_cast<double>(i) / mm1 - 0.5);
    w[i] = 0.62 - 0.48 * fac + 0.38 * std::cos(2.0 * kPi * fac);
  }
  return w;
}

std::vector<double> cosine(std::size_t m) {
  std::vector<double> w(m);
  const double c = kPi / static_cast<double>(m);
  // The half-sample offset keeps both ends above zero: m = 2 gives sin(pi/4) twice.
  for (std::size_t i = 0; i < m; ++i) w[i] = std::sin(c * (static_cast<double>(i) + 0.5));
  return w;
}

// numpy.sinc: sin(pi x) / (pi x), with x = 0 replaced by 1e-20.
double np_sinc(double x) {
  const double y = kPi * (x == 0.0 ? 1.0e-20 : x);
  return std::sin(y) / y;
}

std::vector<double> lanczos(std::size_t m) {
  const double md = static_cast<double>(m);
  // Evaluates the right half from the given position up to m - 1; the left half is its reverse.
  // For m = 5 it starts at 3 and takes the sinc of 0.5 and 1, and the middle 1.0 is inserted
  // separately.
  auto right = [&](double from) {
    std::vector<double> r;
    for (double v = from; v < md; v += 1.0) r.push_back(np_sinc(2.0 * v / (md - 1.0) - 1.0));
    return r;
  };
  std::vector<double> w;
  if (m % 2 == 0) {
    const std::vector<double> wh = right(md / 2.0);
    w.assign(wh.rbegin(), wh.rend());
    w.insert(w.end(), wh.begin(), wh.end());
  } else {
    const std::vector<double> wh = right((md + 1.0) / 2.0);
    w.assign(wh.rbegin(), wh.rend());
    w.push_back(1.0);
    w.insert(w.end(), wh.begin(), wh.end());
  }
  return w;
}

// Default centre (the middle) and tau = 1.
std::vector<double> exponential(std::size_t m) {
  std::vector<double> w(m);
  // For an even length the centre lies between two samples, so the largest value is exp(-0.5), not
  // 1.
  const double center = (static_cast<double>(m) - 1.0) / 2.0;
  for (std::size_t i = 0; i < m; ++i) w[i] = std::exp(-std::abs(static_cast<double>(i) - center) / 1.0);
  return w;
}

// Default alpha = 0.5.
std::vector<double> tukey(std::size_t m) {
  const double alpha = 0.5;
  const double mm1 = static_cast<double>(m) - 1.0;
  // Index of the last sample in the left taper. For m = 9 it is 2: samples 0 to 2 rise 0, 0.5, 1,
  // samples 6 to 8 mirror them, and 3 to 5 keep the initial 1.
  const std::size_t width = static_cast<std::size_t>(std::floor(alpha * mm1 / 2.0));
  std::vector<double> w(m, 1.0);
  for (std::size_t i = 0; i <= width && i < m; ++i) {
    const double n = static_cast<double>(i);
    w[i] = 0.5 * (1.0 + std::cos(kPi * (-1.0 + 2.0 * n / alpha / mm1)));
  }
  // width is at most (m - 1) / 4, so this unsigned subtraction cannot wrap for m of 1 or more.
  for (std::size_t i = m - width - 1; i < m; ++i) {
    const double n = static_cast<double>(i);
    w[i] = 0.5 * (1.0 + std::cos(kPi * (-2.0 / alpha + 1.0 + 2.0 * n / alpha / mm1)));
  }
  return w;
}

// Defaults nbar = 4, sll = 30, norm = True.
std::vector<double> taylor(std::size_t m) {
  constexpr int nbar = 4;
  const double sll = 30.0;
  // Converts the level from decibels to an amplitude ratio: 30 dB gives about 31.6.
  const double B = std::pow(10.0, sll / 20.0);
  const double A = std::acosh(B) / kPi;
  const double A2 = A * A;
  const double s2 = static_cast<double>(nbar * nbar) / (A2 + (nbar - 0.5) * (nbar - 0.5));
  double Fm[nbar - 1];
  for (int mi = 0; mi < nbar - 1; ++mi) {
    const int mval = mi + 1;
    const double m2 = static_cast<double>(mval * mval);
    const double sign = (mi % 2 == 0) ? 1.0 : -1.0;
    double numer = 1.0;
    for (int j = 1; j < nbar; ++j) {
      const double d = static_cast<double>(j) - 0.5;
      numer *= 1.0 - m2 / s2 / (A2 + d * d);
    }
    numer = sign * numer;
    double p1 = 1.0;
    double p2 = 1.0;
    // The two products leave out j == mval, whose factor would be 0 and make the division below
    // fail.
    for (int j = 1; j < mval; ++j) p1 *= 1.0 - m2 / static_cast<double>(j * j);
    for (int j = mval + 1; j < nbar; ++j) p2 *= 1.0 - m2 / static_cast<double>(j * j);
    Fm[mi] = numer / (2.0 * p1 * p2);
  }
  const double md = static_cast<double>(m);
  auto W = [&](double n) {
    double dot = 0.0;
    for (int j = 0; j < nbar - 1; ++j)
      dot += Fm[j] * std::cos(2.0 * kPi * static_cast<double>(j + 1) * (n - md / 2.0 + 0.5) / md);
    return 1.0 + 2.0 * dot;
  };
  std::vector<double> w(m);
  for (std::size_t i = 0; i < m; ++i) w[i] = W(static_cast<double>(i));
  // Normalises by the value at the exact centre, where every cosine is 1. An odd length has a
  // sample there, which becomes 1 up to rounding; an even length peaks slightly below.
  const double scale = 1.0 / W((md - 1.0) / 2.0);
  for (double& v : w) v *= scale;
  return w;
}

// A new kind needs a row in lookup's table and a case in make. Without the case make returns an
// empty vector, which build's resize would turn into n zeros.
enum class Kind {
  kBoxcar, kTriang, kParzen, kBohman, kBlackman, kNuttall, kBlackmanHarris, kFlattop,
  kBartlett, kHann, kHamming, kBarthann, kCosine, kLanczos, kExponential, kTukey, kTaylor
};

// Exact, case-sensitive match by linear search. On failure it returns false and leaves kind
// unwritten.
bool lookup(std::string_view name, Kind& kind) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry table[] = {
      {"barthann", Kind::kBarthann},   {"brthan", Kind::kBarthann},
      {"bth", Kind::kBarthann},        {"bartlett", Kind::kBartlett},
      {"bart", Kind::kBartlett},       {"brt", Kind::kBartlett},
      {"blackman", Kind::kBlackman},   {"black", Kind::kBlackman},
      {"blk", Kind::kBlackman},        {"blackmanharris", Kind::kBlackmanHarris},
      {"blackharr", Kind::kBlackmanHarris}, {"bkh", Kind::kBlackmanHarris},
      {"bohman", Kind::kBohman},       {"bman", Kind::kBohman},
      {"bmn", Kind::kBohman},          {"boxcar", Kind::kBoxcar},
      {"box", Kind::kBoxcar},          {"ones", Kind::kBoxcar},
      {"rect", Kind::kBoxcar},         {"rectangular", Kind::kBoxcar},
      {"cosine", Kind::kCosine},       {"halfcosine", Kind::kCosine},
      {"exponential", Kind::kExponential}, {"poisson", Kind::kExponential},
      {"flattop", Kind::kFlattop},     {"flat", Kind::kFlattop},
      {"flt", Kind::kFlattop},         {"hamming", Kind::kHamming},
      {"hamm", Kind::kHamming},        {"ham", Kind::kHamming},
      {"hann", Kind::kHann},           {"han", Kind::kHann},
      {"lanczos", Kind::kLanczos},     {"sinc", Kind::kLanczos},
      {"nuttall", Kind::kNuttall},     {"nutl", Kind::kNuttall},
      {"nut", Kind::kNuttall},         {"parzen", Kind::kParzen},
      {"parz", Kind::kParzen},         {"par", Kind::kParzen},
      {"taylor", Kind::kTaylor},       {"taylorwin", Kind::kTaylor},
      {"triangle", Kind::kTriang},     {"triang", Kind::kTriang},
      {"tri", Kind::kTriang},          {"tukey", Kind::kTukey},
      {"tuk", Kind::kTukey},
  };
  for (const Entry& e : table) {
    if (e.name == name) {
      kind = e.kind;
      return true;
    }
  }
  return false;
}

std::vector<double> make(Kind kind, std::size_t m) {
  switch (kind) {
    case Kind::kBoxcar: return boxcar(m);
    case Kind::kTriang: return triang(m);
    case Kind::kParzen: return parzen(m);
    case Kind::kBohman: return bohman(m);
    case Kind::kBlackman: return general_cosine(m, {0.42, 0.50, 0.08});
    case Kind::kNuttall: return general_cosine(m, {0.3635819, 0.4891775, 0.1365995, 0.0106411});
    case Kind::kBlackmanHarris: return general_cosine(m, {0.35875, 0.48829, 0.14128, 0.01168});
    case Kind::kFlattop:
      return general_cosine(m, {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368});
    case Kind::kBartlett: return bartlett(m);
    case Kind::kHann: return general_cosine(m, {0.5, 1.0 - 0.5});
    // The second weight is written as a subtraction because 1.0 - 0.54 need not round to the same
    // double as 0.46.
    case Kind::kHamming: return general_cosine(m, {0.54, 1.0 - 0.54});
    case Kind::kBarthann: return barthann(m);
    case Kind::kCosine: return cosine(m);
    case Kind::kLanczos: return lanczos(m);
    case Kind::kExponential: return exponential(m);
    case Kind::kTukey: return tukey(m);
    case Kind::kTaylor: return taylor(m);
  }
  return {};
}

// Lengths 0 and 1 give an empty window and a single 1 for every kind, so no generator sees them. A
// periodic Hann of n = 4 is made as 0, 0.5, 1, 0.5, 0 and loses its last point.
std::vector<double> build(Kind kind, std::size_t n, bool sym) {
  if (n <= 1) return std::vector<double>(n, 1.0);
  // The periodic form is the symmetric window of one more point, truncated.
  std::vector<double> w = make(kind, sym ? n : n + 1);
  // Drops the extra point of the periodic form; a symmetric window already has n values and is
  // unchanged.
  w.resize(n);
  return w;
}

}  // namespace

std::vector<double> get_window(std::string_view name, std::size_t n, bool fftbins) {
  Kind kind;
  // The name is checked before the length, so an unknown name throws even for n = 0, and kind is
  // read only once lookup has set it.
  if (!lookup(name, kind)) throw ValueError("Unknown window type.");
  return build(kind, n, !fftbins);
}

// sym has the opposite sense to get_window's fftbins: true here gives the symmetric form.
std::vector<double> hann(std::size_t n, bool sym) { return build(Kind::kHann, n, sym); }

}  // namespace tonewell::dsp
