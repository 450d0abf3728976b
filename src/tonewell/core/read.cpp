/*
 * Turns loosely typed Values into truth values, doubles, 64-bit integers and printable text. Map
 * lookups go through one linear search, and the presence, truth and fallback queries build on it.
 * Number reading has a quiet layer, where failure is an empty optional, and over it a layer that
 * throws ValueError with the offending value printed. The named readers at the end wrap those
 * throwing readers and put a key in front of the message. An unwritable value is read through its
 * plain form if it has one, and printed by its repr. The functions share no mutable state and need
 * no call order.
 */
#include "tonewell/core/read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"

namespace tonewell::core {

// Text counts as set when it is not empty, so "0" and "false" are both true. Null and discarded
// values are false, and so is -0.0, since it compares equal to zero.
bool is_truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;  // NaN is set
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    case Value::value_t::binary:
      // A foreign object is as true as its plain form, so one standing for 0 is false. Without a
      // plain form it is true, whatever its message says. Only ordinary binary data is judged by
      // its length.
      if (const auto u = unwritable_parts(v)) return u->has_plain ? is_truthy(u->plain) : true;
      return !v.get_binary().empty();
    case Value::value_t::null:
    case Value::value_t::discarded:
    default: return false;
  }
}

// The pointer refers into `m`, so it lasts only as long as that member stays in place. A `m` that
// is not a map gives nullptr, the same as a missing key, so callers may pass null or a list
// without checking first.
const Value* find(const Value& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  const auto& obj = m.get_ref<const Value::object_t&>();
  for (const auto& member : obj) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

bool has_key(const Value& m, std::string_view key) { return find(m, key) != nullptr; }

// A key that is there with a null value counts as absent here, while has_key reports it as
// present.
bool is_present_not_none(const Value& m, std::string_view key) {
  const Value* v = find(m, key);
  return v != nullptr && !v->is_null();
}

bool is_set(const Value& m, std::string_view key) {
  const Value* v = find(m, key);
  return v != nullptr && is_truthy(*v);
}

// Replaces present but false values as well as missing ones: with {"n": 0} and a fallback of 5 the
// result is 5, where get_or gives 0. The result refers either into `m` or to `fallback` itself, so
// a temporary passed as `fallback` must not be used past the full expression.
const Value& get_set_or(const Value& m, std::string_view key, const Value& fallback) {
  const Value* v = find(m, key);
  return (v != nullptr && is_truthy(*v)) ? *v : fallback;
}

// Only a missing key brings in `fallback`; a stored null is returned as it is. The lifetime rule
// of get_set_or holds here too.
const Value& get_or(const Value& m, std::string_view key, const Value& fallback) {
  const Value* v = find(m, key);
  return v != nullptr ? *v : fallback;
}

namespace {

// The white space the reference runtime strips around a numeric text:
// ASCII space, \t \n \v \f \r, and the Unicode spaces (as UTF-8).
std::size_t space_at(std::string_view s, std::size_t i) {
  // Bytes are compared as unsigned, since a plain char may be signed and would then never equal
  // 0xC2 or 0xE2. The function returns the byte length of the space at `i`, or 0 if there is none,
  // and needs `i` to be below the size of `s`.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0, the two-byte spaces.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    const unsigned c1 = b(i + 1);
    const unsigned c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// UTF-8 can't be read backwards directly, so each possible length is tried and space_at must
// confirm exactly that length. For a text ending in E3 80 80, lengths 1 and 2 start on a
// continuation byte and fail, and length 3 matches U+3000.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Length of a white-space character ending at `end` (exclusive), or 0.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// The result is a view into the caller's text and copies nothing. A text of white space alone
// gives an empty view, because the backward loop stops at `first`.
std::string_view strip(std::string_view s) {
  std::size_t first = 0;
  while (first < s.size()) {
    const std::size_t n = space_at(s, first);
    if (n == 0) break;
    first += n;
  }
  std::size_t last = s.size();
  while (last > first) {
    const std::size_t n = space_before(s, last);
    if (n == 0) break;
    last -= n;
  }
  return s.substr(first, last - first);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is lowered, so `b` has to be given in lower case. Only ASCII letters are folded.
bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Python-style quoted text of a string (its repr).
std::string py_text_repr(const std::string& s);

}  // namespace

// Checks the grammar by hand before converting, so that from_chars sees only plain decimal text.
// The sign is taken off first because from_chars refuses a leading '+', and a second sign, as in
// "+-5", then fails for want of digits.
std::optional<double> parse_decimal_text(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The sign is accepted but has no effect here: "-nan" gives the same NaN as "nan".
  if (equals_nocase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_nocase(s, "inf") || equals_nocase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  long long lead = 0;  // decimal position of the first non-zero digit
  bool seen_nonzero = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    // Counts the integer digits from the first non-zero one: "0012" gives 2. In the fraction it
    // goes down by one per digit up to and including the first non-zero one, so "0.001" gives -3.
    // It serves only to tell overflow from underflow below.
    if (seen_nonzero) ++lead;
    ++i;
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!seen_nonzero) {
        --lead;
        if (s[i] != '0') seen_nonzero = true;
      }
      ++i;
      ++frac_digits;
    }
  }
  // A lone "." gets this far and is refused, while "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the cap are still consumed but no longer added, so `exponent` stays below 10^9
      // and can't overflow however long the text is.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, such as the "_000" of "1_000" or a unit after the number, makes the whole
  // text invalid.
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars reports both directions with the same error and leaves `value` unset, so the size
  // is judged from the digits. "1e400" has lead 1 and exponent 400, a sum of 401, and becomes
  // infinity; "1e-400" sums to -399 and becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: overflow gives infinity, underflow zero.
    value = (seen_nonzero && lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // Applying the sign last keeps it on the special results too: "-0" gives -0.0 and "-1e400" gives
  // negative infinity.
  return negative ? -value : value;
}

// Takes an optional sign and decimal digits only; "3.0" and "1e3" are refused even though
// parse_decimal_text reads them. A number outside the signed 64-bit range gives nothing rather
// than a clamped value.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 2^63 is valid only with a minus sign and has no positive int64 counterpart to
    // negate, so the minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Null, lists and maps give nothing. Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> try_double(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::string: return parse_decimal_text(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      // A plain form that is itself binary is not followed, so the reading goes at most one
      // foreign object deep.
      if (const auto u = unwritable_parts(v); u && u->has_plain && !u->plain.is_binary()) return try_double(u->plain);
      return std::nullopt;
    default: return std::nullopt;
  }
}

double to_double(const Value& v) {
  if (auto d = try_double(v)) return *d;
  // Text gets its own message because py_str would print it without quotes.
  if (v.is_string()) {
    throw ValueError("could not convert string to float: " + py_text_repr(v.get_ref<const std::string&>()));
  }
  throw ValueError("could not convert to float: " + py_str(v));
}

// The caller can't tell an unreadable value from a real NaN or the text "nan"; use try_double
// where that matters.
double to_double_or_nan(const Value& v) {
  if (auto d = try_double(v)) return *d;
  return std::numeric_limits<double>::quiet_NaN();
}

// Reals are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, but text must be a whole number:
// "2.9" throws. Each failure is a ValueError.
std::int64_t to_int(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError("integer out of range: " + std::to_string(u));
      }
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // NaN and infinity are dealt with before the cast, as converting a real that doesn't fit an
      // int64 is undefined behaviour.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        throw ValueError("integer out of range: " + py_repr(d));
      }
      return static_cast<std::int64_t>(t);
    }
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (auto i = parse_integer_text(s)) return *i;
      throw ValueError("invalid literal for int() with base 10: " + py_text_repr(s));
    }
    case Value::value_t::binary:
      if (const auto u = unwritable_parts(v); u && u->has_plain && !u->plain.is_binary()) {
        // A failure of the plain form is swallowed so that the message below names the foreign
        // object by its repr instead of the number or text behind it.
        try {
          return to_int(u->plain);
        } catch (const ValueError&) {
        }
      }
      throw ValueError("could not convert to int: " + py_str(v));
    default: throw ValueError("could not convert to int: " + py_str(v));
  }
}

namespace {

// Decides which characters py_text_repr shows as they are and which it escapes. The plain space,
// 0x20, is the one space that passes.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0xA0 || cp == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  // The open upper bound also catches values above U+10FFFF, which the lenient four-byte decoding
  // can produce.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of every
  // plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;                          // non-characters
  return true;
}

// Writes exactly `width` digits, highest first: 0xE9 with width 2 gives \xe9. Higher digits would
// be dropped, so the caller picks a width that holds `cp`.
void hex_escape(std::string& out, char prefix, char32_t cp, int width) {
  static const char kHexDigits[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int k = width - 1; k >= 0; --k) out.push_back(kHexDigits[(cp >> (4 * k)) & 0xF]);
}

std::string py_text_repr(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's". Text holding both
  // kinds stays in single quotes, with its single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0x80) {
      // Decode leniently; a malformed byte is shown as its escape.
      std::size_t need = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
      // The length check comes first, so a sequence cut off by the end of the text never reads
      // past it. `need` is 0 for a stray continuation byte, which therefore fails as well.
      bool ok = need != 0 && i + need <= s.size();
      char32_t acc = need == 2 ? (b0 & 0x1F) : need == 3 ? (b0 & 0x0F) : (b0 & 0x07);
      for (std::size_t k = 1; ok && k < need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) ok = false;
        acc = (acc << 6) | (b & 0x3F);
      }
      if (ok) {
        cp = acc;
        len = need;
      } else {
        hex_escape(out, 'x', b0, 2);
        // Moves on by one byte only, so what follows a broken lead byte is looked at afresh: E2
        // followed by "A" prints as \xe2A.
        ++i;
        continue;
      }
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_printable(cp)) {
      // Copies the original bytes instead of encoding `cp` again.
      out.append(s, i, len);
    } else if (cp < 0x100) {
      hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      hex_escape(out, 'u', cp, 4);
    } else {
      hex_escape(out, 'U', cp, 8);
    }
    i += len;
  }
  out.push_back(quote);
  return out;
}

// Appends to `out` as it walks the value. `nested` is false only for the outermost call, where
// text is written bare; inside a list or map it is quoted, so ["a"] prints as ['a'] but "a" alone
// as a.
void append_repr(std::string& out, const Value& v, int depth, bool nested) {
  // Bounds the recursion, so a very deep value ends in an exception instead of exhausting the
  // stack.
  if (depth > kMaxJsonDepth) throw ValueError("value nested too deeply to print");
  switch (v.type()) {
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: out += py_repr(v.get<double>()); return;
    case Value::value_t::string:
      if (nested) {
        out += py_text_repr(v.get_ref<const std::string&>());
      } else {
        out += v.get_ref<const std::string&>();
      }
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e, depth + 1, true);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_text_repr(key);
        out += ": ";
        append_repr(out, e, depth + 1, true);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::binary: {
      // Has to come before the byte printing, since unwritable values are stored as binary and
      // would otherwise show their raw bytes.
      if (const auto u = unwritable_parts(v)) {
        out += u->repr;
        return;
      }
      out += "b'";
      // Each byte is escaped, printable or not: the byte 0x41 shows as \x41.
      for (auto byte : v.get_binary()) hex_escape(out, 'x', byte, 2);
      out.push_back('\'');
      return;
    }
    case Value::value_t::discarded:
    default: out += "<discarded>"; return;
  }
}

}  // namespace

std::string py_str(const Value& v) {
  std::string out;
  append_repr(out, v, 0, false);
  return out;
}

// This and the two functions below return one shared constant that lives until the program ends,
// so they can be passed as the fallback of get_or and get_set_or without a lifetime concern.
const Value& empty_map() {
  static const Value v = Value::object();
  return v;
}

const Value& empty_list() {
  static const Value v = Value::array();
  return v;
}

const Value& none_value() {
  static const Value v;
  return v;
}

// Differs from py_str only for text at the top level, which is quoted here, so a message can tell
// the text '5' from the number 5.
std::string describe(const Value& v) {
  if (v.is_string()) return py_text_repr(v.get_ref<const std::string&>());
  return py_str(v);
}

// Discards the inner message and builds a new one: key "gain" with the text "loud" gives "gain:
// cannot convert 'loud' to a number".
double to_double_named(const Value& v, std::string_view key) {
  try {
    return to_double(v);
  } catch (const Error&) {
    throw ValueError(std::string(key) + ": cannot convert " + describe(v) + " to a number");
  }
}

// The rules of to_int hold, so a real with a fraction is cut and not refused; only values to_int
// throws on get the message with the key.
std::int64_t to_int_named(const Value& v, std::string_view key) {
  try {
    return to_int(v);
  } catch (const Error&) {
    throw ValueError(std::string(key) + ": cannot convert " + describe(v) + " to a whole number");
  }
}

// Returns `v` itself, so the check can stand inside a larger expression. An unwritable value is
// refused even when its plain form is a map, because only the type of `v` is looked at.
const Value& require_map(const Value& v, std::string_view what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a map, got " + describe(v));
  return v;
}

// As require_map, for lists; null is refused too, so an optional list needs a fallback such as
// empty_list before it gets here.
const Value& require_list(const Value& v, std::string_view what) {
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list, got " + describe(v));
  return v;
}

}  // namespace tonewell::core
