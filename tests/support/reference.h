#pragma once
// Access to the reference fixtures that tests/reference/make_reference.py
// computed with SciPy/NumPy.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tonewell/core/json.h"
#include "tonewell/core/value.h"

namespace tonewell::testing {

inline std::filesystem::path reference_path(const std::string& name) {
  return std::filesystem::path(TONEWELL_REFERENCE_DIR) / name;
}

// The parsed fixture `name` (for example "dsp_windows.json").
inline Value load_reference(const std::string& name) {
  return core::read_json_file(reference_path(name));
}

// A JSON list of numbers (NaN and infinities included) as doubles.
inline std::vector<double> as_doubles(const Value& list) {
  std::vector<double> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(v.get<double>());
  return out;
}

// The largest magnitude of a list (0 for an empty one): the scale of a
// relative tolerance.
inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

}  // namespace tonewell::testing
