// Grids, histogram counts and responses at given frequencies against NumPy/SciPy.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/grids.h"
#include "tonewell/dsp/responses.h"
#include "tonewell/dsp/spectral.h"

namespace tonewell::dsp {
namespace {

using tonewell::testing::as_doubles;

// Compares grid, histogram and filter-response functions with stored reference results, which the
// first call of fixture() loads and a static keeps for the later tests. Each of those tests picks
// its section of the data by key, rebuilds the inputs from it and compares the outputs. The Welch
// test needs no reference, as it sets two calls on the same samples against each other.
const Value& fixture() {
  static const Value v = tonewell::testing::load_reference("dsp_grids.json")["data"];
  return v;
}

TEST(Linspace, MatchesNumpy) {
  for (const Value& c : fixture()["linspace"]) {
    const auto y = linspace(c["start"].get<double>(), c["stop"].get<double>(), c["num"].get<std::size_t>(),
                            c["endpoint"].get<bool>());
    const auto ref = as_doubles(c["y"]);
    ASSERT_EQ(y.size(), ref.size()) << c["num"];
    // Equality without tolerance: a rearranged formula that rounds differently in the last bit
    // fails here.
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], ref[i]) << "index " << i << " of " << c["num"];
  }
}

TEST(Logspace, MatchesNumpy) {
  for (const Value& c : fixture()["logspace"]) {
    const auto y = logspace(c["start"].get<double>(), c["stop"].get<double>(), c["num"].get<std::size_t>());
    const auto ref = as_doubles(c["y"]);
    ASSERT_EQ(y.size(), ref.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-14 * std::abs(ref[i]));
  }
}

TEST(Histogram, MatchesNumpyOverExplicitEdges) {
  for (const Value& c : fixture()["histogram"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto values = as_doubles(c["values"]);
    const auto edges = as_doubles(c["edges"]);
    EXPECT_EQ(histogram(values, edges), as_doubles(c["counts"]));
  }
  const std::vector<double> v{1.0};
  // One edge bounds no bin, and falling edges are refused too.
  EXPECT_THROW(histogram(v, std::vector<double>{1.0}), ValueError);
  EXPECT_THROW(histogram(v, std::vector<double>{2.0, 1.0}), ValueError);
}

TEST(SosfreqzAt, MatchesScipyWithItsErrors) {
  const Value& c = fixture()["cascade"];
  Sos sos;
  for (const Value& r : c["sos"]) {
    const auto row = as_doubles(r);
    sos.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
  }
  const double fs = c["fs"].get<double>();
  const auto w = linspace(0.0, fs / 2, 2048);
  const FrequencyResponse r = sosfreqz_at(sos, w, fs);
  const auto grid_db = as_doubles(c["iir_db_grid"]);
  std::vector<double> grid(2048);
  // Stops one step short of fs / 2: the last point, k = 2047, is 2047 * fs / 4096.
  for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = k * fs / 4096;
  const FrequencyResponse g = sosfreqz_at(sos, grid, fs);
  // The 1e-15 keeps the logarithm finite at a zero of the response, with a floor of -300 dB. The
  // tolerance is 1e-9 up to 1 dB and relative beyond, so 8e-8 at -80 dB.
  for (std::size_t k = 0; k < grid.size(); ++k)
    EXPECT_NEAR(20 * std::log10(std::abs(g.h[k]) + 1e-15), grid_db[k], 1e-9 * std::max(1.0, std::abs(grid_db[k])));
  ASSERT_EQ(r.h.size(), 2048u);
  const Value& errors = fixture()["errors"];
  // A try block rather than EXPECT_THROW because the message text is compared as well; ADD_FAILURE
  // runs only if nothing was thrown.
  try {
    sosfreqz_at(Sos{}, w, fs);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), errors["no_sections"]["message"].get<std::string>());
  }
  try {
    // The fourth coefficient, a0, is 2 instead of 1.
    sosfreqz_at(Sos{{1.0, 0, 0, 2.0, 0, 0}}, w, fs);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), errors["a0"]["message"].get<std::string>());
  }
}

TEST(WelchOfFloatSamples, EqualsTheWelchOfTheWidenedArray) {
  std::vector<float> x(10000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * i * i) + 1e-3 * i);
  // Float to double is exact, so both calls get the same numbers and their results can be compared
  // for equality.
  const std::vector<double> widened(x.begin(), x.end());
  // An even, an odd and a full-length segment, the last equal to x.size().
  for (std::size_t nperseg : {2048, 255, 10000}) {
    const WelchResult a = welch(std::span<const float>(x), 8000.0, "hann", nperseg);
    const WelchResult b = welch(widened, 8000.0, "hann", nperseg);
    EXPECT_EQ(a.f, b.f);
    EXPECT_EQ(a.pxx, b.pxx) << nperseg;
  }
}

}  // namespace
}  // namespace tonewell::dsp
