/*
 * Checks the statistics routines of tonewell::dsp against NumPy results kept in dsp_stats.json,
 * and the fast variants against the plain ones. Most tests load the reference rows, rebuild the
 * inputs, call the routine and compare, either exactly or within a relative tolerance. The inputs
 * of the sums are not stored: a seed and a length in each row regenerate them through the shared
 * noise generator. The last two tests need no reference, because they hold two implementations in
 * the library against each other. Tests of the vector code cap the SIMD level for a scope and skip
 * a level that does not take effect.
 */
#include "tonewell/dsp/stats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dsp/test_signal.h"
#include "support/reference.h"
#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

using ::tonewell::testing::as_doubles;
using ::tonewell::testing::load_reference;

Value stats() { return load_reference("dsp_stats.json")["data"]; }

// NaN is unequal even to itself, so an expected NaN needs its own branch. The other branch
// compares without tolerance, but == still takes 0.0 and -0.0 as equal.
void expect_same(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// The size check is an ASSERT because the loop indexes got by the length of want. It leaves only
// this helper, so the calling test goes on with its next row. The added 1e-300 keeps the tolerance
// above zero when the expected value is 0.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    } else {
      EXPECT_NEAR(got[i], want[i], rel * std::abs(want[i]) + 1e-300) << what << " [" << i << "]";
    }
  }
}

// Odd and even counts, NaN, infinities, signed zeros, overflow of the middle sum.
TEST(Median, MatchesNumpyBitForBit) {
  // A named local keeps the document alive while the loop walks over its rows.
  const Value data = stats();
  for (const auto& c : data["median"]) {
    const auto x = as_doubles(c["x"]);
    expect_same(median(x), c["median"].get<double>(), c["x"].dump());
  }
  for (const auto& c : data["median_f32"]) {
    const auto xd = as_doubles(c["x"]);
    // The reference holds doubles, so the float overload gets them rounded to float first.
    const std::vector<float> x(xd.begin(), xd.end());
    // Widening a float to double is exact, so this is still a comparison of the float results.
    expect_same(static_cast<double>(median(x)), c["median"].get<double>(), c["x"].dump());
  }
  // An empty input gives NaN here, whereas argmax and argmin throw for it.
  EXPECT_TRUE(std::isnan(median(std::vector<double>{})));
}

TEST(Percentile, LinearRuleMatchesNumpyBitForBit) {
  const Value data = stats();
  for (const auto& c : data["percentile"]) {
    const auto x = as_doubles(c["x"]);
    const double q = c["q"].get<double>();
    expect_same(percentile(x, q), c["p"].get<double>(), "q=" + std::to_string(q) + " " + c["x"].dump());
  }
  const std::vector<double> x{1.0, 2.0};
  // Percentages above 100 are refused. NaN needs its own check, since a range test such as q < 0
  // || q > 100 is false for NaN and would let it through.
  EXPECT_THROW(percentile(x, 100.5), ValueError);
  EXPECT_THROW(percentile(x, std::nan("")), ValueError);
}

TEST(Argmax, FirstMaximumAndFirstNan) {
  const Value data = stats();
  for (const auto& c : data["argmax"]) {
    const auto x = as_doubles(c["x"]);
    // The index is compared, not the value, so it matters which of several equal extremes or NaNs
    // is reported: the first one.
    EXPECT_EQ(argmax(x), c["argmax"].get<std::size_t>()) << c["x"].dump();
    EXPECT_EQ(argmin(x), c["argmin"].get<std::size_t>()) << c["x"].dump();
  }
  // With no elements there is no valid index to return, so both functions throw.
  EXPECT_THROW(argmax(std::vector<double>{}), ValueError);
  EXPECT_THROW(argmin(std::vector<double>{}), ValueError);
}

// np.sum / np.mean of float32 arrays across the block sizes of NumPy's
// pairwise summation (8, 128, the 8192-element buffer), and their float64 forms.
TEST(PairwiseSum, Float32SumAndMeanMatchNumpyBitForBit) {
  const Value data = stats();
  for (const auto& c : data["sums"]) {
    const std::size_t n = c["n"].get<std::size_t>();
    const auto noise = testing::test_noise(n, c["seed"].get<std::uint64_t>());
    const bool normal = c["kind"] == "n";
    std::vector<float> x(n);
    std::vector<double> xd(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The noise lies in [-0.5, 0.5). Kind "n" maps it to about [-2, 4), where signs mix, and the
      // other kind to about [10000, 11000), where all terms are large and positive. The order of
      // the operations must stay, because it decides the rounding of the inputs.
      x[i] = static_cast<float>(normal ? noise[i] * 6.0 + 1.0 : noise[i] * 1000.0 + 10500.0);
      // The double row takes the value after rounding to float. Only then do numpy_sum over xd and
      // numpy_sum_widened over x add the same terms and share one expected sum.
      xd[i] = x[i];
    }
    const std::string what = "n=" + std::to_string(n) + " kind=" + c["kind"].get<std::string>();
    EXPECT_EQ(static_cast<double>(pairwise_sum_f32(x)), c["sum"].get<double>()) << what;
    EXPECT_EQ(detail::numpy_sum(xd.data(), n), c["sum64"].get<double>()) << what;
    for (const auto level : {core::SimdLevel::sse2, core::SimdLevel::avx2, core::SimdLevel::avx512}) {
      core::ScopedSimdCap cap(level);
      // If the active level is not the one asked for, this pass would only repeat another level
      // under a wrong label.
      if (core::simd_level() != level) continue;
      EXPECT_EQ(detail::numpy_sum_widened(x.data(), n), c["sum64"].get<double>()) << what << " level " << int(level);
      EXPECT_EQ(detail::numpy_sum(xd.data(), n), c["sum64"].get<double>()) << what << " level " << int(level);
    }
    // The sums are checked for n = 0 as well, but a mean or deviation would divide by the zero
    // count.
    if (n == 0) continue;
    EXPECT_EQ(static_cast<double>(mean_f32(x)), c["mean"].get<double>()) << what;
    EXPECT_EQ(mean(xd), c["mean64"].get<double>()) << what;
    // The deviation is held to 1e-14 relative, not to the last bit like the sums and means.
    EXPECT_NEAR(std_population(xd), c["std64"].get<double>(), 1e-14 * c["std64"].get<double>()) << what;
  }
}

TEST(Polyfit1, MatchesNumpyLeastSquares) {
  const Value data = stats();
  for (const auto& c : data["polyfit"]) {
    const auto x = as_doubles(c["x"]);
    const auto y = as_doubles(c["y"]);
    const LineFit fit = polyfit1(x, y);
    const double slope = c["slope"].get<double>();
    const double intercept = c["intercept"].get<double>();
    // Abscissae near 1e6 make the problem ill-conditioned: NumPy's own SVD
    // solution is off by 6e-11 relative there (checked below against the
    // exact line), elsewhere the two agree to 1e-12.
    const double rel = x[0] > 1e5 ? 1e-9 : 1e-12;
    // The extra 1e-15 leaves some tolerance when the expected slope is 0 and the relative part
    // vanishes.
    EXPECT_NEAR(fit.slope, slope, rel * std::abs(slope) + 1e-15) << c["x"].dump();
    EXPECT_NEAR(fit.intercept, intercept, rel * std::abs(intercept) + 1e-15) << c["x"].dump();
  }
  // Worked by hand with x offsets 0, 1, 3: the centred products sum to 9.5 - 4 * 5.5 / 3 = 13/6
  // and the centred squares to 10 - 16/3 = 14/3, so the slope is 13/28, about 0.4643.
  const LineFit exact = polyfit1(std::vector<double>{1e6, 1e6 + 1, 1e6 + 3}, std::vector<double>{1.0, 2.0, 2.5});
  EXPECT_NEAR(exact.slope, 13.0 / 28.0, 1e-15);
  // Empty or unequal inputs are a TypeError here, while values that allow no line are a
  // ValueError.
  EXPECT_THROW(polyfit1(std::vector<double>{}, std::vector<double>{}), TypeError);
  EXPECT_THROW(polyfit1(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0}), TypeError);
  // Where the reference library fails with an internal error, a clear ValueError.
  EXPECT_THROW(polyfit1(std::vector<double>{0.0, 0.0}, std::vector<double>{1.0, 2.0}), ValueError);
  EXPECT_THROW(polyfit1(std::vector<double>{INFINITY, 1.0}, std::vector<double>{1.0, 2.0}), ValueError);
  // A NaN ordinate is not an error: it passes through into the slope. An infinite abscissa, as
  // above, is refused.
  EXPECT_TRUE(std::isnan(polyfit1(std::vector<double>{1.0, 2.0}, std::vector<double>{NAN, 1.0}).slope));
}

TEST(Interp, InsideOutsideAndNan) {
  const Value data = stats();
  for (const auto& c : data["interp"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const auto xp = as_doubles(c["xp"]);
    const auto fp = as_doubles(c["fp"]);
    const auto got = interp(as_doubles(c["x"]), xp, fp);
    const auto want = as_doubles(c["y"]);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i], "interp " + std::to_string(i));
  }
  // The overload for a single point checks its table too: an empty one and unequal lengths both
  // throw.
  EXPECT_THROW(interp(1.0, std::vector<double>{}, std::vector<double>{}), ValueError);
  EXPECT_THROW(interp(1.0, std::vector<double>{1.0, 2.0}, std::vector<double>{1.0}), ValueError);
}

// full / same / valid with even and odd kernels, a kernel longer than the data.
TEST(Convolve, ModesMatchNumpy) {
  const Value data = stats();
  for (const auto& c : data["convolve"]) {
    const auto mode = c["mode"].get<std::string>();
    expect_close(convolve(as_doubles(c["a"]), as_doubles(c["v"]), mode), as_doubles(c["y"]), 1e-13,
                 mode + " len(v)=" + std::to_string(c["v"].size()));
  }
  const std::vector<double> a{1.0, 2.0};
  EXPECT_THROW(convolve(a, std::vector<double>{}), ValueError);
  EXPECT_THROW(convolve(a, a, "nope"), ValueError);
}

TEST(Unwrap, MatchesNumpy) {
  const Value data = stats();
  for (const auto& c : data["unwrap"]) {
    expect_close(unwrap(as_doubles(c["p"])), as_doubles(c["y"]), 1e-15, "unwrap");
  }
}

TEST(Gradient, UniformAndCoordinateForms) {
  const Value data = stats();
  for (const auto& c : data["gradient"]) {
    const auto f = as_doubles(c["f"]);
    // A row holds either coordinates or one spacing, and the key that is present picks the
    // overload.
    const auto got = c.contains("x") ? gradient(f, as_doubles(c["x"])) : gradient(f, c["spacing"].get<double>());
    expect_close(got, as_doubles(c["y"]), 1e-14, "gradient");
  }
  // One sample has no neighbour to form a difference with.
  EXPECT_THROW(gradient(std::vector<double>{1.0}), ValueError);
  EXPECT_THROW(gradient(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0}), ValueError);
}

// The selection gives exactly what the sorting median gives.
TEST(MedianSelect, EqualsMedian) {
  std::mt19937 rng(99);
  // One buffer serves all trials, so whatever a longer earlier row left in it must not affect a
  // shorter later one.
  std::vector<float> scratch;
  for (int trial = 0; trial < 400; ++trial) {
    // Trials 0 to 19 use their own number as the length, which covers the empty and very short
    // rows. Later lengths are random: up to 20000 when the trial number is divisible by 3, else up
    // to 3000.
    const std::size_t n = trial < 20 ? static_cast<std::size_t>(trial) : 1 + rng() % (trial % 3 ? 3000 : 20000);
    std::vector<float> x(n);
    const int kind = trial % 5;
    for (auto& v : x) {
      if (kind == 0) v = static_cast<float>(static_cast<int>(rng() % 7)) - 3.0f;  // ties and plateaus
      else if (kind == 1) v = std::ldexp(static_cast<float>(rng() % 1000), -static_cast<int>(rng() % 60));
      else if (kind == 2) v = -60.0f + 0.01f * static_cast<float>(rng() % 3000);
      else if (kind == 3) v = (rng() % 2 ? -0.0f : 0.0f) + static_cast<float>(rng() % 3);
      else v = std::normal_distribution<float>(-50.0f, 10.0f)(rng);
    }
    // Trials 5, 42, 79 and so on get one NaN inside the row. Trial 5 has five values, so it lands
    // at index 1.
    if (trial % 37 == 5 && n > 2) x[n / 3] = std::numeric_limits<float>::quiet_NaN();
    const float want_med = median(std::span<const float>(x));
    const float got_med = median_select(x, scratch);
    if (std::isnan(want_med)) EXPECT_TRUE(std::isnan(got_med)) << trial;
    else EXPECT_EQ(got_med, want_med) << trial;

  }
}

// The vector forms of the double sums add the same values in the same order
// as the plain loops: every length up to 300 and around the 8192-element
// buffer, at unaligned starts, on values whose sum depends on the order
// (magnitudes from 1e-12 to 1e12, both signs), and on rows with NaN,
// infinities, signed zeros and denormals. A NaN matches any NaN (which
// payload a sum of two keeps is the compiler's choice).
TEST(PairwiseSum, VectorFormsGiveThePlainBits) {
  std::mt19937_64 rng(31);
  // 20000 values cover the longest read below: length 19990 from offset 2 ends at 19992.
  std::vector<double> ordered(20000);
  for (double& v : ordered) {
    const std::uint64_t r = rng();
    // The top 53 bits give a fraction in [0, 1), scaled by a power of two from 2^-40 to 2^39, and
    // bit 7 gives the sign.
    v = std::ldexp(static_cast<double>(r >> 11) * 0x1p-53, static_cast<int>(r % 80) - 40) * ((r >> 7) & 1 ? -1.0 : 1.0);
  }
  std::vector<double> special = ordered;
  const double inf = std::numeric_limits<double>::infinity();
  // 5e-324 is the smallest positive double. It becomes zero in the float copy made below.
  for (std::size_t i = 0; i < special.size(); i += 29) special[i] = 5e-324;
  special[100] = std::numeric_limits<double>::quiet_NaN();
  special[8300] = inf;
  special[9000] = -inf;
  special[15000] = 1.7976931348623157e308;
  special[15001] = 1.7976931348623157e308;  // the sum overflows
  // Adding -0.0 to -0.0 keeps the sign, but starting from +0.0 loses it, so this row shows a
  // different starting value.
  const std::vector<double> negative_zeros(20000, -0.0);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511u, 1000u, 4096u, 8191u, 8192u, 8193u, 8200u, 16384u, 19990u}) lengths.push_back(n);
  auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
  };
  for (const auto level : {core::SimdLevel::sse2, core::SimdLevel::avx2, core::SimdLevel::avx512}) {
    core::ScopedSimdCap cap(level);
    if (core::simd_level() != level) continue;
    for (const std::vector<double>* values :
         std::initializer_list<const std::vector<double>*>{&ordered, &special, &negative_zeros}) {
      std::vector<float> floats(values->begin(), values->end());
      // Going through float makes w hold exactly the values of f, so the double routines can give
      // the expected result for the widening ones.
      std::vector<double> widened(floats.begin(), floats.end());
      for (const std::size_t n : lengths) {
        for (std::size_t off = 0; off < 3; ++off) {
          const std::string what = "level " + std::to_string(int(level)) + " n " + std::to_string(n) + " offset " +
                                   std::to_string(off) + (values == &special ? " special" : "") +
                                   (values == &negative_zeros ? " -0" : "");
          const double* d = values->data() + off;
          const float* f = floats.data() + off;
          const double* w = widened.data() + off;
          double plain_block = 0.0, plain_sum = 0.0, plain_widened_block = 0.0, plain_widened_sum = 0.0;
          {
            // The inner cap has its own braces so that it ends before the checks below, which must
            // run at the outer level. The results are declared outside for that reason.
            const core::ScopedSimdCap plain(core::SimdLevel::sse2);  // the SSE2 and plain loops
            plain_block = detail::pairwise_block(d, n);
            plain_sum = detail::numpy_sum(d, n);
            plain_widened_block = detail::pairwise_block(w, n);
            plain_widened_sum = detail::numpy_sum(w, n);
          }
          // An ASSERT stops at the first mismatch. Each level makes 310 lengths x 3 offsets x 3
          // rows x 4 checks = 11160 comparisons.
          ASSERT_TRUE(same(detail::pairwise_block(d, n), plain_block)) << what;
          ASSERT_TRUE(same(detail::numpy_sum(d, n), plain_sum)) << what;
          ASSERT_TRUE(same(detail::pairwise_block_widened(f, n), plain_widened_block)) << what;
          ASSERT_TRUE(same(detail::numpy_sum_widened(f, n), plain_widened_sum)) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
