#pragma once
// Number texts exactly as the reference runtime prints them.
#include <string>

namespace tonewell::core {

// repr(float): the shortest text that reads back to the same double;
// positional with at least one decimal when 1e-4 <= |x| < 1e16 or x == 0
// ("48000.0", "0.0001", "-0.0"), otherwise exponent form with a sign and at
// least two digits ("1e-05", "1e+16", "1.5e-07"); "nan", "inf", "-inf".
std::string py_repr(double x);

// The JSON form of a real: as py_repr, but NaN, Infinity, -Infinity.
std::string json_real(double x);

// "%.{n}f": correctly rounded from the exact double, halves to even;
// "nan", "inf", "-inf" (and "-nan" never).
std::string format_fixed(double x, int decimals);

// "%.{n}g" with the reference runtime's rules ("nan", "inf", "-inf").
std::string format_general(double x, int significant);

// round(x, n): the double nearest to the correctly rounded decimal,
// halves to even on the exact value. NaN and infinities pass through.
double round_half_even(double x, int decimals);

}  // namespace tonewell::core
