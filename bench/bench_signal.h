#pragma once
// The benchmarks' recording: white noise (a 64-bit LCG, uniform in
// [-0.1, 0.1)) with 50 Hz hum, its 2nd and 3rd harmonics, a 1 kHz whine and a
// 3.3 kHz tone, as float32 samples.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tonewell::bench {

inline std::vector<float> hum_recording(double seconds, double fs) {
  const std::size_t n = static_cast<std::size_t>(seconds * fs);
  std::vector<float> samples(n);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    const double t = static_cast<double>(i) / fs;
    const double x = 0.2 * u + 0.3 * std::sin(2 * M_PI * 50.0 * t) + 0.1 * std::sin(2 * M_PI * 100.0 * t) +
                     0.05 * std::sin(2 * M_PI * 150.0 * t) + 0.05 * std::sin(2 * M_PI * 1000.0 * t) +
                     0.02 * std::sin(2 * M_PI * 3300.0 * t);
    samples[i] = static_cast<float>(x);
  }
  return samples;
}

// The analysis benchmarks' recording: Gaussian white noise (sigma 0.05, a
// seeded 64-bit Mersenne twister) with 50 Hz hum, its 2nd and 3rd harmonics
// and tones at 1 kHz, 3.15 kHz and 7.777 kHz, as float32 samples.
inline std::vector<float> analysis_recording(double seconds, double fs) {
  const auto n = static_cast<std::size_t>(seconds * fs);
  std::vector<float> x(n);
  std::mt19937_64 rng(1234);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const double tones[][2] = {{50.0, 0.3}, {100.0, 0.12}, {150.0, 0.08}, {1000.0, 0.1}, {3150.0, 0.05}, {7777.0, 0.03}};
  for (std::size_t i = 0; i < n; ++i) {
    double v = noise(rng);
    const double t = static_cast<double>(i) / fs;
    for (const auto& tn : tones) v += tn[1] * std::sin(2.0 * 3.141592653589793 * tn[0] * t);
    x[i] = static_cast<float>(v);
  }
  return x;
}

}  // namespace tonewell::bench
