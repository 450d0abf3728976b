// Feeds arbitrary bytes to the WAV reader: every input must either load or
// fail with a tonewell error.
#include <cstddef>
#include <cstdint>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace io = tonewell::utils::io;
  try {
    auto sig = io::detail::finish(io::detail::read_wav_memory(data, size));
    (void)sig;
  } catch (const tonewell::Error&) {
  }
  return 0;
}
