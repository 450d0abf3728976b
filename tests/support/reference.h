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

// The name a fixture row is reported by when one of its checks fails: its
// "name" when it has one, else its scalar members and the sizes and first
// values of its lists ("n=64 nperseg=16 x[5]=[1.0, 2.0, 3.0, ...]").
inline std::string row_name(const Value& row) {
  if (row.is_object() && row.contains("name") && row["name"].is_string()) return row["name"].get<std::string>();
  auto brief = [](const Value& v) {
    if (!v.is_array()) return core::to_json_text(v);
    std::string out(1, '[');
    out.append(std::to_string(v.size())).append("]=[");
    for (std::size_t i = 0; i < v.size() && i < 3; ++i) {
      if (i > 0) out.append(", ");
      out.append(v[i].is_array() ? std::string("[...]") : core::to_json_text(v[i]));
    }
    out.append(v.size() > 3 ? ", ...]" : "]");
    return out;
  };
  if (!row.is_object()) return brief(row);
  std::string out;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!out.empty()) out.append(" ");
    out.append(it.key()).append(it.value().is_array() ? "" : "=").append(brief(it.value()));
  }
  return out;
}

}  // namespace tonewell::testing
