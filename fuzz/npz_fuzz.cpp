// Feeds arbitrary bytes to the NPZ reader: every input must either load or
// fail with a tonewell error. The first byte picks what the rest is:
//   'W'  one NPY member stored as waveform.npy in a well-formed archive,
//   'F'  a valid waveform plus the rest as fs.npy,
//   'M'  a valid waveform plus the rest as metadata.npy,
//   anything else: the whole input is the archive.
// The wrapped forms reach the array parser past the archive's checksums.
// Arrays are held to 256 MiB, so that a declared shape beyond it takes the
// memory refusal instead of the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"

namespace {

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A ZIP archive of stored members.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  for (const auto& [name, data] : members) {
    const auto crc = crc32(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);
    put(out, crc, 4);
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, static_cast<std::uint32_t>(name.size()), 2);
    put(out, 0, 2);
    out += name;
    out += data;
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, static_cast<std::uint32_t>(data.size()), 4);
    put(central, static_cast<std::uint32_t>(data.size()), 4);
    put(central, static_cast<std::uint32_t>(name.size()), 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, offset, 4);
    central += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  return out;
}

std::string small_waveform() {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::string b("\x93NUMPY\x01\x00", 8);
  put(b, static_cast<std::uint32_t>(header.size()), 2);
  b += header;
  b += std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tonewell::utils::io::set_sample_memory_limit(std::uint64_t{256} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace io = tonewell::utils::io;
  std::string archive;
  if (size > 0 && (data[0] == 'W' || data[0] == 'F' || data[0] == 'M')) {
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 'W') archive = stored_zip({{"waveform.npy", rest}});
    if (data[0] == 'F') archive = stored_zip({{"waveform.npy", small_waveform()}, {"fs.npy", rest}});
    if (data[0] == 'M') archive = stored_zip({{"waveform.npy", small_waveform()}, {"metadata.npy", rest}});
  } else {
    archive.assign(reinterpret_cast<const char*>(data), size);
  }
  try {
    auto sig = io::detail::finish(io::detail::read_npz_memory(archive.data(), archive.size()));
    (void)sig;
  } catch (const tonewell::Error&) {
  }
  return 0;
}
