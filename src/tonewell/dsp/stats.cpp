/*
 * Sums, medians, percentiles, line fits, interpolation, convolution, phase unwrapping and
 * gradients over contiguous samples, following NumPy's order of operations and its treatment of
 * NaN. The sums have a scalar recursion and, where TONEWELL_WIDE is defined, AVX-512 and AVX2
 * forms chosen at run time by core::simd_level(). All forms add in the same order, so a change to
 * one has to be mirrored in the others or results would differ between CPUs. The means and the
 * standard deviation go through numpy_sum, while polyfit1 and convolve add plainly from left to
 * right. The scratch-taking medians share median_of_levels, which selects ranks first and converts
 * afterwards.
 */
#include "tonewell/dsp/stats.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>

#include "tonewell/dsp/wide.h"

#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/select.h"

namespace tonewell::dsp {

namespace detail {

// NumPy's pairwise summation of one contiguous run: below 8 values a plain
// loop, up to 128 values eight interleaved accumulators, above that the two
// halves (the first a multiple of 8 long) summed separately. The values are
// read as S and summed as T (float samples summed as the doubles they widen
// to, without a widened copy).
template <class T, class S>
T pairwise_block_of(const S* a, std::size_t n) {
  // Covers the empty run too: the loop does not execute and the sum is 0.
  if (n < 8) {
    T res = T(0);
    for (std::size_t i = 0; i < n; ++i) res += static_cast<T>(a[i]);
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = static_cast<T>(a[j]);
    std::size_t i = 8;
    // Whole groups of eight only. For n = 20 the bound is 16, so values 8 to 15 go to the
    // accumulators and 16 to 19 are added one by one after the combination.
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += static_cast<T>(a[i + static_cast<std::size_t>(j)]);
    }
    // The grouping is part of the result: adding r[0] to r[7] in sequence could change the last
    // bits, and the vector forms reproduce exactly these parentheses.
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += static_cast<T>(a[i]);
    return res;
  }
  // For n = 300, n / 2 = 150 is cut to 144, leaving 156 for the second call. As n exceeds 128
  // here, the first half has at least 64 values and the recursion ends.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_block_of<T>(a, n2) + pairwise_block_of<T>(a + n2, n - n2);
}

// np.sum of a contiguous array: the reduction runs over buffers of 8192
// elements, each summed pairwise and added to the running total in turn.
template <class T, class S>
T numpy_sum_of(const S* a, std::size_t n) {
  constexpr std::size_t kBuffer = 8192;
  T acc = T(0);
  // 20000 values are taken as runs of 8192, 8192 and 3616. The buffer size affects rounding, so it
  // must agree with the one in numpy_sum_double.
  for (std::size_t start = 0; start < n; start += kBuffer) {
    acc += pairwise_block_of<T>(a + start, std::min(kBuffer, n - start));
  }
  return acc;
}

#if defined(TONEWELL_WIDE)
// Wider forms of the double sums above (of doubles, or of floats widened as
// they are read): the same recursion, the eight accumulators of a run held in
// one AVX-512 register or two AVX2 ones, and the same additions in the same
// order (each accumulator adds its values in turn; the eight are combined as
// ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7))). Where both halves of a
// run are short enough to be summed by accumulators, the two are summed side
// by side, so that one chain of additions runs while the other waits.
namespace {

// Unaligned loads, because runs start at arbitrary element offsets of the caller's array.
TONEWELL_AVX512 inline __m512d load8_avx512(const double* a) { return _mm512_loadu_pd(a); }
// Widening float to double is exact, so these lanes hold the same values as the scalar
// static_cast.
TONEWELL_AVX512 inline __m512d load8_avx512(const float* a) { return _mm512_cvtps_pd(_mm256_loadu_ps(a)); }

// ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)) of the eight lanes.
TONEWELL_AVX512 inline double combine8_avx512(__m512d r) {
  const __m512d t = _mm512_add_pd(r, _mm512_permute_pd(r, 0x55));  // lane 2m: r[2m] + r[2m+1]
  const __m512d u = _mm512_add_pd(t, _mm512_permutex_pd(t, 0x4E));  // lanes 0, 4: t[0] + t[2], t[4] + t[6]
  // Lanes 0 and 4 carry the sums of the lower and upper four accumulators. _mm512_extractf64x2_pd
  // is an AVX512DQ instruction, so the target needs DQ besides the foundation set.
  return _mm_cvtsd_f64(_mm512_castpd512_pd128(u)) + _mm_cvtsd_f64(_mm512_extractf64x2_pd(u, 2));
}

// Two runs of 8 to 128 values, summed side by side.
template <class S>
TONEWELL_AVX512 void leaf_pair_avx512(const S* a, std::size_t na, const S* b, std::size_t nb, double& sa,
                                      double& sb) {
  // The first eight values of both runs are loaded without a check, hence the minimum length of 8.
  __m512d ra = load8_avx512(a);
  __m512d rb = load8_avx512(b);
  const std::size_t ea = na - na % 8;
  const std::size_t eb = nb - nb % 8;
  std::size_t i = 8;
  // Runs as far as the shorter run allows. With na = 72 and nb = 84 it stops at i = 72, the second
  // loop below takes b[72] to b[79], and the scalar tail adds b[80] to b[83].
  for (; i < ea && i < eb; i += 8) {
    ra = _mm512_add_pd(ra, load8_avx512(a + i));
    rb = _mm512_add_pd(rb, load8_avx512(b + i));
  }
  // Continues from where the shared loop stopped; at most one of these two loops has work left.
  for (std::size_t j = i; j < ea; j += 8) ra = _mm512_add_pd(ra, load8_avx512(a + j));
  for (std::size_t j = i; j < eb; j += 8) rb = _mm512_add_pd(rb, load8_avx512(b + j));
  double x = combine8_avx512(ra);
  for (std::size_t j = ea; j < na; ++j) x += static_cast<double>(a[j]);
  double y = combine8_avx512(rb);
  for (std::size_t j = eb; j < nb; ++j) y += static_cast<double>(b[j]);
  sa = x;
  sb = y;
}

// One run of 8 to 128 values with no sibling to pair with, summed in the order of the scalar
// accumulator branch.
template <class S>
TONEWELL_AVX512 double leaf_avx512(const S* a, std::size_t n) {
  __m512d r = load8_avx512(a);
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) r = _mm512_add_pd(r, load8_avx512(a + i));
  double res = combine8_avx512(r);
  for (; i < n; ++i) res += static_cast<double>(a[i]);
  return res;
}


// The AVX2 form: accumulators 0-3 in one register, 4-7 in the other.
TONEWELL_AVX2 inline __m256d load4_avx2(const double* a) { return _mm256_loadu_pd(a); }
TONEWELL_AVX2 inline __m256d load4_avx2(const float* a) { return _mm256_cvtps_pd(_mm_loadu_ps(a)); }

// Rebuilds the scalar grouping from two registers: `l` is (r0 + r1) + (r2 + r3), `h` the same for
// accumulators 4 to 7, and they are added last.
TONEWELL_AVX2 inline double combine8_avx2(__m256d lo, __m256d hi) {
  // lanes 0, 2 of each: r[2m] + r[2m+1]
  const __m256d tl = _mm256_add_pd(lo, _mm256_permute_pd(lo, 0x5));
  const __m256d th = _mm256_add_pd(hi, _mm256_permute_pd(hi, 0x5));
  const double l = _mm_cvtsd_f64(_mm256_castpd256_pd128(tl)) + _mm_cvtsd_f64(_mm256_extractf128_pd(tl, 1));
  const double h = _mm_cvtsd_f64(_mm256_castpd256_pd128(th)) + _mm_cvtsd_f64(_mm256_extractf128_pd(th, 1));
  return l + h;
}

// The AVX2 counterpart of leaf_pair_avx512, with the same length limits. Each run needs two
// registers, so four independent chains of additions are in flight.
template <class S>
TONEWELL_AVX2 void leaf_pair_avx2(const S* a, std::size_t na, const S* b, std::size_t nb, double& sa,
                                  double& sb) {
  __m256d al = load4_avx2(a), ah = load4_avx2(a + 4);
  __m256d bl = load4_avx2(b), bh = load4_avx2(b + 4);
  const std::size_t ea = na - na % 8;
  const std::size_t eb = nb - nb % 8;
  std::size_t i = 8;
  for (; i < ea && i < eb; i += 8) {
    al = _mm256_add_pd(al, load4_avx2(a + i));
    ah = _mm256_add_pd(ah, load4_avx2(a + i + 4));
    bl = _mm256_add_pd(bl, load4_avx2(b + i));
    bh = _mm256_add_pd(bh, load4_avx2(b + i + 4));
  }
  for (std::size_t j = i; j < ea; j += 8) {
    al = _mm256_add_pd(al, load4_avx2(a + j));
    ah = _mm256_add_pd(ah, load4_avx2(a + j + 4));
  }
  for (std::size_t j = i; j < eb; j += 8) {
    bl = _mm256_add_pd(bl, load4_avx2(b + j));
    bh = _mm256_add_pd(bh, load4_avx2(b + j + 4));
  }
  double x = combine8_avx2(al, ah);
  for (std::size_t j = ea; j < na; ++j) x += static_cast<double>(a[j]);
  double y = combine8_avx2(bl, bh);
  for (std::size_t j = eb; j < nb; ++j) y += static_cast<double>(b[j]);
  sa = x;
  sb = y;
}

// Single-run AVX2 leaf, also limited to 8 to 128 values since eight are loaded up front.
template <class S>
TONEWELL_AVX2 double leaf_avx2(const S* a, std::size_t n) {
  __m256d lo = load4_avx2(a), hi = load4_avx2(a + 4);
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) {
    lo = _mm256_add_pd(lo, load4_avx2(a + i));
    hi = _mm256_add_pd(hi, load4_avx2(a + i + 4));
  }
  double res = combine8_avx2(lo, hi);
  for (; i < n; ++i) res += static_cast<double>(a[i]);
  return res;
}

// NumPy's pairwise recursion, its leaves summed by one vector form.
template <class Form, class S>
double pairwise_wide(const S* a, std::size_t n) {
  // The vector leaves load eight values at once and would read past the end of a shorter run.
  if (n < 8) return pairwise_block_of<double>(a, n);
  if (n <= 128) return Form::leaf(a, n);
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  // The second half is never the shorter one, so testing it covers both. 256 values split into 128
  // and 128 and are paired; 255 split into 120 and 135, so the recursion goes one level deeper.
  if (n - n2 <= 128) {
    double x, y;
    Form::leaf_pair(a, n2, a + n2, n - n2, x, y);
    return x + y;
  }
  return pairwise_wide<Form>(a, n2) + pairwise_wide<Form>(a + n2, n - n2);
}

// Policy types that let pairwise_wide be written once: the instruction set is fixed at compile
// time by the template argument, without an indirect call per leaf.
struct Avx512Leaves {
  template <class S>
  static double leaf(const S* a, std::size_t n) { return leaf_avx512(a, n); }
  template <class S>
  static void leaf_pair(const S* a, std::size_t na, const S* b, std::size_t nb, double& sa, double& sb) {
    leaf_pair_avx512(a, na, b, nb, sa, sb);
  }
};

struct Avx2Leaves {
  template <class S>
  static double leaf(const S* a, std::size_t n) { return leaf_avx2(a, n); }
  template <class S>
  static void leaf_pair(const S* a, std::size_t na, const S* b, std::size_t nb, double& sa, double& sb) {
    leaf_pair_avx2(a, na, b, nb, sa, sb);
  }
};

// Neither this wrapper nor the next checks the CPU; the caller must already have matched the level
// from core::simd_level().
template <class S>
double pairwise_avx512(const S* a, std::size_t n) { return pairwise_wide<Avx512Leaves>(a, n); }
template <class S>
double pairwise_avx2(const S* a, std::size_t n) { return pairwise_wide<Avx2Leaves>(a, n); }

// The vector counterpart of numpy_sum_of<double>. The level is read once before the loop, so all
// buffers of one sum use the same form.
template <class S>
double numpy_sum_double(const S* a, std::size_t n) {
  constexpr std::size_t kBuffer = 8192;
  const core::SimdLevel level = core::simd_level();
  double acc = 0.0;
  for (std::size_t start = 0; start < n; start += kBuffer) {
    const std::size_t len = std::min(kBuffer, n - start);
    double block;
    if (level == core::SimdLevel::avx512)
      block = pairwise_avx512(a + start, len);
    else if (level == core::SimdLevel::avx2)
      block = pairwise_avx2(a + start, len);
    else
      block = pairwise_block_of<double>(a + start, len);
    acc += block;
  }
  return acc;
}


// One pairwise recursion over the whole run, without the 8192-value buffers. Beyond that length
// its last bits can differ from numpy_sum_double, so the two are not interchangeable.
template <class S>
double pairwise_double(const S* a, std::size_t n) {
  switch (core::simd_level()) {
    case core::SimdLevel::avx512:
      return pairwise_avx512(a, n);
    case core::SimdLevel::avx2:
      return pairwise_avx2(a, n);
    case core::SimdLevel::sse2:
      break;
  }
  return pairwise_block_of<double>(a, n);
}

}  // namespace
#else
namespace {
template <class S>
double numpy_sum_double(const S* a, std::size_t n) {
  return numpy_sum_of<double>(a, n);
}
template <class S>
double pairwise_double(const S* a, std::size_t n) {
  return pairwise_block_of<double>(a, n);
}
}  // namespace
#endif

// Double sums through the widest vector form; float sums as they are.
template <class T>
T pairwise_block(const T* a, std::size_t n) {
  // Float input must not reach pairwise_double, which would accumulate in double and give a
  // differently rounded sum.
  if constexpr (std::is_same_v<T, double>)
    return pairwise_double(a, n);
  else
    return pairwise_block_of<T>(a, n);
}

template <class T>
T numpy_sum(const T* a, std::size_t n) {
  if constexpr (std::is_same_v<T, double>)
    return numpy_sum_double(a, n);
  else
    return numpy_sum_of<T>(a, n);
}

// Float samples accumulated in double, unlike numpy_sum<float>, which rounds to float after every
// addition.
double numpy_sum_widened(const float* a, std::size_t n) { return numpy_sum_double(a, n); }
double pairwise_block_widened(const float* a, std::size_t n) { return pairwise_double(a, n); }

// The template bodies are in this source file, so other translation units link against these
// instantiations; another element type needs its own lines here.
template float pairwise_block<float>(const float*, std::size_t);
template double pairwise_block<double>(const double*, std::size_t);
template float numpy_sum<float>(const float*, std::size_t);
template double numpy_sum<double>(const double*, std::size_t);

}  // namespace detail

namespace {

// Has to run before a standard selection algorithm: NaN breaks the strict weak ordering that
// std::nth_element requires.
template <class T>
bool any_nan(std::span<const T> x) {
  for (T v : x)
    if (std::isnan(v)) return true;
  return false;
}

}  // namespace

// Works on a copy because the selection reorders its input. An empty input or any NaN gives NaN.
double median(std::span<const double> x) {
  const std::size_t n = x.size();
  if (n == 0 || any_nan(x)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(x.begin(), x.end());
  const std::size_t h = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  const double hi = v[h];
  if (n % 2 == 1) return hi;
  // After nth_element nothing before position h exceeds v[h], so the lower middle value is the
  // largest of that front part. For {4, 1, 3, 2}, h = 2, hi = 3 and lo = 2, giving 2.5.
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
  return (lo + hi) / 2.0;
}

float median(std::span<const float> x) {
  const std::size_t n = x.size();
  if (n == 0 || any_nan(x)) return std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v(x.begin(), x.end());
  const std::size_t h = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  const float hi = v[h];
  if (n % 2 == 1) return hi;
  const float lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
  // The mean of the two middle values is taken at the precision of the data.
  const float sum = lo + hi;
  return static_cast<float>(static_cast<double>(sum) / 2.0);
}

double percentile(std::span<const double> x, double q) {
  // Written as a negated range test so that a NaN q is rejected as well.
  if (!(q >= 0.0 && q <= 100.0)) throw ValueError("Percentiles must be in the range [0, 100]");
  const std::size_t n = x.size();
  if (n == 0 || any_nan(x)) return std::numeric_limits<double>::quiet_NaN();
  const double quantile = q / 100.0;
  // Fractional rank among the sorted values: n = 5 and q = 90 give about 3.6, so the result lies
  // 0.6 of the way from the value of rank 3 to that of rank 4.
  const double virt = static_cast<double>(n - 1) * quantile;
  std::vector<double> v(x.begin(), x.end());
  double a;
  double b;
  double gamma;
  // At the top rank, which includes n = 1, there is no next value: the else branch would
  // dereference the end iterator returned for an empty range.
  if (virt >= static_cast<double>(n - 1)) {
    a = b = *std::max_element(v.begin(), v.end());
    gamma = virt - static_cast<double>(n - 1);
  } else {
    const double prev = std::floor(virt);
    const std::size_t i = static_cast<std::size_t>(prev);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    a = v[i];
    // Everything after position i is at least v[i], so the smallest of it is the next value in
    // sorted order.
    b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end());
    gamma = virt - prev;
  }
  // NumPy's lerp: from below for t < 0.5, from above otherwise.
  const double diff = b - a;
  if (gamma >= 0.5) return b - diff * (1.0 - gamma);
  return a + diff * gamma;
}

std::size_t argmax(std::span<const double> x) {
  if (x.empty()) throw ValueError("attempt to get argmax of an empty sequence");
  std::size_t best = 0;
  double m = x[0];
  if (std::isnan(m)) return 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    // The first NaN wins and ends the scan. Otherwise the strict comparison below keeps the
    // earliest of equal maxima.
    if (std::isnan(x[i])) return i;
    if (x[i] > m) {
      m = x[i];
      best = i;
    }
  }
  return best;
}

// Mirrors argmax: the first NaN wins, then the earliest of equal minima.
std::size_t argmin(std::span<const double> x) {
  if (x.empty()) throw ValueError("attempt to get argmin of an empty sequence");
  std::size_t best = 0;
  double m = x[0];
  if (std::isnan(m)) return 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (std::isnan(x[i])) return i;
    if (x[i] < m) {
      m = x[i];
      best = i;
    }
  }
  return best;
}

// Accumulates in float throughout, in buffers of 8192 values, each summed pairwise.
float pairwise_sum_f32(std::span<const float> x) { return detail::numpy_sum(x.data(), x.size()); }

float mean_f32(std::span<const float> x) {
  if (x.empty()) return std::numeric_limits<float>::quiet_NaN();
  const float s = pairwise_sum_f32(x);
  // The float32 total divided by the count in double, then rounded back.
  return static_cast<float>(static_cast<double>(s) / static_cast<double>(x.size()));
}

double mean(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  return detail::numpy_sum(x.data(), x.size()) / static_cast<double>(x.size());
}

// Divides by n, not n - 1, so a single finite value gives 0. The squared deviations are stored
// first so that their sum gets the same pairwise treatment as the mean.
double std_population(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(x.size());
  const double m = detail::numpy_sum(x.data(), x.size()) / n;
  std::vector<double> d(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = x[i] - m;
    d[i] = t * t;
  }
  return std::sqrt(detail::numpy_sum(d.data(), d.size()) / n);
}

LineFit polyfit1(std::span<const double> x, std::span<const double> y) {
  if (x.empty()) throw TypeError("expected non-empty vector for x");
  if (x.size() != y.size()) throw TypeError("expected x and y to have same length");
  const std::size_t n = x.size();
  // Only the abscissae are checked; a NaN or infinity in y carries through into the returned
  // coefficients.
  for (double v : x)
    if (!std::isfinite(v)) throw ValueError("polyfit: the abscissae must be finite");
  const double nd = static_cast<double>(n);
  double mx = 0.0;
  double my = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= nd;
  my /= nd;
  double sxx = 0.0;
  double sxy = 0.0;
  // Centring on the means reduces the fit to two sums. For x = {0, 1, 2} and y = {1, 3, 5}, sxx =
  // 2 and sxy = 4, so the slope is 2 and the intercept 3 - 2 * 1 = 1.
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    sxx += dx * dx;
    sxy += dx * (y[i] - my);
  }
  if (sxx > 0.0) {
    const double slope = sxy / sxx;
    return {slope, my - slope * mx};
  }
  // All abscissae equal: the least-squares problem is rank deficient and the
  // minimum-norm solution of the column-scaled system is returned, as the
  // reference's SVD solver gives it. Abscissae that are all 0 leave a column
  // of zeros that cannot be scaled.
  const double c = x[0];
  if (c == 0.0) throw ValueError("polyfit: the abscissae are all 0, no line can be fitted");
  // Splits the mean evenly between the two terms: c = 2 and my = 6 give slope 1.5 and intercept 3,
  // and the line passes through 6 at x = 2.
  return {my / (2.0 * c), my / 2.0};
}

// Expects xp in ascending order, which the binary search relies on and nothing here checks. Values
// outside the range take the nearest end's fp, and a NaN x is returned as it is.
double interp(double x, std::span<const double> xp, std::span<const double> fp) {
  if (xp.empty()) throw ValueError("array of sample points is empty");
  if (xp.size() != fp.size()) throw ValueError("fp and xp are not of the same length.");
  const std::size_t n = xp.size();
  if (std::isnan(x)) return x;
  if (n == 1) return x < xp[0] ? fp[0] : (x > xp[0] ? fp[0] : fp[0]);
  if (x < xp[0]) return fp[0];
  if (x > xp[n - 1]) return fp[n - 1];
  // Index of the last sample point not above x. The earlier test against xp[0] ensures upper_bound
  // moves at least one place, so the unsigned subtraction cannot wrap.
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  if (j >= n - 1) return fp[n - 1];
  // An exact hit skips the arithmetic, where an infinite slope times 0 would give NaN.
  if (xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double r = slope * (x - xp[j]) + fp[j];
  // Retries from the right end when infinities cancel: fp going from -inf to 5 gives inf - inf
  // from the left but -inf from the right. Two equal infinities make the slope itself NaN, and
  // their common value is used.
  if (std::isnan(r)) {
    r = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
  }
  return r;
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp) {
  // Checked here as well as in the scalar form, so that bad sample points raise even when x is
  // empty.
  if (xp.empty()) throw ValueError("array of sample points is empty");
  if (xp.size() != fp.size()) throw ValueError("fp and xp are not of the same length.");
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = interp(x[i], xp, fp);
  return out;
}

std::vector<double> convolve(std::span<const double> a, std::span<const double> v, std::string_view mode) {
  // Convolution is symmetric, so the longer input can always be `a`; only the views are exchanged.
  // The length computed for "valid" relies on this to stay at least 1.
  if (a.size() < v.size()) std::swap(a, v);
  if (a.empty()) throw ValueError("a cannot be empty");
  if (v.empty()) throw ValueError("v cannot be empty");
  const std::size_t n1 = a.size();
  const std::size_t n2 = v.size();
  std::size_t offset;
  std::size_t length;
  if (mode == "full") {
    offset = 0;
    length = n1 + n2 - 1;
  } else if (mode == "same") {
    // Centres the window on the full result: n1 = 5 and n2 = 3 give offset 1, thus entries 1 to 5
    // of the 7.
    offset = n2 - 1 - n2 / 2;
    length = n1;
  } else if (mode == "valid") {
    offset = n2 - 1;
    length = n1 - n2 + 1;
  } else {
    throw ValueError("mode must be one of 'valid', 'same', or 'full' (got '" + std::string(mode) + "')");
  }
  std::vector<double> out(length);
  for (std::size_t o = 0; o < length; ++o) {
    const std::size_t m = o + offset;  // index into the full convolution
    // Bounds j so that both a[j] and v[m - j] exist; the condition avoids unsigned wrap-around for
    // small m. With a = {1, 2, 3} and v = {1, 1}, m = 3 leaves only j = 2, giving 3.
    const std::size_t jlo = m >= n2 - 1 ? m - (n2 - 1) : 0;
    const std::size_t jhi = std::min(m, n1 - 1);
    double s = 0.0;
    for (std::size_t j = jlo; j <= jhi; ++j) s += a[j] * v[m - j];
    out[o] = s;
  }
  return out;
}

std::vector<double> unwrap(std::span<const double> p) {
  std::vector<double> up(p.begin(), p.end());
  if (p.size() < 2) return up;
  const double period = 2.0 * std::numbers::pi;
  const double high = period / 2.0;
  const double low = -high;
  const double discont = period / 2.0;
  double cum = 0.0;
  // Steps are measured on the original p, and the corrections accumulate in `cum`, shifting all
  // later samples. A NaN step therefore makes every output from there on NaN.
  for (std::size_t i = 1; i < p.size(); ++i) {
    const double dd = p[i] - p[i - 1];
    // Python's floor modulo.
    const double a = dd - low;
    double mod = std::fmod(a, period);
    if (mod != 0.0) {
      // fmod keeps the dividend's sign. A step of -6 gives about -2.858, raised to 3.425; ddmod is
      // then 0.283 and the correction 6.283, one full period.
      if ((period < 0) != (mod < 0)) mod += period;
    } else {
      mod = std::copysign(0.0, period);
    }
    double ddmod = mod + low;
    // A wrapped step of exactly half a period is ambiguous; a rising one is kept as +pi rather
    // than -pi.
    if (ddmod == low && dd > 0) ddmod = high;
    double correct = ddmod - dd;
    // Steps smaller than half a period get exactly 0, so rounding in the modulo does not leak into
    // `cum`.
    if (std::abs(dd) < discont) correct = 0.0;
    cum += correct;
    up[i] = p[i] + cum;
  }
  return up;
}

namespace {
void check_gradient_length(std::size_t n) {
  if (n < 2)
    throw ValueError(
        "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
        "elements are required.");
}
}  // namespace

std::vector<double> gradient(std::span<const double> f, double spacing) {
  const std::size_t n = f.size();
  check_gradient_length(n);
  std::vector<double> out(n);
  // Central differences inside, one-sided ones at the ends. With n = 2 this loop is empty and both
  // outputs are the same difference.
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (f[i + 1] - f[i - 1]) / (2.0 * spacing);
  out[0] = (f[1] - f[0]) / spacing;
  out[n - 1] = (f[n - 1] - f[n - 2]) / spacing;
  return out;
}

std::vector<double> gradient(std::span<const double> f, std::span<const double> x) {
  const std::size_t n = f.size();
  if (x.size() != n) throw ValueError("when 1d, distances must match the length of the corresponding dimension");
  // Must precede the allocation of dx: for n = 0, n - 1 would wrap to a huge size.
  check_gradient_length(n);
  std::vector<double> dx(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) dx[i] = x[i + 1] - x[i];
  bool uniform = true;
  // Exact equality, so spacings that differ only by rounding take the general formula below.
  for (double d : dx) uniform = uniform && d == dx[0];
  if (uniform) return gradient(f, dx[0]);
  std::vector<double> out(n);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double dx1 = dx[i - 1];
    const double dx2 = dx[i];
    // Weights for unequal neighbours, which sum to 0. For dx1 = 1 and dx2 = 2 they are -2/3, 1/2
    // and 1/6; applied to x squared at 0, 1 and 3 they give 0.5 + 1.5 = 2, the exact slope at 1.
    const double a = -(dx2) / (dx1 * (dx1 + dx2));
    const double b = (dx2 - dx1) / (dx1 * dx2);
    const double c = dx1 / (dx2 * (dx1 + dx2));
    out[i] = a * f[i - 1] + b * f[i] + c * f[i + 1];
  }
  out[0] = (f[1] - f[0]) / dx[0];
  out[n - 1] = (f[n - 1] - f[n - 2]) / dx[n - 2];
  return out;
}

namespace {

// The median of level(x) for a level that never decreases: the middle
// ranks are selected on x, and the even count's mean is taken of their
// levels at the precision of the data.
template <class Scratch, class Level>
float median_of_levels(std::span<const float> x, Scratch& scratch, Level level) {
  const std::size_t n = x.size();
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  RankPair p;
  // Asks for the lower middle rank: 3 for n = 7, 2 for n = 6, where after_k supplies the upper
  // middle. A NaN makes the selection report failure.
  if (!select_rank_pair_if_no_nan(x, n % 2 == 1 ? n / 2 : n / 2 - 1, scratch, p))
    return std::numeric_limits<float>::quiet_NaN();
  // Because level never decreases, converting the selected value equals selecting among converted
  // ones, and level runs at most twice instead of once per sample.
  if (n % 2 == 1) return level(p.at_k);
  return median_from_middle(level(p.at_k), level(p.after_k), n);
}

}  // namespace

// The identity level gives the plain median. The caller owns the scratch vector and can pass it
// again to later calls.
float median_select(std::span<const float> x, std::vector<float>& scratch) {
  return median_of_levels(x, scratch, [](float v) { return v; });
}

// Relies on magnitude_db never decreasing. For an even count the mean is taken of the two decibel
// values, not of the magnitudes.
float median_magnitude_db(std::span<const float> magnitudes, std::vector<float>& scratch) {
  return median_of_levels(magnitudes, scratch, [](float m) { return magnitude_db(m); });
}

// The same median with a SelectionState in place of the vector; only the selection step sees the
// difference.
float median_select(std::span<const float> x, SelectionState& state) {
  return median_of_levels(x, state, [](float v) { return v; });
}

float median_magnitude_db(std::span<const float> magnitudes, SelectionState& state) {
  return median_of_levels(magnitudes, state, [](float m) { return magnitude_db(m); });
}

}  // namespace tonewell::dsp
