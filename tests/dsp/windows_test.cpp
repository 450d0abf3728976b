/*
 * Checks the window functions of tonewell::dsp against the reference in dsp_windows.json. Short
 * windows are compared value by value, long ones at sampled positions and through their sums, and
 * unknown names by the text of the error. Each test loads the reference itself, so the tests share
 * no state and can run in any order.
 */
#include "tonewell/dsp/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/reference.h"
#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

using testing::as_doubles;
using testing::load_reference;

// An absolute tolerance, because window weights can be 0, where a relative one would allow
// nothing.
constexpr double kWindowTol = 1e-14;

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

// Every parameter-free name and alias, both forms, lengths 0 to 101 (odd and even).
TEST(GetWindow, EveryNameBothFormsMatchesReference) {
  const Value data = load_reference("dsp_windows.json")["data"];
  // An empty list would let the loop pass without a single comparison.
  ASSERT_GT(data["windows"].size(), 500u);
  for (const auto& c : data["windows"]) {
    const std::string name = c["name"].get<std::string>();
    const std::size_t n = c["n"].get<std::size_t>();
    const bool fftbins = c["fftbins"].get<bool>();
    expect_near_all(get_window(name, n, fftbins), as_doubles(c["w"]), kWindowTol,
                    name + " n=" + std::to_string(n) + (fftbins ? " periodic" : " symmetric"));
  }
}

TEST(GetWindow, ShortLengthsAreOnes) {
  for (const char* name : {"hann", "blackmanharris", "bohman", "lanczos", "taylor"}) {
    EXPECT_TRUE(get_window(name, 0).empty());
    // One point must give exactly 1.0 in both forms; a cosine formula that divides by n - 1 would
    // divide by zero here.
    EXPECT_EQ(get_window(name, 1, true), std::vector<double>{1.0}) << name;
    EXPECT_EQ(get_window(name, 1, false), std::vector<double>{1.0}) << name;
  }
}

TEST(GetWindow, LongWindowsMatchReferenceSamplesAndSums) {
  const Value data = load_reference("dsp_windows.json")["data"];
  for (const auto& c : data["big"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::string name = c["name"].get<std::string>();
    const std::size_t n = c["n"].get<std::size_t>();
    const std::vector<double> w = get_window(name, n);
    ASSERT_EQ(w.size(), n);
    const auto want = as_doubles(c["w"]);
    // The reference keeps only the sampled weights, so want[k] belongs to w[idx[k]] and k moves
    // along with the index list.
    std::size_t k = 0;
    for (const auto& i : c["idx"]) {
      EXPECT_NEAR(w[i.get<std::size_t>()], want[k], kWindowTol) << name << " " << n;
      ++k;
    }
    // The sums run over the whole window and so also cover the weights between the samples. Their
    // tolerance is wider because rounding errors add up.
    double s = 0.0;
    double s2 = 0.0;
    for (double v : w) {
      s += v;
      s2 += v * v;
    }
    EXPECT_NEAR(s, c["sum"].get<double>(), 1e-10) << name << " " << n;
    EXPECT_NEAR(s2, c["sumsq"].get<double>(), 1e-10) << name << " " << n;
  }
}

TEST(Hann, SymmetricAndPeriodicMatchReference) {
  const Value data = load_reference("dsp_windows.json")["data"];
  for (const auto& c : data["hann"]) {
    const std::size_t n = c["n"].get<std::size_t>();
    const bool sym = c["sym"].get<bool>();
    expect_near_all(hann(n, sym), as_doubles(c["w"]), kWindowTol, "hann n=" + std::to_string(n));
  }
  // The symmetric form has zero end weights and a unit middle for odd lengths.
  const auto w = hann(9, true);
  EXPECT_EQ(w.front(), 0.0);
  EXPECT_EQ(w.back(), 0.0);
  // For n = 9 the weight is 0.5 - 0.5 cos(2 pi k / 8), which is 1 at k = 4.
  EXPECT_EQ(w[4], 1.0);
}

TEST(GetWindow, UnknownNamesRaise) {
  const Value data = load_reference("dsp_windows.json")["data"];
  for (const auto& c : data["errors"]) {
    const std::string name = c["name"].get<std::string>();
    try {
      get_window(name, 8);
      ADD_FAILURE() << "no error for '" << name << "'";
    } catch (const ValueError& e) {
      // The whole message is compared, which EXPECT_THROW cannot do.
      EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>()) << name;
    }
  }
  // Windows that need a parameter are not offered by name.
  for (const char* name : {"kaiser", "gaussian", "chebwin", "dpss", "general_cosine"})
    EXPECT_THROW(get_window(name, 8), ValueError) << name;
}

}  // namespace
}  // namespace tonewell::dsp
