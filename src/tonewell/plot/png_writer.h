#pragma once
// Writing a drawn image as an 8-bit RGB PNG file with libpng.
//
// The pixels are those of a cairo RGB24 image (one native-endian 32-bit word
// per pixel, 0x00RRGGBB). The file is compressed for speed (zlib level 1, no
// row filter): figures are written once per run and read back at most once,
// so a fast writer is worth more than a few percent of file size. The file
// holds the same pixels as cairo's own PNG writer produces, and no time
// stamp, so the same image always gives the same bytes.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tonewell::plot {

// Writes the image to `path`, replacing it. Returns an empty string on
// success, otherwise what went wrong (the file may then be partly written;
// callers write to a temporary name).
std::string write_rgb24_png(const std::uint8_t* data, int width, int height, int stride,
                            const std::filesystem::path& path);

}  // namespace tonewell::plot
