#pragma once
// The deterministic test signal of the spectral reference fixtures: noise from
// a 64-bit LCG plus two tones, rebuilt here bit for bit.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tonewell::dsp::testing {

inline std::vector<double> test_signal(std::size_t n, double fs, std::uint64_t seed) {
  std::vector<double> out(n);
  std::uint64_t state = seed;
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double noise = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
    const double fi = static_cast<double>(i);
    out[i] = noise + 2.0 * std::sin(2.0 * pi * 1000.0 * fi / fs) + 0.5 * std::sin(2.0 * pi * 3210.5 * fi / fs);
  }
  return out;
}

}  // namespace tonewell::dsp::testing

namespace tonewell::dsp::testing {

// The LCG noise alone, uniform in [-0.5, 0.5).
inline std::vector<double> test_noise(std::size_t n, std::uint64_t seed) {
  std::vector<double> out(n);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
  }
  return out;
}

}  // namespace tonewell::dsp::testing
