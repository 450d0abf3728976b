// The WAV chunk walk: RIFF header, chunk sizes against the bytes present,
// the format chunk and the sample type it asks for.
#include "tonewell/utils/wav_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tonewell/core/error.h"

namespace tonewell::utils::io::detail::wav {

namespace {

// The most channels the sample decoder handles.
constexpr std::uint32_t kMaxChannels = 1024;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more cannot run into
// the sign bit of an int. The bytes 24 04 00 00 give 0x0424 whatever the byte order of the host.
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

// The name only words the refusal in parse_fmt. A tag outside the table is printed as hex padded
// to six characters, such as 0x0092; a sub-format tag may use all 32 bits, and its ten characters
// still fit the buffer.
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

[[noreturn]] void unexpected_end() { throw ValueError("Unexpected end of file."); }

[[noreturn]] void second_chunk(const char* name) {
  throw ValueError(std::string("WAV file holds more than one ") + name + " chunk; it cannot be read.");
}

// The RIFF and WAVE marks; returns where the declared RIFF size ends.
std::uint64_t riff_end_of(Source& src) {
  const std::uint64_t size = src.size();
  // The view is limited to the bytes present, so a file of 0 to 11 bytes can still be looked at.
  // The length tests ahead of each comparison keep memcmp inside a short view.
  const unsigned char* b = src.at(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 12)));
  if (size < 4 || std::memcmp(b, "RIFF", 4) != 0) {
    throw ValueError("File format " + bytes_repr(b, static_cast<std::size_t>(std::min<std::uint64_t>(size, 4))) +
                     " not understood. Only 'RIFF' supported.");
  }
  if (size < 12) unexpected_end();
  if (std::memcmp(b + 8, "WAVE", 4) != 0) {
    throw ValueError("Not a WAV file. RIFF form type is " + bytes_repr(b + 8, 4) + ".");
  }
  // The size field counts neither itself nor the RIFF mark before it, hence the 8: a declared 1036
  // ends at 1044. The sum is 64-bit, so 0xFFFFFFFF does not wrap to a small end.
  return std::uint64_t(u32le(src.at(4, 4))) + 8;
}

// The tag of an extensible format's sub-format GUID, or the tag unchanged
// when the GUID is not one of the standard ones. `f` holds 40 bytes.
std::uint32_t resolve_extensible(const unsigned char* f, std::uint32_t tag) {
  static const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                         0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The GUID starts at byte 24. Its first four bytes carry the tag and the other twelve have to
  // equal tail, so 03 00 00 00 followed by tail gives 3. Otherwise 0xFFFE stays and parse_fmt
  // refuses it.
  const unsigned char* guid = f + 18 + 6;
  return std::memcmp(guid + 4, tail, 12) == 0 ? u32le(guid) : tag;
}

// The format chunk whose size field starts at `pos`; `pos` moves past it.
FmtChunk parse_fmt(Source& src, std::uint64_t& pos) {
  const std::uint64_t size = src.size();
  if (size - pos < 4) unexpected_end();
  const std::uint32_t csize = u32le(src.at(pos, 4));
  pos += 4;
  if (csize < 16) throw ValueError("Binary structure of wave file is not compliant");
  if (size - pos < 16) unexpected_end();
  // Up to 40 bytes are taken in one view, because another at call could overwrite the window under
  // f. The view may be shorter, so fields from byte 16 on are read only after the checks below.
  const unsigned char* f = src.at(pos, static_cast<std::size_t>(std::min<std::uint64_t>(size - pos, 40)));
  FmtChunk c;
  c.tag = u16le(f);
  c.channels = u16le(f + 2);
  c.rate = u32le(f + 4);
  c.block_align = u16le(f + 12);
  c.bits = u16le(f + 14);
  // A size of 16 or 17 has no room for the extension's length field; the tag then stays 0xFFFE and
  // is refused below.
  if (c.tag == 0xFFFE && csize >= 18) {
    if (size - pos < 18) unexpected_end();
    if (u16le(f + 16) < 22) throw ValueError("Binary structure of wave file is not compliant");
    if (size - pos < 40) unexpected_end();
    c.tag = resolve_extensible(f, c.tag);
  }
  if (c.tag != 1 && c.tag != 3) {
    throw ValueError("Unknown wave file format: " + format_name(c.tag) + ". Supported formats: PCM, IEEE_FLOAT");
  }
  if (c.rate == 0 || c.rate > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ValueError("WAV header gives a sampling rate of " + std::to_string(c.rate) +
                     " Hz; a rate from 1 to 2147483647 Hz is needed.");
  }
  // The step follows the declared size plus a pad byte when it is odd, so 17 moves pos by 18. pos
  // may land past the end of the file, which the walk checks before it reads again.
  pos += std::uint64_t(csize) + (csize & 1u);
  return c;
}

SampleKind integer_kind(const FmtChunk& fmt, std::uint32_t bytes, const std::string& layout) {
  if (fmt.bits > 64) {
    throw ValueError("Unsupported bit depth: the WAV file has " + std::to_string(fmt.bits) + "-bit integer data.");
  }
  if (bytes >= 5 && bytes <= 8) {
    throw ValueError("Unsupported WAV sample format: 64-bit integer PCM (" + layout + ") cannot be read.");
  }
  if (fmt.bits >= 1 && fmt.bits <= 8 && bytes == 1) return SampleKind::U8;
  // The bits are rounded up to whole bytes and must fill the container: 12 bits give (12 + 7) / 8
  // = 2 and read as I16, 20 bits give 3 and read as I24, while 24 bits in 4 bytes are refused.
  if (fmt.bits >= 9 && (fmt.bits + 7) / 8 == bytes) {
    if (bytes == 2) return SampleKind::I16;
    if (bytes == 3) return SampleKind::I24;
    if (bytes == 4) return SampleKind::I32;
  }
  throw ValueError("Unsupported WAV sample format: integer PCM with " + layout + ".");
}

// The sample type the format chunk asks for, or a clear refusal.
SampleKind sample_kind(const FmtChunk& fmt) {
  if (fmt.channels == 0) throw ValueError("WAV header is invalid: the file declares 0 channels.");
  if (fmt.channels > kMaxChannels) {
    throw ValueError("WAV header gives " + std::to_string(fmt.channels) + " channels; at most " +
                     std::to_string(kMaxChannels) + " can be read.");
  }
  // Together with the zero test above, this makes the division below give at least 1 byte per
  // sample.
  if (fmt.block_align < fmt.channels) {
    throw ValueError("WAV header is invalid: nBlockAlign (" + std::to_string(fmt.block_align) +
                     ") is smaller than the number of channels (" + std::to_string(fmt.channels) + ").");
  }
  const std::uint32_t bytes = fmt.block_align / fmt.channels;
  const std::string layout =
      std::to_string(fmt.bits) + "-bit samples in " + std::to_string(bytes) + "-byte containers";
  if (fmt.tag == 1) return integer_kind(fmt, bytes, layout);
  if (fmt.bits != 32 && fmt.bits != 64) {
    throw ValueError("Unsupported bit depth: the WAV file has " + std::to_string(fmt.bits) +
                     "-bit floating-point data.");
  }
  if (bytes * 8 != fmt.bits) {
    throw ValueError("Unsupported WAV sample format: floating-point data with " + layout + ".");
  }
  return fmt.bits == 32 ? SampleKind::F32 : SampleKind::F64;
}

// Any other chunk (fact, LIST, JUNK, ...) whose size field starts at `pos`.
void skip_chunk(Source& src, std::uint64_t& pos) {
  const std::uint64_t left = src.size() - pos;
  // A mark that ends exactly at the end of the file is left to the walk, which stops or refuses
  // depending on what it has found so far.
  if (left == 0) return;
  if (left < 4) unexpected_end();
  const std::uint32_t csize = u32le(src.at(pos, 4));
  pos += 4 + std::uint64_t(csize) + (csize & 1u);
}

bool printable_id(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// Bytes after the declared RIFF size are never decoded, but a `fmt ` or
// `data` chunk there means the file was written with several of them.
void refuse_trailing_chunks(Source& src, std::uint64_t pos) {
  const std::uint64_t size = src.size();
  // pos can already lie past the end after a cut data chunk, so it is compared first; size - pos
  // would wrap otherwise. Each turn adds at least 8, so the loop ends.
  while (pos < size && size - pos >= 8) {
    const unsigned char* id = src.at(pos, 8);
    if (std::memcmp(id, "data", 4) == 0) second_chunk("data");
    if (std::memcmp(id, "fmt ", 4) == 0) second_chunk("fmt");
    if (!printable_id(id)) return;  // not a chunk: trailing bytes of another kind
    const std::uint32_t csize = u32le(id + 4);
    pos += 8 + std::uint64_t(csize) + (csize & 1u);
  }
}

}  // namespace

std::size_t kind_bytes(SampleKind k) {
  switch (k) {
    case SampleKind::U8: return 1;
    case SampleKind::I16: return 2;
    case SampleKind::I24: return 3;
    case SampleKind::I32: return 4;
    case SampleKind::F32: return 4;
    case SampleKind::F64: return 8;
  }
  return 1;
}

WavLayout walk_chunks(Source& src) {
  const std::uint64_t size = src.size();
  const std::uint64_t riff_end = riff_end_of(src);
  WavLayout out;
  bool fmt_received = false;
  bool data_received = false;
  // In a plain file the fmt mark is at 12, its size field at 16, the 16 format bytes run from 20
  // to 36, the data mark is at 36, its size at 40 and the samples start at 44.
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
      if (fmt_received) second_chunk("fmt");
      out.fmt = parse_fmt(src, pos);
      fmt_received = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      // The sample kind is worked out from out.fmt as soon as the data chunk is met, so the format
      // has to come first.
      if (!fmt_received) throw ValueError("No fmt chunk before data");
      if (data_received) second_chunk("data");
      data_received = true;
      if (size - pos < 4) unexpected_end();
      const std::uint32_t dsize = u32le(src.at(pos, 4));
      pos += 4;
      out.kind = sample_kind(out.fmt);
      out.data_offset = pos;
      out.data_bytes = std::min<std::uint64_t>(dsize, size - pos);  // a cut chunk is read as far as it goes
      // The walk goes on from the declared end. With 4000 bytes declared and 1000 present,
      // data_bytes is 1000 and pos passes the end of the file, where data_received lets the loop
      // stop.
      pos += std::uint64_t(dsize) + (dsize & 1u);
    } else {
      skip_chunk(src, pos);
    }
  }
  if (!data_received) throw ValueError("No data chunk found in the WAV file.");
  refuse_trailing_chunks(src, pos);
  return out;
}

// In memory the view points straight into the data. For a descriptor it points into window_, which
// is refilled from pos when the range is not wholly inside it. Nothing is checked against size_
// here, so callers test the bytes left first.
const unsigned char* Source::at(std::uint64_t pos, std::size_t n) {
  if (data_) return data_ + pos;
  if (pos < window_pos_ || pos + n > window_pos_ + window_len_) {
    window_pos_ = pos;
    // The length grows with the bytes actually read, so if a read throws, the window claims no
    // more than it holds. pread may return less than asked, hence the loop.
    window_len_ = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof window_, size_ - pos));
    while (window_len_ < want) {
      const ssize_t r =
          ::pread(fd_, window_ + window_len_, want - window_len_, static_cast<off_t>(pos + window_len_));
      if (r <= 0) throw OSError("WAV file could not be read: " + std::string(std::strerror(errno)));
      window_len_ += static_cast<std::size_t>(r);
    }
  }
  return window_ + (pos - window_pos_);
}

// The window is not touched, so views from at stay valid. A descriptor is read with one pread,
// whose count may be short even before the end of the file.
std::size_t Source::read_at(std::uint64_t pos, void* dst, std::size_t n) {
  if (pos >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
  if (data_) {
    std::memcpy(dst, data_ + pos, n);
    return n;
  }
  const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(pos));
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace tonewell::utils::io::detail::wav
