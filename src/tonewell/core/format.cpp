/*
 * Prints doubles as text and rounds them in decimal, working through std::to_chars so that the
 * digits are correctly rounded and do not depend on the locale. The shortest form is split into
 * digits and an exponent, then laid out again in positional or exponent style; JSON reals reuse it
 * for finite values. Rounding also goes through text: the value is printed at the wanted precision
 * and read back as a double.
 */
#include "tonewell/core/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "tonewell/core/error.h"

namespace tonewell::core {

namespace {

// Shortest round-trip digits of a finite, non-zero |x|: the digit string
// (no point, no sign) and the decimal exponent of its first digit.
struct Shortest {
  std::string digits;
  int exponent = 0;
};

Shortest shortest_digits(double x) {
  char buf[64];
  // Without a precision this gives the shortest text that reads back to the same double: 1500.0
  // becomes "1.5e+03", hence digits "15" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  out.exponent = exp;
  return out;
}

std::string exponent_text(int exp) {
  std::string out;
  out.push_back(exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string nonfinite_text(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string py_repr(double x) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  const Shortest s = shortest_digits(x);
  std::string out;
  if (x < 0) out.push_back('-');
  const int e = s.exponent;
  const int n = static_cast<int>(s.digits.size());
  if (e >= -4 && e < 16) {
    if (e >= 0) {
      // No digit falls behind the point: for 1500.0, n = 2 and e = 3, so two zeros and ".0" follow
      // "15".
      if (n <= e + 1) {
        out += s.digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 12.5 has digits "125" and e = 1, so two digits stand
        // before it.
        out.append(s.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(s.digits, static_cast<std::size_t>(e + 1), std::string::npos);
      }
    } else {
      out += "0.";
      // For 0.0015 the digits are "15" and e = -3, so two zeros come between the point and the
      // digits.
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += s.digits;
    }
  } else {
    out.push_back(s.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(s.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += exponent_text(e);
  }
  return out;
}

std::string json_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  return py_repr(x);
}

std::string format_fixed(double x, int decimals) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  if (decimals < 0) decimals = 0;
  // 309 integer digits at most, the sign, the point and the decimals.
  std::vector<char> buf(static_cast<std::size_t>(decimals) + 320);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  return std::string(buf.data(), res.ptr);
}

std::string format_general(double x, int significant) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  // Zero counts as one digit, as in printf's %g; negative values are treated alike.
  if (significant <= 0) significant = 1;
  std::vector<char> buf(static_cast<std::size_t>(significant) + 340);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::general, significant);
  return std::string(buf.data(), res.ptr);
}

namespace {

// Rounds the exact decimal expansion of x to a multiple of 10^(-decimals)
// (decimals < 0), halves to even, and returns the text of the result.
std::string round_to_tens(double x, int decimals) {
  // The exact value: every double has at most 1074 fractional digits.
  std::vector<char> buf(1500);
  // A sign, 309 integer digits, the point and 1074 decimals make 1385 characters at most, so the
  // buffer suffices.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 1074);
  std::string text(buf.data(), res.ptr);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t point = text.find('.');
  std::string integer = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  const std::size_t drop = static_cast<std::size_t>(-decimals);
  // Pads so that the cut below stays in range: 7 rounded to hundreds becomes "07", with nothing
  // kept and "07" dropped.
  if (integer.size() < drop) integer.insert(0, drop - integer.size(), '0');
  std::string keep = integer.substr(0, integer.size() - drop);
  const std::string dropped = integer.substr(integer.size() - drop);
  // Compare the dropped part (with the fraction) against one half.
  int cmp = 0;
  if (dropped[0] > '5') {
    cmp = 1;
  } else if (dropped[0] < '5') {
    cmp = -1;
  } else {
    // A leading 5 is a tie only if nothing but zeros follows, in the fraction too. To hundreds,
    // 1250 keeps the even 12, 1350 goes up to 14, and 1250.5 goes up to 13.
    bool rest_zero = dropped.find_first_not_of('0', 1) == std::string::npos &&
                     fraction.find_first_not_of('0') == std::string::npos;
    cmp = rest_zero ? 0 : 1;
  }
  if (keep.empty()) keep.push_back('0');
  const bool odd = ((keep.back() - '0') % 2) == 1;
  if (cmp > 0 || (cmp == 0 && odd)) {
    // Adds one in decimal text, carrying leftwards over nines: "199" becomes "200", and "99"
    // becomes "00" and then "100".
    int i = static_cast<int>(keep.size()) - 1;
    while (i >= 0 && keep[static_cast<std::size_t>(i)] == '9') keep[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      keep.insert(keep.begin(), '1');
    } else {
      ++keep[static_cast<std::size_t>(i)];
    }
  }
  // The dropped places return as an exponent, as in "12e2", so the conversion to binary happens
  // once, when the text is read.
  return sign + keep + "e" + std::to_string(drop);
}

}  // namespace

double round_half_even(double x, int decimals) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond these the reference runtime returns x itself (every double is
  // already a multiple) or a signed zero.
  if (decimals > 323) return x;
  // The step is then at least 10^309, more than twice the largest double, so the nearest multiple
  // is zero; the product keeps the sign of x.
  if (decimals < -308) return 0.0 * x;
  std::string text = decimals >= 0 ? format_fixed(x, decimals) : round_to_tens(x, decimals);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool negative = false;
  if (*first == '-') {
    negative = true;
    ++first;
  }
  double value = 0.0;
  auto res = std::from_chars(first, last, value);
  // Rounding up can pass the largest double: 1.7e308 with decimals -308 gives "2e308".
  if (res.ec == std::errc::result_out_of_range) {
    throw ValueError("rounded value too large to represent");
  }
  return negative ? -value : value;
}

}  // namespace tonewell::core
