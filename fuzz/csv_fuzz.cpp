// Feeds arbitrary text to the CSV reader, with and without a caller's rate:
// every input must either load or fail with a tonewell error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace io = tonewell::utils::io;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<double> fs;
  if (size > 0 && (data[size - 1] & 1)) fs = (data[0] & 2) ? 0.0 : 1000.0;
  try {
    auto sig = io::detail::finish(io::detail::read_csv_memory(text, fs));
    (void)sig;
  } catch (const tonewell::Error&) {
  }
  return 0;
}
