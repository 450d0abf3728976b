/*
 * Builds the input files that the driver tests feed to the program. One tone generator supplies
 * integer samples; the writers scale or pack them, hand the finished bytes to a common file writer
 * and return the path, so a call can stand directly where a test needs an input. Two small helpers
 * inspect results: one lists a record's keys in order, the other checks text for bytes outside
 * ASCII.
 */
#pragma once
// Small signal files for the driver tests: a 50 Hz tone with a little noise
// as 16-bit WAV, as a time,value CSV and as an NPZ archive.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/io_fixtures.h"

namespace tonewell::testing::drivers {

namespace fx = tonewell::testing::io_fixtures;

// n samples of a 50 Hz tone over a little deterministic noise, 16-bit.
inline std::vector<int> tone16(std::size_t n, double fs = 8000.0) {
  std::vector<int> v(n);
  // The fixed seed makes equal arguments give equal samples, and the unsigned state wraps modulo
  // 2^32 by definition.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-300, 300) and a
    // sample stays within about 6300, well inside 16 bits.
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 600.0;
    v[i] = static_cast<int>(std::lround(6000.0 * std::sin(2.0 * M_PI * 50.0 * static_cast<double>(i) / fs) + noise));
  }
  return v;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  // Parents are made first, so callers may name folders that do not exist yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path write_wav(const std::filesystem::path& p, std::size_t n, std::uint32_t rate = 8000,
                                       std::uint32_t channels = 1) {
  // Here n counts samples per channel: 600 with 2 channels generates 1200 values.
  std::vector<int> v = tone16(n * channels, rate);
  write_bytes(p, fx::wav16(v, channels, rate));
  return p;
}

inline std::filesystem::path write_csv(const std::filesystem::path& p, std::size_t n, double rate = 8000.0) {
  const std::vector<int> v = tone16(n, rate);
  std::string text = "time,value\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += std::to_string(static_cast<double>(i) / rate) + "," + std::to_string(v[i] / 32768.0) + "\n";
  }
  write_bytes(p, text);
  return p;
}

inline std::filesystem::path write_npz(const std::filesystem::path& p, std::size_t n, double rate = 8000.0) {
  const std::vector<int> v = tone16(n, rate);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(v[i] / 32768.0);
  const std::vector<double> fsv{rate};
  // The trailing comma makes a one-element tuple, such as "(1024,)"; the rate below uses "()", a
  // scalar.
  std::string shape = "(";
  shape += std::to_string(n);
  shape += ",)";
  write_bytes(p, fx::zip_bytes({{"waveform.npy", fx::npy("<f4", shape, fx::raw(w))},
                                {"fs.npy", fx::npy("<f8", "()", fx::raw(fsv))}}));
  return p;
}

// Keys of a map in their order.
inline std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> k;
  for (const auto& [key, v] : m.items()) k.push_back(key);
  return k;
}

inline bool is_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace tonewell::testing::drivers
