#pragma once
// The record type every subsystem exchanges: insertion-ordered maps,
// integers kept apart from reals, NaN and infinities held as reals.
#include <nlohmann/json.hpp>

namespace tonewell {

using Value = nlohmann::ordered_json;

}  // namespace tonewell
