// WAV reader. The chunk structure and the format chunk are checked here
// (sizes against the bytes present, channel count, block align, sample
// format); libsndfile then decodes the sample data from memory.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/utils/io.h"

namespace tonewell::utils::io::detail {

namespace {

std::uint32_t u32le(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
std::uint16_t u16le(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// bytes as the reference runtime prints a bytes literal: b'RIFX'.
std::string bytes_repr(const unsigned char* p, std::size_t n) {
  std::string out = "b'";
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '\'';
  return out;
}

std::string format_name(std::uint32_t tag) {
  switch (tag) {
    case 0x0000: return "UNKNOWN";
    case 0x0001: return "PCM";
    case 0x0002: return "ADPCM";
    case 0x0003: return "IEEE_FLOAT";
    case 0x0004: return "VSELP";
    case 0x0005: return "IBM_CVSD";
    case 0x0006: return "ALAW";
    case 0x0007: return "MULAW";
    case 0x0008: return "DTS";
    case 0x0009: return "DRM";
    case 0x000A: return "WMAVOICE9";
    case 0x000B: return "WMAVOICE10";
    case 0x0010: return "OKI_ADPCM";
    case 0x0011: return "IMA_ADPCM";
    case 0x0014: return "G723_ADPCM";
    case 0x0022: return "DSPGROUP_TRUESPEECH";
    case 0x0031: return "GSM610";
    case 0x0040: return "G721_ADPCM";
    case 0x0050: return "MPEG";
    case 0x0055: return "MPEGLAYER3";
    case 0x0160: return "MSAUDIO1";
    case 0x0161: return "WMAUDIO2";
    case 0x0162: return "WMAUDIO3";
    case 0xF1AC: return "FLAC";
    case 0xFFFE: return "EXTENSIBLE";
    default: break;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#06x", static_cast<unsigned>(tag));
  return buf;
}

[[noreturn]] void raise_bad_format(std::uint32_t tag) {
  throw ValueError("Unknown wave file format: " + format_name(tag) +
                   ". Supported formats: PCM, IEEE_FLOAT");
}

[[noreturn]] void unexpected_end() { throw ValueError("Unexpected end of file."); }

enum class Kind { U8, I16, I24, I32, F32, F64 };

struct FmtChunk {
  std::uint32_t tag = 0;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t block_align = 0;
  std::uint32_t bits = 0;
};

// The sample type the format chunk asks for, or a clear refusal.
Kind sample_kind(const FmtChunk& fmt) {
  if (fmt.channels == 0) throw ValueError("WAV header is invalid: the file declares 0 channels.");
  if (fmt.block_align < fmt.channels) {
    throw ValueError("WAV header is invalid: nBlockAlign (" + std::to_string(fmt.block_align) +
                     ") is smaller than the number of channels (" + std::to_string(fmt.channels) + ").");
  }
  const std::uint32_t bytes = fmt.block_align / fmt.channels;
  const std::string layout = std::to_string(fmt.bits) + "-bit samples in " + std::to_string(bytes) +
                             "-byte containers";
  if (fmt.tag == 1) {
    if (fmt.bits > 64) {
      throw ValueError("Unsupported bit depth: the WAV file has " + std::to_string(fmt.bits) +
                       "-bit integer data.");
    }
    if (bytes >= 5 && bytes <= 8) {
      throw ValueError("Unsupported WAV sample format: 64-bit integer PCM (" + layout +
                       ") cannot be read.");
    }
    if (fmt.bits >= 1 && fmt.bits <= 8 && bytes == 1) return Kind::U8;
    if (fmt.bits >= 9 && (fmt.bits + 7) / 8 == bytes) {
      if (bytes == 2) return Kind::I16;
      if (bytes == 3) return Kind::I24;
      if (bytes == 4) return Kind::I32;
    }
    throw ValueError("Unsupported WAV sample format: integer PCM with " + layout + ".");
  }
  if (fmt.bits != 32 && fmt.bits != 64) {
    throw ValueError("Unsupported bit depth: the WAV file has " + std::to_string(fmt.bits) +
                     "-bit floating-point data.");
  }
  if (bytes * 8 != fmt.bits) {
    throw ValueError("Unsupported WAV sample format: floating-point data with " + layout + ".");
  }
  return fmt.bits == 32 ? Kind::F32 : Kind::F64;
}

int expected_subtype(Kind k) {
  switch (k) {
    case Kind::U8: return SF_FORMAT_PCM_U8;
    case Kind::I16: return SF_FORMAT_PCM_16;
    case Kind::I24: return SF_FORMAT_PCM_24;
    case Kind::I32: return SF_FORMAT_PCM_32;
    case Kind::F32: return SF_FORMAT_FLOAT;
    case Kind::F64: return SF_FORMAT_DOUBLE;
  }
  return 0;
}

std::size_t kind_bytes(Kind k) {
  switch (k) {
    case Kind::U8: return 1;
    case Kind::I16: return 2;
    case Kind::I24: return 3;
    case Kind::I32: return 4;
    case Kind::F32: return 4;
    case Kind::F64: return 8;
  }
  return 1;
}

// The bytes of a WAV file, in memory or in an open file. `at` gives a view
// of n <= 64 bytes that lie inside the file, valid until the next call;
// `read` serves libsndfile.
class Source {
 public:
  Source(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  Source(int fd, std::size_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }

  const unsigned char* at(std::uint64_t pos, std::size_t n) {
    if (data_) return data_ + pos;
    if (pos < window_pos_ || pos + n > window_pos_ + window_len_) {
      window_pos_ = pos;
      window_len_ = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof window_, size_ - pos));
      while (window_len_ < want) {
        const ssize_t r = ::pread(fd_, window_ + window_len_, want - window_len_,
                                  static_cast<off_t>(pos + window_len_));
        if (r <= 0) throw OSError("WAV file could not be read: " + std::string(std::strerror(errno)));
        window_len_ += static_cast<std::size_t>(r);
      }
    }
    return window_ + (pos - window_pos_);
  }

  sf_count_t read(void* dst, sf_count_t count) {
    if (count <= 0 || pos_ >= static_cast<sf_count_t>(size_)) return 0;
    const auto n = static_cast<std::size_t>(std::min<sf_count_t>(count, static_cast<sf_count_t>(size_) - pos_));
    if (data_) {
      std::memcpy(dst, data_ + pos_, n);
      pos_ += static_cast<sf_count_t>(n);
      return static_cast<sf_count_t>(n);
    }
    const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(pos_));
    if (r <= 0) return 0;
    pos_ += r;
    return r;
  }
  sf_count_t seek(sf_count_t offset, int whence) {
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = pos_;
    if (whence == SEEK_END) base = static_cast<sf_count_t>(size_);
    if (base + offset < 0) return -1;
    pos_ = base + offset;
    return pos_;
  }
  sf_count_t tell() const { return pos_; }

 private:
  const unsigned char* data_ = nullptr;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  sf_count_t pos_ = 0;
  unsigned char window_[4096];
  std::uint64_t window_pos_ = 0;
  std::size_t window_len_ = 0;
};

sf_count_t vio_length(void* user) { return static_cast<sf_count_t>(static_cast<Source*>(user)->size()); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) { return static_cast<Source*>(user)->seek(offset, whence); }
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) { return static_cast<Source*>(user)->read(ptr, count); }
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<Source*>(user)->tell(); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SndFile {
  SNDFILE* f = nullptr;
  ~SndFile() {
    if (f) sf_close(f);
  }
};

}  // namespace

RawSignal read_wav(Source& src) {
  const std::uint64_t size = src.size();
  {
    const unsigned char* b = src.at(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 12)));
    if (size < 4 || std::memcmp(b, "RIFF", 4) != 0) {
      throw ValueError("File format " + bytes_repr(b, static_cast<std::size_t>(std::min<std::uint64_t>(size, 4))) +
                       " not understood. Only 'RIFF' supported.");
    }
    if (size < 12) unexpected_end();
    if (std::memcmp(b + 8, "WAVE", 4) != 0) {
      throw ValueError("Not a WAV file. RIFF form type is " + bytes_repr(b + 8, 4) + ".");
    }
  }
  const std::uint64_t riff_end = std::uint64_t(u32le(src.at(4, 4))) + 8;

  // Walk the chunks up to the declared RIFF size, never past the bytes present.
  FmtChunk fmt;
  bool fmt_received = false;
  bool data_received = false;
  Kind kind = Kind::I16;
  std::uint64_t pos = 12;
  while (pos < riff_end) {
    if (pos >= size) {
      if (data_received) break;  // the header promised more; what is there is read
      unexpected_end();
    }
    if (size - pos < 4) {
      if (fmt_received && data_received) break;
      const auto left = static_cast<std::size_t>(size - pos);
      throw ValueError("Incomplete chunk ID: " + bytes_repr(src.at(pos, left), left));
    }
    unsigned char id[4];
    std::memcpy(id, src.at(pos, 4), 4);
    pos += 4;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size - pos < 4) unexpected_end();
      const std::uint32_t csize = u32le(src.at(pos, 4));
      pos += 4;
      if (csize < 16) throw ValueError("Binary structure of wave file is not compliant");
      if (size - pos < 16) unexpected_end();
      const unsigned char* f = src.at(pos, static_cast<std::size_t>(std::min<std::uint64_t>(size - pos, 40)));
      FmtChunk c;
      c.tag = u16le(f);
      c.channels = u16le(f + 2);
      c.rate = u32le(f + 4);
      c.block_align = u16le(f + 12);
      c.bits = u16le(f + 14);
      if (c.tag == 0xFFFE && csize >= 18) {
        if (size - pos < 18) unexpected_end();
        const std::uint16_t ext_size = u16le(f + 16);
        if (ext_size < 22) throw ValueError("Binary structure of wave file is not compliant");
        if (size - pos < 40) unexpected_end();
        const unsigned char* guid = f + 18 + 6;
        static const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                               0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (std::memcmp(guid + 4, tail, 12) == 0) c.tag = u32le(guid);
      }
      if (c.tag != 1 && c.tag != 3) raise_bad_format(c.tag);
      fmt = c;
      fmt_received = true;
      pos += std::uint64_t(csize) + (csize & 1u);
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!fmt_received) throw ValueError("No fmt chunk before data");
      // libsndfile refuses a second data chunk; say so plainly.
      if (data_received) throw ValueError("WAV file holds more than one data chunk; it cannot be read.");
      data_received = true;
      if (size - pos < 4) unexpected_end();
      const std::uint32_t dsize = u32le(src.at(pos, 4));
      pos += 4;
      kind = sample_kind(fmt);
      pos += std::uint64_t(dsize) + (dsize & 1u);
    } else {
      // fact, LIST, JUNK and any other chunk: skipped.
      const std::uint64_t left = size - pos;
      if (left == 0) continue;
      if (left < 4) unexpected_end();
      const std::uint32_t csize = u32le(src.at(pos, 4));
      pos += 4 + std::uint64_t(csize) + (csize & 1u);
    }
  }
  if (!data_received) throw ValueError("No data chunk found in the WAV file.");

  src.seek(0, SEEK_SET);
  SF_VIRTUAL_IO vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SndFile snd;
  snd.f = sf_open_virtual(&vio, SFM_READ, &info, &src);
  if (!snd.f) {
    throw ValueError(std::string("WAV file could not be read: ") + sf_strerror(nullptr));
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || subtype != expected_subtype(kind) ||
      info.channels != static_cast<int>(fmt.channels)) {
    throw ValueError("WAV file could not be read: the sample data does not match its format chunk (" +
                     std::to_string(fmt.bits) + "-bit, " + std::to_string(fmt.channels) + " channels).");
  }
  const std::size_t channels = fmt.channels;
  // The frame count may never exceed what the bytes present can hold.
  const std::uint64_t max_frames = size / (kind_bytes(kind) * channels);
  if (info.frames < 0 || static_cast<std::uint64_t>(info.frames) > max_frames) {
    throw ValueError("WAV file could not be read: the data chunk is larger than the file.");
  }
  const std::size_t frames = static_cast<std::size_t>(info.frames);

  RawSignal out;
  out.fs = static_cast<double>(fmt.rate);
  // Room for every value up front; each decoded chunk is appended, so the
  // large array is written once.
  auto& values = out.samples.values;
  values.reserve(frames * channels);
  core::advise_huge_pages(values.data(), values.capacity() * sizeof(float));
  constexpr std::size_t kChunkFrames = 1 << 13;
  const std::size_t chunk = std::min(kChunkFrames, std::max<std::size_t>(frames, 1));
  std::vector<float> fbuf(chunk * channels);
  std::vector<double> dbuf(kind == Kind::F64 ? fbuf.size() : 0);
  std::vector<short> sbuf(kind == Kind::I16 ? fbuf.size() : 0);
  std::vector<int> ibuf(kind == Kind::U8 || kind == Kind::I24 || kind == Kind::I32 ? fbuf.size() : 0);
  // The sum for the mean is taken as the values arrive.
  StreamingPairwiseSum sum(frames * channels);
  std::size_t done = 0;
  while (done < frames) {
    const auto want = static_cast<sf_count_t>(std::min(chunk, frames - done));
    sf_count_t got = 0;
    const auto count = [&] { return static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels; };
    if (kind == Kind::F32) {
      got = sf_readf_float(snd.f, fbuf.data(), want);
    } else if (kind == Kind::F64) {
      got = sf_readf_double(snd.f, dbuf.data(), want);
      for (std::size_t i = 0; i < count(); ++i) fbuf[i] = static_cast<float>(dbuf[i]);
    } else if (kind == Kind::I16) {
      got = sf_readf_short(snd.f, sbuf.data(), want);
      for (std::size_t i = 0; i < count(); ++i) fbuf[i] = static_cast<float>(sbuf[i]) / 32768.0f;
    } else {
      // libsndfile delivers the other integer widths left-justified in 32
      // bits, so one scale gives 24/32-bit / 2^31 and (u8 - 128) / 128.
      got = sf_readf_int(snd.f, ibuf.data(), want);
      for (std::size_t i = 0; i < count(); ++i) fbuf[i] = static_cast<float>(ibuf[i]) / 2147483648.0f;
    }
    if (got <= 0) break;
    values.insert(values.end(), fbuf.begin(), fbuf.begin() + static_cast<std::ptrdiff_t>(count()));
    sum.feed(values.data(), values.size());
    done += static_cast<std::size_t>(got);
  }
  if (done == frames) out.sum = sum.result();
  if (channels > 1) {
    out.samples.shape = {done, channels};
  } else {
    out.samples.shape = {done};
  }
  out.meta["format"] = "wav";
  out.meta["channels"] = static_cast<std::int64_t>(channels);
  return out;
}

RawSignal read_wav_memory(const void* bytes, std::size_t size) {
  Source src(static_cast<const unsigned char*>(bytes), size);
  return read_wav(src);
}

RawSignal read_wav_file(const std::string& path) {
  Fd fd;
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)read_file_bytes(path);  // raises the matching FileNotFoundError / OSError
    throw OSError("WAV file could not be opened: " + path);
  }
  Source src(fd.fd, static_cast<std::size_t>(st.st_size));
  return read_wav(src);
}

}  // namespace tonewell::utils::io::detail
