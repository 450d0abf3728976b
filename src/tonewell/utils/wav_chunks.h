#pragma once
// The WAV reader's chunk walk: the RIFF structure and the format chunk are
// checked here, against the bytes present, before any sample is decoded.
#include <cstddef>
#include <cstdint>

namespace tonewell::utils::io::detail::wav {

// The bytes of a WAV file, in memory or in an open file descriptor.
// `at` gives a view of n <= 64 bytes that lie inside the file, valid until
// the next call; `read_at` copies bytes out for the sample decoder.
class Source {
 public:
  Source(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }
  const unsigned char* at(std::uint64_t pos, std::size_t n);
  // Up to n bytes from `pos` on; the count copied (0 at the end or on error).
  std::size_t read_at(std::uint64_t pos, void* dst, std::size_t n);

 private:
  const unsigned char* data_ = nullptr;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned char window_[4096];
  std::uint64_t window_pos_ = 0;
  std::size_t window_len_ = 0;
};

// The fields of the format chunk that the reader uses (an extensible
// format's tag already resolved to its sub-format).
struct FmtChunk {
  std::uint32_t tag = 0;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t block_align = 0;
  std::uint32_t bits = 0;
};

// The sample types the reader decodes.
enum class SampleKind { U8, I16, I24, I32, F32, F64 };

// Bytes per sample of each kind.
std::size_t kind_bytes(SampleKind k);

// What the walk found: the format, its sample type and where the sample
// bytes of the data chunk lie (only those present in the file).
struct WavLayout {
  FmtChunk fmt;
  SampleKind kind = SampleKind::I16;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
};

// Walks the chunks up to the declared RIFF size and refuses, with a
// ValueError naming the field and its value, whatever cannot be read: a
// missing or second `fmt ` or `data` chunk, a cut chunk, an unsupported or
// compressed sample format, a sampling rate of 0 or beyond 2^31 - 1 Hz, a
// channel count of 0 or above 1024. A second `fmt ` or `data` chunk after
// the declared RIFF size is refused too.
WavLayout walk_chunks(Source& src);

}  // namespace tonewell::utils::io::detail::wav
