// WAV reader: the chunk walk (wav_chunks) checks the structure and the
// format chunk and finds the sample bytes; libsndfile then decodes those
// bytes behind a plain header written here from the walked format, so that
// it never parses the file's own chunks; the values are scaled to float32
// here.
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

void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

// What the decoder reads: a canonical 44-byte header for the walked format,
// then the sample bytes of the data chunk where they lie in the file.
class DecoderView {
 public:
  DecoderView(Source& src, const WavLayout& layout) : src_(src), layout_(layout) {
    const auto data = static_cast<std::uint32_t>(layout.data_bytes);
    const wav::FmtChunk& f = layout.fmt;
    std::memcpy(header_, "RIFF", 4);
    put32(header_ + 4, data <= 0xFFFFFFFFu - 36 ? 36 + data : 0xFFFFFFFFu);
    std::memcpy(header_ + 8, "WAVEfmt ", 8);
    put32(header_ + 16, 16);
    put16(header_ + 20, f.tag);
    put16(header_ + 22, f.channels);
    put32(header_ + 24, f.rate);
    put32(header_ + 28, static_cast<std::uint32_t>(std::uint64_t(f.rate) * f.block_align));
    put16(header_ + 32, f.block_align);
    put16(header_ + 34, f.bits);
    std::memcpy(header_ + 36, "data", 4);
    put32(header_ + 40, data);
  }

  sf_count_t size() const { return static_cast<sf_count_t>(sizeof header_ + layout_.data_bytes); }
  sf_count_t tell() const { return pos_; }
  sf_count_t seek(sf_count_t offset, int whence) {
    const sf_count_t base = whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size() : 0;
    if (base + offset < 0) return -1;
    pos_ = base + offset;
    return pos_;
  }
  sf_count_t read(void* dst, sf_count_t count) {
    auto* out = static_cast<unsigned char*>(dst);
    sf_count_t done = 0;
    const auto head = static_cast<sf_count_t>(sizeof header_);
    if (pos_ < head && count > 0) {
      const sf_count_t n = std::min(count, head - pos_);
      std::memcpy(out, header_ + pos_, static_cast<std::size_t>(n));
      done = n;
      pos_ += n;
    }
    if (done < count && pos_ >= head && pos_ < size()) {
      const auto want = static_cast<std::size_t>(std::min(count - done, size() - pos_));
      const std::size_t got =
          src_.read_at(layout_.data_offset + static_cast<std::uint64_t>(pos_ - head), out + done, want);
      done += static_cast<sf_count_t>(got);
      pos_ += static_cast<sf_count_t>(got);
    }
    return done;
  }

 private:
  Source& src_;
  const WavLayout& layout_;
  unsigned char header_[44];
  sf_count_t pos_ = 0;
};

sf_count_t vio_length(void* user) { return static_cast<DecoderView*>(user)->size(); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  return static_cast<DecoderView*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  return static_cast<DecoderView*>(user)->read(ptr, count);
}
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<DecoderView*>(user)->tell(); }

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

// Opens the walked sample bytes with libsndfile and checks that it sees the
// format the walk found; returns the number of frames to read.
std::size_t open_decoder(DecoderView& view, const WavLayout& layout, SndFile& snd) {
  static SF_VIRTUAL_IO vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  snd.f = sf_open_virtual(&vio, SFM_READ, &snd.info, &view);
  if (!snd.f) throw ValueError(std::string("WAV file could not be read: ") + sf_strerror(nullptr));
  const SF_INFO& info = snd.info;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if (major != SF_FORMAT_WAV || subtype != expected_subtype(layout.kind) ||
      info.channels != static_cast<int>(layout.fmt.channels)) {
    throw ValueError("WAV file could not be read: the sample data does not match its format chunk (" +
                     std::to_string(layout.fmt.bits) + "-bit, " + std::to_string(layout.fmt.channels) +
                     " channels).");
  }
  // The frame count may never exceed what the bytes present can hold.
  const std::uint64_t max_frames = layout.data_bytes / (wav::kind_bytes(layout.kind) * layout.fmt.channels);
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
  DecoderView view(src, layout);
  SndFile snd;
  const std::size_t frames = open_decoder(view, layout, snd);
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
