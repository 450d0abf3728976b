#include "tonewell/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "support/reference.h"

namespace tonewell::dsp {
namespace {

using testing::as_doubles;
using testing::load_reference;

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Odd, even and prime lengths, zero-padding and truncation.
TEST(Rfft, MatchesNumpy) {
  const Value data = load_reference("dsp_fft.json")["data"];
  for (const auto& c : data["rfft"]) {
    const auto x = as_doubles(c["x"]);
    const std::size_t n = c["n"].get<std::size_t>();
    const auto re = as_doubles(c["re"]);
    const auto im = as_doubles(c["im"]);
    const auto X = rfft(x, n);
    ASSERT_EQ(X.size(), re.size()) << "n=" << n;
    const double tol = 1e-12 * std::max(1.0, max_abs(re));
    for (std::size_t k = 0; k < X.size(); ++k) {
      EXPECT_NEAR(X[k].real(), re[k], tol) << "n=" << n << " k=" << k;
      EXPECT_NEAR(X[k].imag(), im[k], tol) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Irfft, MatchesNumpy) {
  const Value data = load_reference("dsp_fft.json")["data"];
  for (const auto& c : data["irfft"]) {
    const auto re = as_doubles(c["re"]);
    const auto im = as_doubles(c["im"]);
    std::vector<std::complex<double>> X;
    for (std::size_t k = 0; k < re.size(); ++k) X.emplace_back(re[k], im[k]);
    const auto y = irfft(X, c["n"].get<std::size_t>());
    const auto want = as_doubles(c["y"]);
    ASSERT_EQ(y.size(), want.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-13) << i;
  }
}

TEST(RealFft, ReusedPlanGivesTheSameBitsAsRfft) {
  std::vector<double> x(4099);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 1e-3 * static_cast<double>(i % 7);
  const auto ref = rfft(x);
  RealFft f(x.size());
  std::vector<std::complex<double>> out(f.size() / 2 + 1);
  for (int rep = 0; rep < 3; ++rep) {
    f.forward(x.data(), out.data());
    ASSERT_EQ(out, ref);
  }
}

}  // namespace
}  // namespace tonewell::dsp
