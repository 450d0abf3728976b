// Filter design, filtering and frequency responses.
//
// The arithmetic follows scipy.signal step by step (the same operations in
// the same order) so that coefficients agree with SciPy to the last bits
// wherever no eigenvalue solver or BLAS kernel is involved.
#include "tonewell/dsp/filters.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/format.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::dsp {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Complex arithmetic as NumPy does it. Multiplication is the textbook
// formula; division is Smith's method, which NumPy uses for complex128.

cplx cmul(cplx a, cplx b) {
  const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  return {ar * br - ai * bi, ar * bi + ai * br};
}

cplx cdiv(cplx a, cplx b) {
  const double in1r = a.real(), in1i = a.imag(), in2r = b.real(), in2i = b.imag();
  const double in2r_abs = std::fabs(in2r), in2i_abs = std::fabs(in2i);
  if (in2r_abs >= in2i_abs) {
    if (in2r_abs == 0 && in2i_abs == 0) {
      return {in1r / in2r_abs, in1i / in2r_abs};
    }
    const double rat = in2i / in2r;
    const double scl = 1.0 / (in2r + in2i * rat);
    return {(in1r + in1i * rat) * scl, (in1i - in1r * rat) * scl};
  }
  const double rat = in2r / in2i;
  const double scl = 1.0 / (in2i + in2r * rat);
  return {(in1r * rat + in1i) * scl, (in1i * rat - in1r) * scl};
}

bool is_real(cplx z) { return z.imag() == 0.0; }

// ---------------------------------------------------------------------------
// Polynomials (highest power first, as numpy.poly / numpy.roots).

// numpy.poly: the monic polynomial with the given roots, multiplied out one
// root at a time. The result is real when the roots come in conjugate pairs.
std::vector<cplx> poly(const std::vector<cplx>& roots) {
  std::vector<cplx> a{cplx(1.0, 0.0)};
  for (const cplx& r : roots) {
    std::vector<cplx> next(a.size() + 1);
    const cplx neg = -r;
    next[0] = a[0];
    for (std::size_t n = 1; n < a.size(); ++n) next[n] = cmul(a[n - 1], neg) + a[n];
    next[a.size()] = cmul(a.back(), neg);
    a = std::move(next);
  }
  return a;
}

std::vector<double> real_parts(const std::vector<cplx>& v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i].real();
  return out;
}

// numpy.polynomial.polynomial.polyval with coefficients in ascending powers
// (c[0] + c[1] x + ...), Horner's scheme from the highest power.
cplx polyval_ascending(cplx x, std::span<const double> c) {
  cplx c0(c.back(), 0.0);
  for (std::size_t i = 2; i <= c.size(); ++i) {
    const cplx t = cmul(c0, x);
    c0 = cplx(c[c.size() - i] + t.real(), t.imag());
  }
  return c0;
}

// A row-major n x n matrix viewed by (row, column).
struct MatrixView {
  std::vector<double>& h;
  int n;
  double& operator()(int r, int c) const { return h[static_cast<std::size_t>(r) * n + c]; }
};

// The lowest l <= nn such that the subdiagonal element A(l, l - 1) is
// negligible (set to 0); 0 when there is none.
int small_subdiagonal(const MatrixView& A, int nn, double anorm) {
  int l = nn;
  for (; l >= 1; --l) {
    const double s = std::fabs(A(l - 1, l - 1)) + std::fabs(A(l, l));
    const double scale = s == 0.0 ? anorm : s;
    if (std::fabs(A(l, l - 1)) <= std::numeric_limits<double>::epsilon() * scale) {
      A(l, l - 1) = 0.0;
      break;
    }
  }
  return l;
}

// The two eigenvalues of the trailing 2 x 2 block at rows nn - 1, nn.
void two_by_two_roots(double x, double y, double w, double t, cplx& lo, cplx& hi) {
  const double p = 0.5 * (y - x);
  const double q = p * p + w;
  const double z = std::sqrt(std::fabs(q));
  const double xs = x + t;
  if (q >= 0.0) {
    const double zz = p + std::copysign(z, p);
    lo = hi = cplx(xs + zz, 0.0);
    if (zz != 0.0) hi = cplx(xs - w / zz, 0.0);
  } else {
    lo = cplx(xs + p, z);
    hi = cplx(xs + p, -z);
  }
}

struct DoubleShift {
  int m;
  double p, q, r;
};

// The row m >= l where the double-shift step starts (two consecutive small
// subdiagonal elements), with the first column of the shifted matrix (p, q, r).
DoubleShift double_shift_start(const MatrixView& A, int l, int nn, double xx, double yy, double ww) {
  int m = nn - 2;
  double p = 0, q = 0, r = 0;
  for (; m >= l; --m) {
    const double z = A(m, m);
    const double rr = xx - z;
    const double ss = yy - z;
    p = (rr * ss - ww) / A(m + 1, m) + A(m, m + 1);
    q = A(m + 1, m + 1) - z - rr - ss;
    r = A(m + 2, m + 1);
    const double s = std::fabs(p) + std::fabs(q) + std::fabs(r);
    p /= s;
    q /= s;
    r /= s;
    if (m == l) break;
    const double u = std::fabs(A(m, m - 1)) * (std::fabs(q) + std::fabs(r));
    const double v =
        std::fabs(p) * (std::fabs(A(m - 1, m - 1)) + std::fabs(z) + std::fabs(A(m + 1, m + 1)));
    if (u <= std::numeric_limits<double>::epsilon() * v) break;
  }
  return {m, p, q, r};
}

// One Francis double QR step on rows and columns l..nn, starting at row m.
void francis_double_step(const MatrixView& A, int l, int nn, DoubleShift d) {
  const int m = d.m;
  double p = d.p, q = d.q, r = d.r;
  double xx = 0.0, yy = 0.0;
  for (int i = m; i < nn - 1; ++i) {
    A(i + 2, i) = 0.0;
    if (i != m) A(i + 2, i - 1) = 0.0;
  }
  for (int k = m; k < nn; ++k) {
    if (k != m) {
      p = A(k, k - 1);
      q = A(k + 1, k - 1);
      r = 0.0;
      if (k + 1 != nn) r = A(k + 2, k - 1);
      const double xk = std::fabs(p) + std::fabs(q) + std::fabs(r);
      if (xk != 0.0) {
        p /= xk;
        q /= xk;
        r /= xk;
      }
      xx = xk;
    }
    const double s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
    if (s == 0.0) continue;
    if (k == m) {
      if (l != m) A(k, k - 1) = -A(k, k - 1);
    } else {
      A(k, k - 1) = -s * xx;
    }
    p += s;
    xx = p / s;
    yy = q / s;
    const double z = r / s;
    q /= p;
    r /= p;
    for (int j = k; j <= nn; ++j) {
      double pp = A(k, j) + q * A(k + 1, j);
      if (k + 1 != nn) {
        pp += r * A(k + 2, j);
        A(k + 2, j) -= pp * z;
      }
      A(k + 1, j) -= pp * yy;
      A(k, j) -= pp * xx;
    }
    const int mmin = nn < k + 3 ? nn : k + 3;
    for (int i = l; i <= mmin; ++i) {
      double pp = xx * A(i, k) + yy * A(i, k + 1);
      if (k + 1 != nn) {
        pp += z * A(i, k + 2);
        A(i, k + 2) -= pp * r;
      }
      A(i, k + 1) -= pp * q;
      A(i, k) -= pp;
    }
  }
}

// Eigenvalues of a real upper Hessenberg matrix (row-major, n x n) by the
// shifted QR algorithm with Francis double steps. The matrix is destroyed.
std::vector<cplx> hessenberg_eigenvalues(std::vector<double>& h, int n) {
  const MatrixView A{h, n};
  std::vector<cplx> wr(static_cast<std::size_t>(n));
  double anorm = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = std::max(i - 1, 0); j < n; ++j) anorm += std::fabs(A(i, j));
  int nn = n - 1;
  double t = 0.0;
  while (nn >= 0) {
    int its = 0, l = 0;
    do {
      l = small_subdiagonal(A, nn, anorm);
      const double x = A(nn, nn);
      if (l == nn) {
        wr[nn--] = cplx(x + t, 0.0);
        continue;
      }
      const double y = A(nn - 1, nn - 1);
      const double w = A(nn, nn - 1) * A(nn - 1, nn);
      if (l == nn - 1) {
        two_by_two_roots(x, y, w, t, wr[nn - 1], wr[nn]);
        nn -= 2;
        continue;
      }
      if (its == 60 * n) throw RuntimeError("Eigenvalues did not converge");
      double xx = x, yy = y, ww = w;
      if (its == 10 || its == 20) {
        // Exceptional shift.
        t += xx;
        for (int i = 0; i <= nn; ++i) A(i, i) -= xx;
        const double s = std::fabs(A(nn, nn - 1)) + std::fabs(A(nn - 1, nn - 2));
        yy = xx = 0.75 * s;
        ww = -0.4375 * s * s;
      }
      ++its;
      francis_double_step(A, l, nn, double_shift_start(A, l, nn, xx, yy, ww));
    } while (l < nn - 1);
  }
  return wr;
}

// Balances a square matrix (row-major) by powers of two so that row and
// column norms are comparable, which improves the accuracy of its eigenvalues.
void balance(std::vector<double>& a, int n) {
  constexpr double radix = 2.0, sqrdx = radix * radix;
  auto A = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * n + c]; };
  bool done = false;
  while (!done) {
    done = true;
    for (int i = 0; i < n; ++i) {
      double r = 0.0, c = 0.0;
      for (int j = 0; j < n; ++j)
        if (j != i) {
          c += std::fabs(A(j, i));
          r += std::fabs(A(i, j));
        }
      if (c != 0.0 && r != 0.0) {
        double g = r / radix, f = 1.0;
        const double s = c + r;
        while (c < g) {
          f *= radix;
          c *= sqrdx;
        }
        g = r * radix;
        while (c > g) {
          f /= radix;
          c /= sqrdx;
        }
        if ((c + r) / f < 0.95 * s) {
          done = false;
          g = 1.0 / f;
          for (int j = 0; j < n; ++j) A(i, j) *= g;
          for (int j = 0; j < n; ++j) A(j, i) *= f;
        }
      }
    }
  }
}

// numpy.roots: the roots of p (highest power first); leading zeros are
// dropped, trailing zeros give roots at 0. A quadratic is solved in closed
// form; higher degrees through the eigenvalues of the companion matrix.
std::vector<cplx> roots(std::span<const double> p) {
  std::size_t first = p.size(), last = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != 0.0) {
      if (first == p.size()) first = i;
      last = i;
    }
  }
  if (first == p.size()) return {};
  const std::size_t trailing = p.size() - last - 1;
  const std::span<const double> q = p.subspan(first, last - first + 1);
  const std::size_t n = q.size() - 1;  // degree
  std::vector<cplx> out;
  if (n == 1) {
    out.push_back(cplx(-q[1] / q[0], 0.0));
  } else if (n == 2) {
    const double b = q[1] / q[0], c = q[2] / q[0];
    const double half = -0.5 * b;
    const double disc = half * half - c;
    if (disc < 0.0) {
      const double im = std::sqrt(-disc);
      out.push_back(cplx(half, im));
      out.push_back(cplx(half, -im));
    } else {
      // The larger root without cancellation, the other from the product.
      const double big = half + std::copysign(std::sqrt(disc), half);
      out.push_back(cplx(big, 0.0));
      out.push_back(cplx(big != 0.0 ? c / big : 0.0, 0.0));
    }
  } else if (n > 2) {
    const int m = static_cast<int>(n);
    std::vector<double> comp(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) comp[j] = -q[j + 1] / q[0];
    for (std::size_t i = 1; i < n; ++i) comp[i * n + (i - 1)] = 1.0;
    balance(comp, m);
    out = hessenberg_eigenvalues(comp, m);
  }
  out.insert(out.end(), trailing, cplx(0.0, 0.0));
  return out;
}

// ---------------------------------------------------------------------------
// Zeros, poles, gain and second-order sections.

struct Zpk {
  std::vector<cplx> z;
  std::vector<cplx> p;
  double k = 1.0;
};

// SciPy's _cplxreal: conjugate pairs (one element each, positive imaginary
// part, pairs averaged) sorted by real part then |imag|, followed by the real
// values sorted ascending.
std::vector<cplx> cplxreal(std::vector<cplx> z) {
  if (z.empty()) return z;
  const double tol = 100 * std::numeric_limits<double>::epsilon();
  std::stable_sort(z.begin(), z.end(), [](cplx a, cplx b) {
    if (a.real() != b.real()) return a.real() < b.real();
    return std::fabs(a.imag()) < std::fabs(b.imag());
  });
  std::vector<double> zr;
  std::vector<cplx> zp, zn;
  for (const cplx& v : z) {
    if (std::fabs(v.imag()) <= tol * std::abs(v)) {
      zr.push_back(v.real());
    } else if (v.imag() > 0) {
      zp.push_back(v);
    } else {
      zn.push_back(v);
    }
  }
  std::vector<cplx> out;
  if (!zp.empty() || !zn.empty()) {
    if (zp.size() != zn.size())
      throw ValueError("Array contains complex value with no matching conjugate.");
    // Runs of (approximately) equal real parts are sorted by |imag|.
    std::size_t start = 0;
    while (start < zp.size()) {
      std::size_t stop = start + 1;
      while (stop < zp.size() &&
             zp[stop].real() - zp[stop - 1].real() <= tol * std::abs(zp[stop - 1]))
        ++stop;
      if (stop - start > 1) {
        auto by_imag = [](cplx a, cplx b) { return std::fabs(a.imag()) < std::fabs(b.imag()); };
        std::stable_sort(zp.begin() + static_cast<long>(start), zp.begin() + static_cast<long>(stop),
                         by_imag);
        std::stable_sort(zn.begin() + static_cast<long>(start), zn.begin() + static_cast<long>(stop),
                         by_imag);
      }
      start = stop;
    }
    for (std::size_t i = 0; i < zp.size(); ++i) {
      if (std::abs(zp[i] - std::conj(zn[i])) > tol * std::abs(zn[i]))
        throw ValueError("Array contains complex value with no matching conjugate.");
      out.push_back((zp[i] + std::conj(zn[i])) / 2.0);
    }
  }
  std::sort(zr.begin(), zr.end());
  for (double v : zr) out.push_back(cplx(v, 0.0));
  return out;
}

// Index of the element of `fro` nearest to `to` among the real ones
// (which = 1), the complex ones (which = 2) or all (which = 0).
std::size_t nearest_idx(const std::vector<cplx>& fro, cplx to, int which) {
  std::vector<std::size_t> order(fro.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(fro[a] - to) < std::abs(fro[b] - to);
  });
  for (std::size_t i : order) {
    if (which == 0 || (which == 1 && is_real(fro[i])) || (which == 2 && !is_real(fro[i])))
      return i;
  }
  throw ValueError("no matching zero for the pole");
}

cplx take(std::vector<cplx>& v, std::size_t i) {
  const cplx out = v[i];
  v.erase(v.begin() + static_cast<long>(i));
  return out;
}

// One section from (up to) two zeros and two poles, as zpk2tf with gain 1;
// the polynomials fill the rows from the right.
Section single_section(const std::vector<cplx>& z, const std::vector<cplx>& p) {
  Section s{0, 0, 0, 0, 0, 0};
  const std::vector<double> b = real_parts(poly(z));
  const std::vector<double> a = real_parts(poly(p));
  for (std::size_t i = 0; i < b.size(); ++i) s[3 - b.size() + i] = b[i];
  for (std::size_t i = 0; i < a.size(); ++i) s[6 - a.size() + i] = a[i];
  return s;
}

// scipy.signal.zpk2sos(z, p, k) for a digital filter, pairing 'nearest'.
Sos zpk2sos(std::vector<cplx> z, std::vector<cplx> p, double k) {
  if (z.empty() && p.empty()) return Sos{Section{k, 0.0, 0.0, 1.0, 0.0, 0.0}};
  if (p.size() < z.size()) p.resize(z.size(), cplx(0.0, 0.0));
  if (z.size() < p.size()) z.resize(p.size(), cplx(0.0, 0.0));
  const std::size_t n_sections = (p.size() + 1) / 2;
  if (p.size() % 2 == 1) {
    p.push_back(cplx(0.0, 0.0));
    z.push_back(cplx(0.0, 0.0));
  }
  z = cplxreal(std::move(z));
  p = cplxreal(std::move(p));
  auto idx_worst = [](const std::vector<cplx>& v) {
    std::size_t best = 0;
    double best_d = std::fabs(1.0 - std::abs(v[0]));
    for (std::size_t i = 1; i < v.size(); ++i) {
      const double d = std::fabs(1.0 - std::abs(v[i]));
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    return best;
  };
  auto count_real = [](const std::vector<cplx>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_real));
  };
  Sos sos(n_sections, Section{0, 0, 0, 0, 0, 0});
  for (std::size_t si = n_sections; si-- > 0;) {
    const cplx p1 = take(p, idx_worst(p));
    if (is_real(p1) && count_real(p) == 0) {
      // The last remaining real pole pairs with the nearest real zero.
      const cplx z1 = take(z, nearest_idx(z, p1, 1));
      sos[si] = single_section({z1, cplx(0.0, 0.0)}, {p1, cplx(0.0, 0.0)});
    } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 &&
               count_real(z) == 1) {
      // One real pole and one real zero left: this pole must take a
      // complex zero.
      const cplx z1 = take(z, nearest_idx(z, p1, 2));
      sos[si] = single_section({z1, std::conj(z1)}, {p1, std::conj(p1)});
    } else {
      cplx p2;
      if (is_real(p1)) {
        std::vector<std::size_t> real_idx;
        std::vector<cplx> reals;
        for (std::size_t i = 0; i < p.size(); ++i)
          if (is_real(p[i])) {
            real_idx.push_back(i);
            reals.push_back(p[i]);
          }
        p2 = take(p, real_idx[idx_worst(reals)]);
      } else {
        p2 = std::conj(p1);
      }
      if (!z.empty()) {
        const cplx z1 = take(z, nearest_idx(z, p1, 0));
        if (!is_real(z1)) {
          sos[si] = single_section({z1, std::conj(z1)}, {p1, p2});
        } else if (!z.empty()) {
          const cplx z2 = take(z, nearest_idx(z, p1, 1));
          sos[si] = single_section({z1, z2}, {p1, p2});
        } else {
          sos[si] = single_section({z1}, {p1, p2});
        }
      } else {
        sos[si] = single_section({}, {p1, p2});
      }
    }
  }
  for (int i = 0; i < 3; ++i) sos[0][static_cast<std::size_t>(i)] *= k;
  return sos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The digital Butterworth design in zeros, poles and gain: the analogue
// prototype, moved to the pre-warped cutoff, then the bilinear transform.
Zpk butter_zpk(int order, double wn, std::string_view btype, double fs) {
  const std::string bt = lower(btype);
  bool high;
  if (bt == "l" || bt == "low" || bt == "lowpass" || bt == "lp") {
    high = false;
  } else if (bt == "h" || bt == "high" || bt == "highpass" || bt == "hp") {
    high = true;
  } else if (bt == "band" || bt == "bandpass" || bt == "pass" || bt == "bp" || bt == "bs" ||
             bt == "bandstop" || bt == "bands" || bt == "stop") {
    throw ValueError(
        "Wn must specify start and stop frequencies for bandpass or bandstop filter");
  } else {
    throw ValueError("'" + std::string(btype) + "' is an invalid bandtype for filter.");
  }
  if (order < 0) throw ValueError("Filter order must be a nonnegative integer");
  const bool has_fs = fs != 0.0;
  if (has_fs) {
    if (std::isnan(fs)) throw ValueError("Sampling frequency fs must be a finite number");
    wn = 2 * wn / fs;
  }
  if (wn <= 0) throw ValueError("filter critical frequencies must be greater than 0");
  if (!(wn < 1)) {
    if (has_fs) {
      throw ValueError("Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=" +
                       core::py_repr(fs) + " -> fs/2=" + core::py_repr(fs / 2) + ")");
    }
    throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");
  }
  const double fs2 = 2.0;
  const double warped = 2 * fs2 * std::tan(kPi * wn / fs2);

  // Analogue prototype: poles -exp(i pi m / (2N)), m = -N+1, -N+3, ..., N-1.
  Zpk zpk;
  const int n = order;
  for (int m = -n + 1; m < n; m += 2) {
    const double theta = kPi * m / (2 * n);
    zpk.p.push_back(cplx(-std::cos(theta), -std::sin(theta)));
  }
  const std::size_t degree = zpk.p.size();
  double k = 1.0;
  std::vector<cplx> z;  // all zeros are real here
  if (!high) {
    for (cplx& p : zpk.p) p = cmul(cplx(warped, 0.0), p);
    k = std::pow(warped, static_cast<double>(degree));
  } else {
    cplx prod_neg_p(1.0, 0.0);
    for (const cplx& p : zpk.p) prod_neg_p = cmul(prod_neg_p, -p);
    for (cplx& p : zpk.p) p = cdiv(cplx(warped, 0.0), p);
    z.assign(degree, cplx(0.0, 0.0));
    k = k * cdiv(cplx(1.0, 0.0), prod_neg_p).real();
  }

  // Bilinear transform with fs = 2 (fs2 = 4).
  const double four = 2.0 * fs2;
  double prod_z = 1.0;
  for (const cplx& zz : z) prod_z *= four - zz.real();
  cplx prod_p(1.0, 0.0);
  for (const cplx& p : zpk.p) prod_p = cmul(prod_p, cplx(four - p.real(), 0.0 - p.imag()));
  for (cplx& zz : z) zz = cplx((four + zz.real()) / (four - zz.real()), 0.0);
  for (cplx& p : zpk.p)
    p = cdiv(cplx(four + p.real(), 0.0 + p.imag()), cplx(four - p.real(), 0.0 - p.imag()));
  if (!high) z.assign(degree, cplx(-1.0, 0.0));
  zpk.z = std::move(z);
  zpk.k = k * cdiv(cplx(prod_z, 0.0), prod_p).real();
  return zpk;
}

void check_sos(const Sos& sos) {
  if (sos.empty()) throw ValueError("sos array must be shape (n_sections, 6)");
  for (const Section& s : sos)
    if (!(s[3] == 1.0)) throw ValueError("sos[:, 3] should be all ones");
}

// numpy.linspace(0, pi, n, endpoint=False) converted as w * fs / (2 pi).
std::vector<double> freq_grid(std::size_t n, double fs) {
  const double f = fs > 0.0 ? fs : 2 * kPi;
  const double step = kPi / static_cast<double>(n);
  std::vector<double> w(n);
  for (std::size_t k = 0; k < n; ++k) w[k] = static_cast<double>(k) * step * f / (2 * kPi);
  return w;
}

bool is_11_smooth(std::size_t n) {
  if (n == 0) return false;
  for (std::size_t p : {2u, 3u, 5u, 7u, 11u})
    while (n % p == 0) n /= p;
  return n == 1;
}

// The response at angular frequencies w (rad/sample) by polynomial
// evaluation in exp(-i w).
std::vector<cplx> response_at(std::span<const double> b, std::span<const double> a,
                              const std::vector<double>& w) {
  std::vector<cplx> h(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const cplx zm1(std::cos(w[i]), -std::sin(w[i]));
    h[i] = cdiv(polyval_ascending(zm1, b), polyval_ascending(zm1, a));
  }
  return h;
}

void check_ba(std::span<const double> b, std::span<const double> a) {
  if (b.empty()) throw ValueError("v cannot be empty");
  if (a.empty()) throw ValueError("the denominator a cannot be empty");
  if (a[0] == 0.0) throw ValueError("BUG: filter coefficient a[0] == 0 not supported yet");
}

// An empty vector with room for n samples. Long outputs ask the kernel for
// huge pages, which makes first touching hundreds of megabytes several
// times cheaper.
std::vector<double> output_buffer(std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  core::advise_huge_pages(v.data(), n * sizeof(double));
  return v;
}

// Direct form II transposed through N cascaded sections with the state held
// in registers; the same operations in the same order as one section at a
// time.
template <std::size_t N>
void cascade(const Section* sos, double* y, std::size_t n) {
  double c[N][6];
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t i = 0; i < 6; ++i) c[j][i] = sos[j][i];
  double z[N][2] = {};
  for (std::size_t k = 0; k < n; ++k) {
    double x_cur = y[k];
    for (std::size_t j = 0; j < N; ++j) {
      const double x_new = c[j][0] * x_cur + z[j][0];
      z[j][0] = c[j][1] * x_cur - c[j][4] * x_new + z[j][1];
      z[j][1] = c[j][2] * x_cur - c[j][5] * x_new;
      x_cur = x_new;
    }
    y[k] = x_cur;
  }
}

// y = (b * x)[:len(x)] by overlap-add fast convolution. The transform owns
// its plans and buffers.
std::vector<double> fir_fft(std::span<const double> b, std::span<const double> x) {
  const std::size_t taps = b.size();
  std::size_t nfft = 256;
  while (nfft < 8 * taps) nfft *= 2;
  const std::size_t block = nfft - taps + 1;
  const std::size_t nbins = nfft / 2 + 1;
  RealFft fft(nfft);
  double* buf = fft.input();
  std::complex<double>* spec = fft.output();
  const double scale = 1.0 / static_cast<double>(nfft);
  std::fill(buf, buf + nfft, 0.0);
  for (std::size_t i = 0; i < taps; ++i) buf[i] = b[i] * scale;
  fft.execute();
  const std::vector<std::complex<double>> kernel(spec, spec + nbins);

  std::vector<double> y = output_buffer(x.size());
  y.resize(x.size(), 0.0);
  for (std::size_t start = 0; start < x.size(); start += block) {
    const std::size_t len = std::min(block, x.size() - start);
    std::memcpy(buf, x.data() + start, len * sizeof(double));
    std::fill(buf + len, buf + nfft, 0.0);
    fft.execute();
    for (std::size_t k = 0; k < nbins; ++k) {
      const double re = spec[k].real() * kernel[k].real() - spec[k].imag() * kernel[k].imag();
      const double im = spec[k].real() * kernel[k].imag() + spec[k].imag() * kernel[k].real();
      spec[k] = {re, im};
    }
    fft.execute_inverse();
    const std::size_t out_len = std::min(len + taps - 1, x.size() - start);
    double* dst = y.data() + start;
    for (std::size_t i = 0; i < out_len; ++i) dst[i] += buf[i];
  }
  return y;
}

// y = (b * x)[:len(x)] summed directly.
std::vector<double> fir_direct(std::span<const double> b, std::span<const double> x) {
  std::vector<double> y = output_buffer(x.size());
  y.resize(x.size(), 0.0);
  const std::size_t taps = b.size();
  for (std::size_t n = 0; n < x.size(); ++n) {
    const std::size_t kmax = std::min(taps - 1, n);
    double acc = 0.0;
    for (std::size_t k = kmax + 1; k-- > 0;) acc += x[n - k] * b[k];
    y[n] = acc;
  }
  return y;
}

}  // namespace

Sos butter_sos(int order, double wn, std::string_view btype, double fs) {
  Zpk zpk = butter_zpk(order, wn, btype, fs);
  return zpk2sos(std::move(zpk.z), std::move(zpk.p), zpk.k);
}

TransferFunction butter_ba(int order, double wn, std::string_view btype, double fs) {
  const Zpk zpk = butter_zpk(order, wn, btype, fs);
  TransferFunction tf;
  tf.b = real_parts(poly(zpk.z));
  for (double& v : tf.b) v = zpk.k * v;
  tf.a = real_parts(poly(zpk.p));
  return tf;
}

TransferFunction iirnotch(double w0, double Q, double fs) {
  if (fs == 0.0) throw ZeroDivisionError("float division by zero");
  w0 = 2 * w0 / fs;
  if (w0 > 1.0 || w0 < 0.0 || std::isnan(w0)) throw ValueError("w0 should be such that 0 < w0 < 1");
  if (Q == 0.0) throw ZeroDivisionError("float division by zero");
  double bw = w0 / Q;
  bw = bw * kPi;
  w0 = w0 * kPi;
  const double gb = 1 / std::sqrt(2.0);
  const double beta = (std::sqrt(1.0 - std::pow(gb, 2.0)) / gb) * std::tan(bw / 2.0);
  const double gain = 1.0 / (1.0 + beta);
  const double c = std::cos(w0);
  TransferFunction tf;
  tf.b = {gain * 1.0, gain * (-2.0 * c), gain * 1.0};
  tf.a = {1.0, -2.0 * gain * c, 2.0 * gain - 1.0};
  return tf;
}

Sos tf2sos(std::span<const double> b_in, std::span<const double> a_in) {
  if (b_in.empty()) throw ValueError("the numerator b cannot be empty");
  // normalize(b, a): trim the denominator's leading zeros, divide by its
  // first coefficient, then trim the numerator's (near-)zero leading terms.
  std::size_t a_first = 0;
  while (a_first < a_in.size() && a_in[a_first] == 0.0) ++a_first;
  if (a_first == a_in.size())
    throw ValueError("Denominator must have at least on nonzero element.");
  std::vector<double> a(a_in.begin() + static_cast<long>(a_first), a_in.end());
  std::vector<double> b(b_in.begin(), b_in.end());
  const double a0 = a[0];
  for (double& v : b) v = v / a0;
  for (double& v : a) v = v / a0;
  std::size_t lead = 0;
  while (lead < b.size() && std::fabs(b[lead]) <= 1e-14) ++lead;
  if (lead == b.size()) --lead;
  b.erase(b.begin(), b.begin() + static_cast<long>(lead));
  // tf2zpk.
  const double a00 = a[0];
  for (double& v : b) v = (v + 0.0) / a00;
  for (double& v : a) v = (v + 0.0) / a00;
  const double k = b[0];
  for (double& v : b) v /= k;
  return zpk2sos(roots(b), roots(a), k);
}

std::vector<double> firwin(std::size_t numtaps, double cutoff, std::string_view window, double fs) {
  const double nyq = 0.5 * (fs != 0.0 ? fs : 2.0);
  const double c = cutoff / nyq;
  if (!(c > 0 && c < 1))
    throw ValueError(
        "Invalid cutoff frequency: frequencies must be greater than 0 and less than fs/2.");
  const double alpha = 0.5 * (static_cast<double>(numtaps) - 1);
  std::vector<double> h(numtaps);
  for (std::size_t i = 0; i < numtaps; ++i) {
    const double m = static_cast<double>(i) - alpha;
    const double x = c * m;
    const double y = kPi * (x == 0 ? 1.0e-20 : x);
    h[i] = c * (std::sin(y) / y);
  }
  const std::vector<double> win = get_window(window, numtaps, /*fftbins=*/false);
  for (std::size_t i = 0; i < numtaps; ++i) h[i] *= win[i];
  // Scale to unity gain at 0 Hz, with NumPy's summation of the taps.
  const double s = 0.0 + detail::numpy_sum(h.data(), h.size());
  for (double& v : h) v /= s;
  return h;
}

FrequencyResponse freqz(std::span<const double> b, std::span<const double> a, std::size_t worN,
                        double fs) {
  if (b.empty() || a.empty()) throw ValueError("freqz needs non-empty b and a");
  FrequencyResponse r;
  const double step = kPi / static_cast<double>(worN);
  std::vector<double> w(worN);
  for (std::size_t k = 0; k < worN; ++k) w[k] = static_cast<double>(k) * step;
  if (a.size() == 1 && worN >= b.size() && is_11_smooth(worN)) {
    const std::vector<cplx> full = rfft(b, 2 * worN);
    r.h.resize(worN);
    for (std::size_t k = 0; k < worN; ++k) r.h[k] = cdiv(full[k], cplx(a[0], 0.0));
  } else {
    r.h = response_at(b, a, w);
  }
  r.w = freq_grid(worN, fs);
  return r;
}

FrequencyResponse sosfreqz(const Sos& sos, std::size_t worN, double fs) {
  if (sos.empty()) throw ValueError("Cannot compute frequencies with no sections");
  check_sos(sos);
  FrequencyResponse out;
  out.h.assign(worN, cplx(1.0, 0.0));
  for (const Section& s : sos) {
    FrequencyResponse r = freqz(std::span<const double>(s.data(), 3),
                                std::span<const double>(s.data() + 3, 3), worN, fs);
    for (std::size_t k = 0; k < worN; ++k) out.h[k] = cmul(out.h[k], r.h[k]);
    out.w = std::move(r.w);
  }
  return out;
}

FrequencyResponse freqz_at(std::span<const double> b, std::span<const double> a,
                           std::span<const double> freqs, double fs) {
  if (b.empty() || a.empty()) throw ValueError("freqz needs non-empty b and a");
  const double f = fs > 0.0 ? fs : 2 * kPi;
  std::vector<double> w(freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) w[i] = 2 * kPi * freqs[i] / f;
  FrequencyResponse r;
  r.h = response_at(b, a, w);
  r.w.resize(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) r.w[i] = w[i] * f / (2 * kPi);
  return r;
}

void sosfilt_inplace(const Sos& sos, std::span<double> y) {
  check_sos(sos);
  // Each section only sees the output of the one before, so a long cascade
  // may run as consecutive passes of up to four sections each.
  for (std::size_t first = 0; first < sos.size(); first += 4) {
    const Section* s = sos.data() + first;
    switch (std::min<std::size_t>(4, sos.size() - first)) {
      case 1: cascade<1>(s, y.data(), y.size()); break;
      case 2: cascade<2>(s, y.data(), y.size()); break;
      case 3: cascade<3>(s, y.data(), y.size()); break;
      default: cascade<4>(s, y.data(), y.size()); break;
    }
  }
}

std::vector<double> sosfilt(const Sos& sos, std::span<const double> x) {
  check_sos(sos);
  std::vector<double> y = output_buffer(x.size());
  y.insert(y.end(), x.begin(), x.end());
  sosfilt_inplace(sos, y);
  return y;
}

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x) {
  check_ba(b, a);
  if (x.empty()) return {};
  const double a0 = a[0];
  if (a.size() == 1) {
    std::vector<double> bn(b.begin(), b.end());
    for (double& v : bn) v /= a0;
    // Fast convolution pays from a few dozen taps on long inputs.
    if (bn.size() >= 24 && x.size() >= 4 * bn.size() && x.size() >= 2048) return fir_fft(bn, x);
    return fir_direct(bn, x);
  }
  // Direct form II transposed over max(len(a), len(b)) coefficients.
  const std::size_t n = std::max(a.size(), b.size());
  std::vector<double> bn(n, 0.0), an(n, 0.0);
  std::copy(b.begin(), b.end(), bn.begin());
  std::copy(a.begin(), a.end(), an.begin());
  for (std::size_t i = 0; i < n; ++i) {
    bn[i] /= a0;
    an[i] /= a0;
  }
  std::vector<double> y = output_buffer(x.size());
  y.resize(x.size());
  std::vector<double> z(n, 0.0);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double xn = x[k];
    if (n > 1) {
      const double yn = z[0] + bn[0] * xn;
      for (std::size_t i = 0; i + 2 < n; ++i) z[i] = z[i + 1] + xn * bn[i + 1] - yn * an[i + 1];
      z[n - 2] = xn * bn[n - 1] - yn * an[n - 1];
      y[k] = yn;
    } else {
      y[k] = xn * bn[0];
    }
  }
  return y;
}

void lfilter_fir_inplace(std::span<const double> b, std::span<double> y) {
  const double one[] = {1.0};
  check_ba(b, one);
  if (y.size() <= kFirChunk) {
    const std::vector<double> out = lfilter(b, one, y);
    std::copy(out.begin(), out.end(), y.begin());
    return;
  }
  // Each chunk is filtered with the len(b) - 1 input samples before it
  // prepended (zeros before the start), so that every output sample sees
  // exactly its own inputs.
  const std::size_t h = b.size() - 1;
  std::vector<double> history(h, 0.0);
  std::vector<double> buf;
  for (std::size_t start = 0; start < y.size(); start += kFirChunk) {
    const std::size_t len = std::min(kFirChunk, y.size() - start);
    buf.assign(history.begin(), history.end());
    buf.insert(buf.end(), y.begin() + static_cast<std::ptrdiff_t>(start),
               y.begin() + static_cast<std::ptrdiff_t>(start + len));
    std::copy(buf.end() - static_cast<std::ptrdiff_t>(h), buf.end(), history.begin());
    const std::vector<double> out = lfilter(b, one, buf);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(h), out.end(),
              y.begin() + static_cast<std::ptrdiff_t>(start));
  }
}

namespace {

// NaN orders after every number so that the window stays sorted.
inline bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Sorting networks of compare-exchange steps, without branches.
inline void cswap(double& a, double& b) {
  const bool swap = nan_last_less(b, a);
  const double lo = swap ? b : a, hi = swap ? a : b;
  a = lo;
  b = hi;
}

inline double med3(double a, double b, double c) {
  cswap(a, b);
  cswap(b, c);
  cswap(a, b);
  return b;
}

inline double med5(double v0, double v1, double v2, double v3, double v4) {
  cswap(v0, v1);
  cswap(v3, v4);
  cswap(v2, v4);
  cswap(v2, v3);
  cswap(v0, v3);
  cswap(v0, v2);
  cswap(v1, v4);
  cswap(v1, v3);
  cswap(v1, v2);
  return v2;
}

// Kernels of 3 and 5 through the sorting networks.
void medfilt_network(std::span<const double> x, std::size_t kernel_size, std::vector<double>& y) {
  const std::size_t n = x.size();
  const std::size_t half = kernel_size / 2;
  auto at = [&](std::size_t i, std::size_t j) {  // x[i + j - half], zero outside
    const std::size_t k = i + j;
    return (k >= half && k - half < n) ? x[k - half] : 0.0;
  };
  auto edge = [&](std::size_t i) {
    return kernel_size == 3 ? med3(at(i, 0), at(i, 1), at(i, 2))
                            : med5(at(i, 0), at(i, 1), at(i, 2), at(i, 3), at(i, 4));
  };
  // Ends with padding, then the interior without bounds checks.
  const std::size_t lo = std::min(half, n), hi = n > half ? std::max(lo, n - half) : lo;
  for (std::size_t i = 0; i < lo; ++i) y[i] = edge(i);
  const double* p = x.data();
  if (kernel_size == 3) {
    for (std::size_t i = lo; i < hi; ++i) y[i] = med3(p[i - 1], p[i], p[i + 1]);
  } else {
    for (std::size_t i = lo; i < hi; ++i) y[i] = med5(p[i - 2], p[i - 1], p[i], p[i + 1], p[i + 2]);
  }
  for (std::size_t i = hi; i < n; ++i) y[i] = edge(i);
}

// Short kernels (up to 15): select the middle of a copy of each window.
void medfilt_short(std::span<const double> x, std::size_t kernel_size, std::vector<double>& y) {
  const std::size_t n = x.size();
  const std::size_t half = kernel_size / 2;
  const std::size_t rank = kernel_size / 2;
  double buf[15];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < kernel_size; ++j) {
      const std::size_t at = i + j;  // index + half
      buf[j] = (at >= half && at - half < n) ? x[at - half] : 0.0;
    }
    std::nth_element(buf, buf + rank, buf + kernel_size, nan_last_less);
    y[i] = buf[rank];
  }
}

// Longer kernels: a sorted window that slides by one sample.
void medfilt_sliding(std::span<const double> x, std::size_t kernel_size, std::vector<double>& y) {
  const std::size_t n = x.size();
  const std::size_t half = kernel_size / 2;
  const std::size_t rank = kernel_size / 2;
  // The window over x[i - half, i + half]: the samples inside the data,
  // sorted, plus the padding zeros counted but not stored.
  std::vector<double> win;
  win.reserve(std::min(kernel_size, n));
  const std::size_t init_hi = std::min(half, n - 1);
  for (std::size_t j = 0; j <= init_hi; ++j) win.push_back(x[j]);
  std::sort(win.begin(), win.end(), nan_last_less);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t zeros = kernel_size - win.size();
    const std::size_t pos = static_cast<std::size_t>(
        std::lower_bound(win.begin(), win.end(), 0.0, nan_last_less) - win.begin());
    if (rank < pos) {
      y[i] = win[rank];
    } else if (rank < pos + zeros) {
      y[i] = 0.0;
    } else {
      y[i] = win[rank - zeros];
    }
    if (i + 1 == n) break;
    // Slide: x[i - half] leaves, x[i + 1 + half] enters.
    if (i >= half) {
      const double out = x[i - half];
      const auto [lo, hi] = std::equal_range(win.begin(), win.end(), out, nan_last_less);
      // Among equal values (0.0 and -0.0) remove the very one that leaves.
      auto it = std::find_if(lo, hi, [&](double v) { return std::memcmp(&v, &out, sizeof v) == 0; });
      win.erase(it == hi ? lo : it);
    }
    if (half < n - 1 - i) {
      const double in = x[i + 1 + half];
      win.insert(std::upper_bound(win.begin(), win.end(), in, nan_last_less), in);
    }
  }
}

}  // namespace

std::vector<double> medfilt(std::span<const double> x, std::size_t kernel_size) {
  if (kernel_size % 2 != 1) throw ValueError("Each element of kernel_size should be odd.");
  const std::size_t n = x.size();
  std::vector<double> y = output_buffer(n);
  y.resize(n);
  if (n == 0) return y;
  if (kernel_size == 3 || kernel_size == 5) {
    medfilt_network(x, kernel_size, y);
  } else if (kernel_size <= 15) {
    medfilt_short(x, kernel_size, y);
  } else {
    medfilt_sliding(x, kernel_size, y);
  }
  return y;
}

}  // namespace tonewell::dsp
