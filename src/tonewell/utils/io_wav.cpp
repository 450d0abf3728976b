// WAV reader: the chunk walk (wav_chunks) checks the structure and the
// format chunk; libsndfile then decodes the sample data of the walked
// chunks, and the values are scaled to float32 here.
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/utils/io.h"
#include "tonewell/utils/wav_chunks.h"

namespace tonewell::utils::io::detail {

namespace {

using wav::SampleKind;
using wav::Source;
using wav::WavLayout;

sf_count_t vio_length(void* user) { return static_cast<sf_count_t>(static_cast<Source*>(user)->size()); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  return static_cast<Source*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) { return static_cast<Source*>(user)->read(ptr, count); }
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<Source*>(user)->tell(); }

struct SndFile {
  SNDFILE* f = nullptr;
  SF_INFO info{};
  ~SndFile() {
    if (f) sf_close(f);
  }
};

int expected_subtype(SampleKind k) {
  switch (k) {
    case SampleKind::U8: return SF_FORMAT_PCM_U8;
    case SampleKind::I16: return SF_FORMAT_PCM_16;
    case SampleKind::I24: return SF_FORMAT_PCM_24;
    case SampleKind::I32: return SF_FORMAT_PCM_32;
    case SampleKind::F32: return SF_FORMAT_FLOAT;
    case SampleKind::F64: return SF_FORMAT_DOUBLE;
  }
  return 0;
}

// Opens the walked chunks with libsndfile and checks that it sees the
// format the walk found; returns the number of frames to read.
std::size_t open_decoder(Source& src, const WavLayout& layout, SndFile& snd) {
  src.limit(layout.end);
  src.seek(0, SEEK_SET);
  static SF_VIRTUAL_IO vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  snd.f = sf_open_virtual(&vio, SFM_READ, &snd.info, &src);
  if (!snd.f) throw ValueError(std::string("WAV file could not be read: ") + sf_strerror(nullptr));
  const SF_INFO& info = snd.info;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || subtype != expected_subtype(layout.kind) ||
      info.channels != static_cast<int>(layout.fmt.channels)) {
    throw ValueError("WAV file could not be read: the sample data does not match its format chunk (" +
                     std::to_string(layout.fmt.bits) + "-bit, " + std::to_string(layout.fmt.channels) +
                     " channels).");
  }
  // The frame count may never exceed what the bytes present can hold.
  const std::uint64_t max_frames = src.size() / (wav::kind_bytes(layout.kind) * layout.fmt.channels);
  if (info.frames < 0 || static_cast<std::uint64_t>(info.frames) > max_frames) {
    throw ValueError("WAV file could not be read: the data chunk is larger than the file.");
  }
  return static_cast<std::size_t>(info.frames);
}

// Decoding buffers for one piece of frames, and its conversion to float32
// with the scaling of the sample type.
class PieceReader {
 public:
  PieceReader(SampleKind kind, std::size_t frames, std::size_t channels)
      : kind_(kind), channels_(channels), fbuf_(frames * channels) {
    if (kind == SampleKind::F64) dbuf_.resize(fbuf_.size());
    if (kind == SampleKind::I16) sbuf_.resize(fbuf_.size());
    if (kind == SampleKind::U8 || kind == SampleKind::I24 || kind == SampleKind::I32) ibuf_.resize(fbuf_.size());
  }

  // Reads up to `want` frames; returns the frames read (0 at the end).
  std::size_t read(SNDFILE* f, std::size_t want) {
    const auto n = static_cast<sf_count_t>(want);
    sf_count_t got = 0;
    if (kind_ == SampleKind::F32) {
      got = sf_readf_float(f, fbuf_.data(), n);
    } else if (kind_ == SampleKind::F64) {
      got = sf_readf_double(f, dbuf_.data(), n);
      convert(got, [&](std::size_t i) { return static_cast<float>(dbuf_[i]); });
    } else if (kind_ == SampleKind::I16) {
      got = sf_readf_short(f, sbuf_.data(), n);
      convert(got, [&](std::size_t i) { return static_cast<float>(sbuf_[i]) / 32768.0f; });
    } else {
      // libsndfile delivers the other integer widths left-justified in 32
      // bits, so one scale gives 24/32-bit / 2^31 and (u8 - 128) / 128.
      got = sf_readf_int(f, ibuf_.data(), n);
      convert(got, [&](std::size_t i) { return static_cast<float>(ibuf_[i]) / 2147483648.0f; });
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  const float* values() const { return fbuf_.data(); }

 private:
  template <class F>
  void convert(sf_count_t frames, F&& value_at) {
    const std::size_t count = static_cast<std::size_t>(std::max<sf_count_t>(frames, 0)) * channels_;
    for (std::size_t i = 0; i < count; ++i) fbuf_[i] = value_at(i);
  }

  SampleKind kind_;
  std::size_t channels_;
  std::vector<float> fbuf_;
  std::vector<double> dbuf_;
  std::vector<short> sbuf_;
  std::vector<int> ibuf_;
};

// Decodes `frames` frames into `out`, taking the float32 sum for the mean
// as the values arrive.
void decode_frames(SNDFILE* f, const WavLayout& layout, std::size_t frames, RawSignal& out) {
  const std::size_t channels = layout.fmt.channels;
  auto& values = out.samples.values;
  // Room for every value up front; each decoded piece is appended, so the
  // large array is written once.
  values.reserve(frames * channels);
  core::advise_huge_pages(values.data(), values.capacity() * sizeof(float));
  constexpr std::size_t kPieceFrames = 1 << 13;
  PieceReader piece(layout.kind, std::min(kPieceFrames, std::max<std::size_t>(frames, 1)), channels);
  StreamingPairwiseSum sum(frames * channels);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t got = piece.read(f, std::min(kPieceFrames, frames - done));
    if (got == 0) break;
    values.insert(values.end(), piece.values(), piece.values() + got * channels);
    sum.feed(values.data(), values.size());
    done += got;
  }
  if (done == frames) out.sum = sum.result();
  if (channels > 1) {
    out.samples.shape = {done, channels};
  } else {
    out.samples.shape = {done};
  }
}

RawSignal read_wav(Source& src) {
  const WavLayout layout = wav::walk_chunks(src);
  SndFile snd;
  const std::size_t frames = open_decoder(src, layout, snd);
  RawSignal out;
  out.fs = static_cast<double>(layout.fmt.rate);
  decode_frames(snd.f, layout, frames, out);
  out.meta["format"] = "wav";
  out.meta["channels"] = static_cast<std::int64_t>(layout.fmt.channels);
  return out;
}

}  // namespace

RawSignal read_wav_memory(const void* bytes, std::size_t size) {
  Source src(static_cast<const unsigned char*>(bytes), size);
  return read_wav(src);
}

RawSignal read_wav_file(const std::string& path) {
  const InputFile file(path);
  Source src(file.fd(), file.size());
  return read_wav(src);
}

}  // namespace tonewell::utils::io::detail
