#pragma once
// Access to the reference fixtures that tests/reference/make_reference.py
// computed with SciPy/NumPy.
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

}  // namespace tonewell::testing
