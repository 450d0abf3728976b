#pragma once
// The pixel size of a PNG file, read from its header.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tonewell::testing {

struct PngSize {
  int width = 0, height = 0;
};

// The size in the IHDR chunk, or none when the file is not a PNG.
inline std::optional<PngSize> png_size(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), 24)) return std::nullopt;
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (int i = 0; i < 8; ++i)
    if (h[i] != sig[i]) return std::nullopt;
  auto be = [&](int o) { return int(std::uint32_t(h[o]) << 24 | std::uint32_t(h[o + 1]) << 16 | std::uint32_t(h[o + 2]) << 8 | h[o + 3]); };
  return PngSize{be(16), be(20)};
}

}  // namespace tonewell::testing
