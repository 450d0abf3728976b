#pragma once
// Reading rules for records: what counts as "set", lookups with defaults that
// never throw on a missing key, absent versus present-with-none, and the
// conversion of numbers and numeric texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tonewell/core/value.h"

namespace tonewell::core {

// True for `true`, a number other than 0 (NaN included), a non-empty text,
// list or map. False for none, `false`, 0, "" , [] and {}.
bool is_truthy(const Value& v);

// The member `key` of the map `m`, or nullptr when `m` is not a map or the
// key is absent. Never throws.
const Value* find(const Value& m, std::string_view key);

// Present (even when none).
bool has_key(const Value& m, std::string_view key);
// Present and not none.
bool is_present_not_none(const Value& m, std::string_view key);
// Present and truthy.
bool is_set(const Value& m, std::string_view key);

// `m[key]` when it is set, otherwise `fallback` (the `m.get(key) or fallback`
// reading). Never throws.
const Value& get_set_or(const Value& m, std::string_view key, const Value& fallback);
// `m[key]` when present (even none), otherwise `fallback` (`m.get(key, fallback)`).
const Value& get_or(const Value& m, std::string_view key, const Value& fallback);

// Numeric texts: optional surrounding white space, optional sign, then a
// decimal number (digits with optional point, at least one digit, optional
// exponent) or nan / inf / infinity in any letter case.
std::optional<double> parse_decimal_text(std::string_view text);
// Whole-number texts: optional white space and sign, then digits only.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// float(v): numbers as they are, booleans 1.0 / 0.0, numeric texts parsed.
// Anything else raises ValueError naming the value.
double to_double(const Value& v);
// The same, never raising: nullopt for what does not convert.
std::optional<double> try_double(const Value& v);
// The same, never raising: what does not convert is NaN.
double to_double_or_nan(const Value& v);
// int(v): booleans 1 / 0, integers as they are, reals truncated toward zero
// (NaN and infinities raise ValueError), texts must be whole numbers.
std::int64_t to_int(const Value& v);

// Shared empty records, for lookups whose default is an empty map, an
// empty list or none.
const Value& empty_map();
const Value& empty_list();
const Value& none_value();

// The value as an error message names it: texts in the runtime's repr
// ('abc'), everything else as py_str.
std::string describe(const Value& v);

// to_double / to_int whose failure names the key:
// ValueError "<key>: cannot convert 'abc' to a number" (".. to a whole number").
double to_double_named(const Value& v, std::string_view key);
std::int64_t to_int_named(const Value& v, std::string_view key);

// The value itself when it is a map (a list); otherwise TypeError
// "<what> must be a map, got <value>" ("... a list ...").
const Value& require_map(const Value& v, std::string_view what);
const Value& require_list(const Value& v, std::string_view what);

// The value as the reference runtime's str() prints it inside a message:
// True / False / None, integers, reals as repr, texts as they are,
// lists and maps in the runtime's literal form.
std::string py_str(const Value& v);

}  // namespace tonewell::core
