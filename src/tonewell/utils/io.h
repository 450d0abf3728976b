#pragma once
// Signal file input: WAV, CSV and NPZ files into float32 samples with the
// mean removed, the sampling rate in hertz and the SignalMeta record.
//
// The reader is chosen by the path's ending, compared exactly and
// case-sensitively: ".wav", then ".csv", then ".npz".
//   WAV  PCM 8/16/24/32-bit or IEEE float 32/64-bit in a WAV or WAVEX
//        container; the rate comes from the header, the caller's fs is
//        ignored. Integers are scaled to [-1, 1): int16 / 32768, 24- and
//        32-bit / 2147483648, uint8 (v - 128) / 128; float data unscaled.
//   CSV  a header row, then "time,value" (two columns: the rate is the
//        caller's fs, inferred from the time column, or 48000.0) or any
//        other column count ("value_only": the first column; the rate is the
//        caller's fs when non-zero, else 48000.0).
//   NPZ  NumPy archive with `waveform` (any numeric type and shape, unscaled),
//        optional `fs` (one number, else 48000.0; the caller's fs is ignored)
//        and optional `metadata` (a JSON map text in a 0-d unicode array,
//        copied into SignalMeta).
// SignalMeta key orders:
//   WAV  format, channels, n_samples, duration_s, dtype
//   CSV  format, columns, fs_inferred | fs_default_used, n_samples, duration_s, dtype
//   NPZ  format, n_samples, duration_s, dtype (without metadata); with metadata
//        the stored keys in their order, then the three computed ones it lacks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/value.h"

namespace tonewell::utils::io {

// float32 values in row-major order with their shape. The first dimension is
// the sample (frame) axis: [n] for one channel, [frames, channels] for a
// multichannel WAV file, whatever shape an NPZ `waveform` has.
struct Samples {
  std::vector<float> values;
  std::vector<std::size_t> shape;

  float* data() noexcept { return values.data(); }
  const float* data() const noexcept { return values.data(); }
  std::size_t size() const noexcept { return values.size(); }
  bool empty() const noexcept { return values.empty(); }
  std::size_t ndim() const noexcept { return shape.size(); }
  // Length of the first dimension (frames), 0 for an empty shape.
  std::size_t n_samples() const noexcept { return shape.empty() ? 0 : shape[0]; }
  // Number of values per frame (channels for a WAV file; 1 for 1-D data).
  std::size_t frame_size() const noexcept {
    return shape.empty() || shape[0] == 0 ? 0 : values.size() / shape[0];
  }
};

struct LoadedSignal {
  Samples samples;
  double fs = 0.0;  // sampling rate in hertz
  Value meta;       // SignalMeta
};

// Reads one signal file. Errors: ValueError for an unsupported ending
// ("不支持的格式！只支持 .wav, .csv, .npz"), a ".wav" path that is not a RIFF file
// and any malformed content; FileNotFoundError for a missing file or a
// dangling link ("File not found: <path>" for WAV, the system's own
// "[Errno 2] ..." text for CSV/NPZ); OSError for a folder ("[Errno 21] Is a
// directory: '<path>'") and for any other path that is not a regular file
// ("not a regular file: <path>"), refused before it is opened for reading;
// TypeError for an NPZ `fs` with more than one value or a non-numeric entry;
// MemoryError for an NPZ `waveform` whose declared shape needs more memory
// than sample_memory_limit() allows, refused before any of it is inflated.
LoadedSignal load_signal(const std::string& file_path, std::optional<double> fs = std::nullopt);

// Bytes held per sample value of a loaded signal: the loader's float32 value
// and the noise analysis' 8-byte working copy.
inline constexpr std::uint64_t kBytesPerHeldValue = 12;

// The memory, in bytes, that the samples of one NPZ file may need
// (kBytesPerHeldValue per value): the machine's physical memory unless set.
// set_sample_memory_limit(0) restores that default.
std::uint64_t sample_memory_limit() noexcept;
void set_sample_memory_limit(std::uint64_t bytes) noexcept;

// One CSV cell cleaned for numeric parsing: a value that is not text is
// returned unchanged; a text loses every character outside [0-9eE.+-] (the
// typographic minus signs U+2212, U+FE63 and U+FF0D are read as "-" first)
// and is returned, or NaN when nothing remains.
Value clean_numeric(const Value& val);

namespace detail {

// The character class whose matches clean_numeric deletes.
inline constexpr std::string_view numeric_pattern = "[^0-9eE\\.\\-\\+]";
// True when the code point is matched by numeric_pattern (that is, deleted).
constexpr bool numeric_pattern_matches(char32_t c) noexcept {
  return !((c >= U'0' && c <= U'9') || c == U'e' || c == U'E' || c == U'.' || c == U'-' ||
           c == U'+');
}

// A signal file open for reading. The path is looked at before it is
// opened: a missing path or dangling link raises FileNotFoundError
// ("[Errno 2] No such file or directory: '<path>'"), a folder OSError
// ("[Errno 21] Is a directory: '<path>'") and anything else that is not a
// regular file once links are followed (a device, a FIFO, a socket) OSError
// ("not a regular file: <path>"), so that no reader ever blocks on or
// drains such a file. The descriptor is closed with the object.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  int fd() const noexcept { return fd_; }
  // The file's size when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  // Hands the descriptor over to the caller, who closes it from now on.
  int release() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Raises FileNotFoundError("File not found: <path>") when the path does not
// exist (also a dangling link), the errors of InputFile for a path that is
// not a regular file, and ValueError with the invalid-WAV message unless the file's first
// four bytes are "RIFF".
void validate_wav_header(const std::string& path);

// Cleans UTF-8 text as clean_numeric does; false when nothing remains.
bool clean_numeric_text(std::string_view text, std::string& out);
// The strict decimal grammar of the CSV reader: optional sign, digits with at
// most one point (at least one digit), optional e/E exponent with digits.
// A number beyond the double range does not convert.
std::optional<double> parse_strict_decimal(std::string_view text);

// What a reader delivers before the finishing steps.
struct RawSignal {
  Samples samples;
  double fs = 0.0;
  Value meta = Value::object();
  bool mean_removed = false;  // the reader already removed the mean
  std::optional<float> sum;   // the pairwise float32 sum, when the reader took it
};

// The readers over bytes already in memory.
RawSignal read_wav_memory(const void* bytes, std::size_t size);
RawSignal read_wav_file(const std::string& path);
RawSignal read_csv_memory(std::string_view text, std::optional<double> fs);
RawSignal read_csv_file(const std::string& path, std::optional<double> fs);
RawSignal read_npz_memory(const void* bytes, std::size_t size);
RawSignal read_npz_file(const std::string& path);

// Mean removal, duration and the n_samples / duration_s / dtype keys.
LoadedSignal finish(RawSignal raw);

// NumPy's float32 mean of a contiguous array: float32 sum in memory order
// (pairwise inside blocks of 8192 values, the block sums added in order),
// divided in double precision by the count, rounded to float32.
float mean_f32(const float* values, std::size_t n);

// The float32 sum of mean_f32 over n values that arrive in order, in pieces
// of any size, while they are still in cache: `feed` is called with the
// whole array written so far (its first `written` values).
class StreamingPairwiseSum {
 public:
  explicit StreamingPairwiseSum(std::size_t n);
  void feed(const float* values, std::size_t written);
  // Valid once all n values were fed.
  float result() const;

 private:
  void plan(std::size_t n);
  float combine(std::size_t n, std::size_t& leaf) const;

  static constexpr std::size_t kBlock = 8192;  // NumPy's reduction buffer
  std::size_t n_ = 0;
  std::vector<std::uint32_t> leaf_len_;  // leaf lengths in order (<= 128)
  std::vector<float> leaf_sum_;
  std::size_t next_leaf_ = 0;
  std::size_t next_start_ = 0;
};

// The whole file as bytes; the errors of InputFile, and OSError with the
// system's "[Errno N] <reason>: '<path>'" text for a failed read.
std::string read_file_bytes(const std::string& path);

}  // namespace detail
}  // namespace tonewell::utils::io
