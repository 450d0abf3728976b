/*
 * Builds JSON values from literals and compares doubles, vectors and whole records within a
 * tolerance, reporting mismatches as gtest failures. near_rel judges one pair of numbers;
 * expect_doubles_near applies it element by element, and expect_record_near walks two nested
 * values side by side down to their numbers. The vector and record helpers use ASSERT macros, so
 * they must return void, and a failed ASSERT leaves the helper call but not the test that made it.
 */
#pragma once
// Helpers shared by the design, measurement and verification tests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"

namespace tonewell::testing {

inline Value J(const char* text) { return core::parse_json(text); }

// Relative closeness with an absolute floor; NaN equals NaN.
inline ::testing::AssertionResult near_rel(double actual, double expected, double rel = 1e-9,
                                           double abs_tol = 1e-300) {
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Two equal infinities need this check because their difference is NaN, for which both
  // comparisons below are false.
  if (std::isinf(expected) && actual == expected) return ::testing::AssertionSuccess();
  const double diff = std::fabs(actual - expected);
  // With rel 1e-9 an expected 200 allows a difference of 2e-7; an expected 0 leaves only abs_tol.
  if (diff <= abs_tol || diff <= rel * std::fabs(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "actual " << actual << " expected " << expected << " (diff "
                                       << diff << ")";
}

inline void expect_doubles_near(const std::vector<double>& actual, const std::vector<double>& expected,
                                double rel, double abs_tol, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_TRUE(near_rel(actual[i], expected[i], rel, abs_tol)) << what << " [" << i << "]";
}

// Records equal in keys, key order, kinds and values (reals within `rel`).
inline void expect_record_near(const Value& actual, const Value& expected, double rel,
                               const std::string& path = "") {
  // Booleans skip this branch and reach the exact comparison at the end.
  if (expected.is_number() && !expected.is_boolean()) {
    ASSERT_TRUE(actual.is_number()) << path << ": " << actual.dump();
    EXPECT_TRUE(near_rel(actual.get<double>(), expected.get<double>(), rel, 1e-300)) << path;
    return;
  }
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << path;
    std::vector<std::string> ka, ke;
    for (auto it = actual.begin(); it != actual.end(); ++it) ka.push_back(it.key());
    for (auto it = expected.begin(); it != expected.end(); ++it) ke.push_back(it.key());
    // Equal key lists guarantee that actual has the key looked up in the loop below.
    ASSERT_EQ(ka, ke) << path;
    for (auto it = expected.begin(); it != expected.end(); ++it)
      expect_record_near(actual[it.key()], it.value(), rel, path + "." + it.key());
    return;
  }
  if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path;
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_record_near(actual[i], expected[i], rel, path + "[" + std::to_string(i) + "]");
    return;
  }
  EXPECT_EQ(actual, expected) << path;
}

inline std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> k;
  for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace tonewell::testing
