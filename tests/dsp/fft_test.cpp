/*
 * Compares the forward and inverse real transforms with stored reference results, then checks that
 * the reusable plan gives exactly the bits of the one-shot function. Reference comparisons allow a
 * small rounding tolerance, while comparisons between the library's own paths allow none. The plan
 * is used in both ways: with caller arrays passed to forward, and through its own input buffer
 * followed by execute.
 */
#include "tonewell/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <vector>

#include "support/reference.h"

namespace tonewell::dsp {
namespace {

using testing::as_doubles;
using testing::load_reference;

using tonewell::testing::max_abs;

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
    // The tolerance grows with the largest real part but is at least 1e-12: a peak of 500 allows
    // 5e-10.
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
    SCOPED_TRACE(::tonewell::testing::row_name(c));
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

// 4099 is prime, so the length has no factors to split by, and it yields 2050 bins. Repeating the
// run shows that one transform leaves nothing behind that alters the next.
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

// Writing the bins to a caller's array gives the transform's own bits,
// whether the array has the plan's 16-byte alignment (written in place) or
// sits 8 bytes off it (written through the plan's own output).
TEST(RealFft, ExecuteIntoAnArrayGivesTheSameBits) {
  for (const std::size_t n : {8u, 255u, 4096u}) {
    RealFft f(n);
    for (std::size_t i = 0; i < n; ++i) f.input()[i] = std::cos(0.11 * static_cast<double>(i * i % 97)) - 0.25;
    f.execute();
    const std::size_t bins = n / 2 + 1;
    // The plan's output is copied because later runs may write to that buffer again. The input is
    // filled just once, so execute must leave it intact.
    const std::vector<std::complex<double>> ref(f.output(), f.output() + bins);
    // operator new[] storage is 16-byte aligned.
    std::unique_ptr<unsigned char[]> raw(new unsigned char[(bins + 1) * sizeof(std::complex<double>)]);
    // The buffer has room for one extra bin, so a shift of 8 bytes still stays inside it.
    for (const std::size_t offset : {0u, 8u}) {
      unsigned char* base = raw.get() + offset;
      // Constructing the elements starts their lifetime in the raw bytes, and the -7 filling
      // exposes any bin the transform fails to write.
      for (std::size_t k = 0; k < bins; ++k) ::new (base + k * sizeof(std::complex<double>)) std::complex<double>(-7.0, -7.0);
      std::complex<double>* out = std::launder(reinterpret_cast<std::complex<double>*>(base));
      f.execute(out);
      EXPECT_EQ(std::vector<std::complex<double>>(out, out + bins), ref) << "n=" << n << " offset=" << offset;
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
