// NPZ reader: a ZIP archive (libzip; ZIP64 members, stored or deflated) of
// NPY arrays, parsed here. Only plain numeric arrays and unicode text are
// read; object arrays are refused and nothing stored is ever executed.
// Every size is checked against the bytes the member actually holds before
// memory is set aside for it.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/text.h"
#include "tonewell/utils/io.h"

namespace tonewell::utils::io::detail {

namespace {

// ---------------------------------------------------------------- archive

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    // zip_discard closes the archive without writing anything back, and it also releases the
    // source the archive was opened from.
    if (za) zip_discard(za);
  }
};

// Closes an open member on every way out, exceptions included. Members are locals of read_archive,
// so they are closed before the Archive in read_source is discarded.
struct Member {
  zip_file_t* f = nullptr;
  ~Member() {
    if (f) zip_fclose(f);
  }
};

[[noreturn]] void raise_zip_error(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string msg = "File is not a valid NPZ archive: ";
  // The text belongs to err, so it is copied into msg before zip_error_fini releases it.
  msg += zip_error_strerror(&err);
  zip_error_fini(&err);
  throw ValueError(msg);
}

// Accepts the signature of a local file header or, for an archive without members, that of the end
// record. An empty archive therefore passes here and fails later, when waveform is not found.
bool has_zip_signature(const unsigned char* p, std::size_t n) {
  return n >= 4 && p[0] == 'P' && p[1] == 'K' &&
         ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6));
}

// Reads one member in pieces, never more than it declares.
class MemberReader {
 public:
  MemberReader(zip_t* za, zip_int64_t index, const std::string& name, std::uint64_t archive_size)
      : name_(name) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip marks in valid which fields it filled in; both sizes are required because the checks
    // below and the memory estimates rest on them.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      throw ValueError("NPZ entry " + name_ + " cannot be read: " + zip_strerror(za));
    }
    size_ = st.size;
    comp_size_ = st.comp_size;
    // A member whose method is not reported counts as compressed, which gives it the more cautious
    // treatment in finish and read_numeric_data.
    stored_ = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    // The compressed bytes lie inside the archive, so they cannot outnumber it. For a stored
    // member the next check extends this bound to its full size.
    if (comp_size_ > archive_size) {
      throw ValueError("NPZ entry " + name_ + " is damaged: it declares more bytes than the archive holds.");
    }
    if (stored_ && size_ != comp_size_) {
      throw ValueError("NPZ entry " + name_ + " is damaged: its stored size does not match its length.");
    }
    m_.f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (!m_.f) throw ValueError("NPZ entry " + name_ + " cannot be read: " + zip_strerror(za));
  }

  // done_ must not exceed size_ or this would wrap around. read_exact refuses to go past the end,
  // and finish throws if it has counted further.
  std::uint64_t remaining() const { return size_ - done_; }
  bool stored() const { return stored_; }
  std::uint64_t comp_size() const { return comp_size_; }

  // Exactly n bytes, or a clear error.
  void read_exact(void* dst, std::size_t n, const char* what) {
    // Refused before anything is read, so a request beyond the declared size leaves the member's
    // position unchanged.
    if (n > remaining()) eof(what, n, remaining());
    auto* out = static_cast<unsigned char*>(dst);
    std::size_t got = 0;
    while (got < n) {
      const zip_int64_t r = zip_fread(m_.f, out + got, n - got);
      if (r < 0) throw ValueError("NPZ entry " + name_ + " is damaged: " + zip_file_strerror(m_.f));
      // The declared size promised more, but the data has run out; the message gives the bytes
      // that this request did receive.
      if (r == 0) eof(what, n, got);
      got += static_cast<std::size_t>(r);
    }
    done_ += n;
  }

  // After the array data: the member must end where it said it would. A
  // compressed member that declares more than kMaxTrailing bytes beyond its
  // array is refused without inflating them.
  void finish() {
    constexpr std::uint64_t kMaxTrailing = std::uint64_t{1} << 20;
    // remaining() is what the member claims to hold after the array. Up to 1 MiB is read and
    // ignored, while a larger claim would cost inflating time for data nobody uses.
    if (!stored_ && remaining() > kMaxTrailing) {
      throw ValueError("NPZ entry " + name_ + " is damaged: it declares " + std::to_string(remaining()) +
                       " bytes beyond its array data.");
    }
    unsigned char buf[4096];
    // Reading through to the end is also what lets libzip compare the member's checksum, which it
    // does once the last byte has been delivered.
    for (;;) {
      const zip_int64_t r = zip_fread(m_.f, buf, sizeof buf);
      if (r < 0) throw ValueError("NPZ entry " + name_ + " is damaged: " + zip_file_strerror(m_.f));
      if (r == 0) break;
      done_ += static_cast<std::uint64_t>(r);
      // Going past the declared size already settles the outcome, so the rest of an overlong
      // member is not inflated.
      if (done_ > size_) break;
    }
    if (done_ != size_) {
      throw ValueError("NPZ entry " + name_ + " is damaged: it holds " + std::to_string(done_) +
                       " bytes but declares " + std::to_string(size_) + ".");
    }
  }

 private:
  [[noreturn]] void eof(const char* what, std::size_t expected, std::uint64_t got) {
    throw ValueError(std::string("EOF: reading ") + what + ", expected " + std::to_string(expected) +
                     " bytes got " + std::to_string(got));
  }

  std::string name_;
  Member m_;
  std::uint64_t size_ = 0;
  std::uint64_t comp_size_ = 0;
  std::uint64_t done_ = 0;
  bool stored_ = false;
};

// ----------------------------------------------------- NPY header literal

// The subset of literals an NPY header dict holds: texts, integers, True,
// False, None, tuples, lists and dicts.
struct Literal {
  // The type decides which of the fields below carries the value. keys and values run in parallel,
  // so entry e of a dict is keys[e] with values[e].
  enum Type { Str, Int, Bool, None, Tuple, List, Dict } type = None;
  std::string str;
  std::int64_t integer = 0;
  // Overflow is recorded rather than refused by the parser; the shape check in
  // parse_descr_and_header rejects a dimension that has it set.
  bool int_overflow = false;
  bool boolean = false;
  std::vector<Literal> items;                               // tuple / list
  std::vector<std::string> keys;                            // dict (text keys)
  std::vector<Literal> values;                              // dict values
};

class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  Literal parse_all() {
    Literal v = value(0);
    skip_ws();
    // The header must be one literal and nothing more, apart from the white space that pads it.
    if (i_ != s_.size()) fail();
    return v;
  }

 private:
  [[noreturn]] void fail() {
    // Cut to 200 characters, since a header may be up to 1 MiB long.
    throw ValueError("Cannot parse header: " + std::string(s_.substr(0, 200)));
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    // White space is skipped even when c does not follow, which does no harm between two tokens.
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      const std::size_t j = i_ + w.size();
      // The word must end here, so that "Nonesuch" or "True1" is not taken for a constant with
      // leftover letters. i_ moves only on a full match, which lets value try the next word from
      // the same place.
      if (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) return false;
      i_ = j;
      return true;
    }
    return false;
  }

  Literal value(int depth) {
    // Limits the recursion, so that a header made of thousands of opening brackets cannot exhaust
    // the stack. A normal header needs depth 2: the dict at 0, the shape tuple at 1 and its
    // numbers at 2.
    if (depth > 16) fail();
    skip_ws();
    if (i_ >= s_.size()) fail();
    Literal v;
    const char c = s_[i_];
    if (c == '\'' || c == '"') {
      v.type = Literal::Str;
      v.str = string_literal();
    } else if (c == '{') {
      ++i_;
      v.type = Literal::Dict;
      // The closing brace is tried before each entry, which accepts both an empty dict and a comma
      // after the last entry.
      while (!eat('}')) {
        skip_ws();
        if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) fail();
        std::string key = string_literal();
        if (!eat(':')) fail();
        v.keys.push_back(std::move(key));
        v.values.push_back(value(depth + 1));
        if (!eat(',')) {
          if (!eat('}')) fail();
          break;
        }
      }
    } else if (c == '(' || c == '[') {
      const char close = c == '(' ? ')' : ']';
      ++i_;
      v.type = c == '(' ? Literal::Tuple : Literal::List;
      bool comma = false;
      while (!eat(close)) {
        v.items.push_back(value(depth + 1));
        // Remembers whether the latest item was followed by a comma, since that is the sole
        // difference between the tuple "(3,)" and the plain number "(3)".
        comma = eat(',');
        if (!comma) {
          if (!eat(close)) fail();
          break;
        }
      }
      // "(3)" is a parenthesised integer, not a tuple.
      if (v.type == Literal::Tuple && v.items.size() == 1 && !comma) {
        Literal inner = std::move(v.items[0]);
        return inner;
      }
    } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
      v.type = Literal::Int;
      bool neg = false;
      if (c == '-' || c == '+') {
        neg = c == '-';
        ++i_;
      }
      const std::size_t start = i_;
      std::uint64_t mag = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        const unsigned d = static_cast<unsigned>(s_[i_] - '0');
        // Tests whether mag * 10 + d would pass the 64-bit range before computing it. After an
        // overflow the flag stays set, and the digits are still consumed so that parsing can
        // continue behind the number.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) v.int_overflow = true;
        else mag = mag * 10 + d;
        ++i_;
      }
      // A sign without digits ends up here.
      if (i_ == start) fail();
      // Floating-point and complex numbers have no place in a header, so "3.0" is refused rather
      // than read as 3 with a remainder.
      if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == 'j')) fail();
      // The limit applies to the magnitude whatever the sign, so 9223372036854775808 sets the flag
      // with a minus in front as well.
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) v.int_overflow = true;
      v.integer = neg ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
    } else if (word("True")) {
      v.type = Literal::Bool;
      v.boolean = true;
    } else if (word("False")) {
      v.type = Literal::Bool;
    } else if (word("None")) {
      v.type = Literal::None;
    } else {
      fail();
    }
    return v;
  }

  std::string string_literal() {
    const char q = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      // The character after a backslash is taken as it stands, so an escaped quote does not end
      // the text.
      if (s_[i_] == '\\') {
        ++i_;
        if (i_ >= s_.size()) fail();
      }
      if (s_[i_] == '\n') fail();
      out += s_[i_++];
    }
    if (i_ >= s_.size()) fail();
    ++i_;
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ------------------------------------------------------------ NPY arrays

enum class Elem { Bool, Int, UInt, Float, Unicode };

struct NpyHeader {
  Elem elem = Elem::Float;
  std::size_t itemsize = 0;  // bytes per element
  bool big_endian = false;
  bool fortran = false;
  std::vector<std::size_t> shape;
  // Starts at 1 because an empty shape, a 0-d array, holds one element.
  std::size_t count = 1;  // product of the shape
  std::string descr;
};

NpyHeader parse_descr_and_header(const Literal& dict, const std::string& name) {
  if (dict.type != Literal::Dict) throw ValueError("Header is not a dictionary: entry " + name);
  const Literal* descr = nullptr;
  const Literal* fortran = nullptr;
  const Literal* shape = nullptr;
  // When a key is repeated, the last entry wins. The pointers refer into dict, which outlives this
  // call, and what is kept is copied into h.
  for (std::size_t e = 0; e < dict.keys.size(); ++e) {
    const std::string& k = dict.keys[e];
    const Literal& v = dict.values[e];
    if (k == "descr") descr = &v;
    else if (k == "fortran_order") fortran = &v;
    else if (k == "shape") shape = &v;
    else throw ValueError("Header does not contain the correct keys: entry " + name);
  }
  if (!descr || !fortran || !shape) throw ValueError("Header does not contain the correct keys: entry " + name);
  if (fortran->type != Literal::Bool) throw ValueError("fortran_order is not a valid bool: entry " + name);
  if (shape->type != Literal::Tuple) throw ValueError("shape is not valid: entry " + name);
  if (descr->type != Literal::Str) {
    throw TypeError("NPZ entry " + name + " holds a structured array, which cannot be read.");
  }
  NpyHeader h;
  h.fortran = fortran->boolean;
  h.descr = descr->str;
  for (const auto& d : shape->items) {
    if (d.type != Literal::Int || d.int_overflow || d.integer < 0) {
      throw ValueError("shape is not valid: entry " + name);
    }
    const auto dim = static_cast<std::uint64_t>(d.integer);
    // Matters where size_t is narrower than 64 bits; there a large dimension would otherwise be
    // cut to a small one.
    if (dim > std::numeric_limits<std::size_t>::max()) throw ValueError("shape is not valid: entry " + name);
    h.shape.push_back(static_cast<std::size_t>(dim));
  }

  std::string_view s = descr->str;
  char order = '=';
  if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) {
    order = s[0];
    s.remove_prefix(1);
  }
  // Every other prefix, and none at all, is read as little-endian. For one-byte elements the order
  // makes no difference.
  h.big_endian = order == '>';
  // The data of an object array is a Python pickle, which is never interpreted here. The test
  // comes before the length check because "O" alone has a single character and would get the wrong
  // error.
  if (s == "O" || (!s.empty() && s[0] == 'O')) {
    throw ValueError("Object arrays cannot be loaded when allow_pickle=False");
  }
  if (s.size() < 2) throw TypeError("NPZ entry " + name + " has the unsupported type '" + h.descr + "'.");
  const char code = s[0];
  std::size_t size = 0;
  for (char c : s.substr(1)) {
    // The bound is checked before the multiplication, so size stays at or below 10,000,009 and the
    // factor of four for text below cannot overflow.
    if (c < '0' || c > '9' || size > 1'000'000) {
      throw TypeError("NPZ entry " + name + " has the unsupported type '" + h.descr + "'.");
    }
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  bool ok = false;
  switch (code) {
    case 'b': h.elem = Elem::Bool; ok = size == 1; break;
    case 'i': h.elem = Elem::Int; ok = size == 1 || size == 2 || size == 4 || size == 8; break;
    case 'u': h.elem = Elem::UInt; ok = size == 1 || size == 2 || size == 4 || size == 8; break;
    case 'f': h.elem = Elem::Float; ok = size == 2 || size == 4 || size == 8; break;
    // NumPy stores four bytes per character, so U5 has an itemsize of 20.
    case 'U': h.elem = Elem::Unicode; ok = size >= 1; size *= 4; break;
    default: break;
  }
  if (!ok) throw TypeError("NPZ entry " + name + " has the unsupported type '" + h.descr + "'.");
  h.itemsize = size;
  // The element count, overflow-checked.
  std::size_t count = 1;
  for (std::size_t d : h.shape) {
    // Dividing the maximum by d asks whether count * d would overflow without computing it. Once a
    // zero dimension has made count 0, later dimensions cannot trip the test.
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) {
      throw ValueError("NPZ entry " + name + " declares a shape too large to exist.");
    }
    count *= d;
  }
  // With this check passed, count * itemsize fits in size_t, and read_numeric_data multiplies the
  // two without testing again.
  if (count != 0 && h.itemsize > std::numeric_limits<std::size_t>::max() / count) {
    throw ValueError("NPZ entry " + name + " declares a shape too large to exist.");
  }
  h.count = count;
  return h;
}

// Leaves the reader at the first byte of the array data, where read_numeric_data,
// read_unicode_text or the fs branch carries on.
NpyHeader read_npy_header(MemberReader& r, const std::string& name) {
  unsigned char prefix[8];
  // Tested apart from read_exact so that a tiny member is reported as no array rather than as a
  // premature end.
  if (r.remaining() < 8) throw ValueError("NPZ entry " + name + " is not a NumPy array.");
  r.read_exact(prefix, 8, "array header");
  if (std::memcmp(prefix, "\x93NUMPY", 6) != 0) throw ValueError("NPZ entry " + name + " is not a NumPy array.");
  const int major = prefix[6];
  const int minor = prefix[7];
  std::size_t header_len = 0;
  // Version 1.0 stores the header length in two bytes, the later ones in four, low byte first: 76
  // 00 in hexadecimal means 118.
  if (major == 1 && minor == 0) {
    unsigned char l[2];
    r.read_exact(l, 2, "array header");
    header_len = std::size_t(l[0]) | (std::size_t(l[1]) << 8);
  } else if ((major == 2 || major == 3) && minor == 0) {
    unsigned char l[4];
    r.read_exact(l, 4, "array header");
    header_len = std::size_t(l[0]) | (std::size_t(l[1]) << 8) | (std::size_t(l[2]) << 16) |
                 (std::size_t(l[3]) << 24);
  } else {
    throw ValueError("we only support format version (1,0), (2,0), and (3,0), not (" + std::to_string(major) +
                     ", " + std::to_string(minor) + ")");
  }
  if (header_len > r.remaining()) {
    throw ValueError("EOF: reading array header, expected " + std::to_string(header_len) + " bytes got " +
                     std::to_string(r.remaining()));
  }
  // A compressed member can declare almost any size, so remaining() alone does not keep the
  // allocation below small.
  if (header_len > (1u << 20)) throw ValueError("NPZ entry " + name + " has an oversized array header.");
  std::string text(header_len, '\0');
  r.read_exact(text.data(), header_len, "array header");
  return parse_descr_and_header(LiteralParser(text).parse_all(), name);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1u;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t man = h & 0x3FFu;
  float v;
  if (exp == 0) {
    // Exponent 0 covers zero and the subnormals, which have no implicit leading bit: the pattern
    // 0x0001 is 2^-24. The sign is applied at the end, so negative zero survives.
    v = std::ldexp(static_cast<float>(man), -24);
  } else if (exp == 31) {
    v = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    // The implicit leading bit is added and the value scaled by exp - 25. For 0x3C00 the exponent
    // is 15, so 1024 * 2^-10 gives 1.
    v = std::ldexp(static_cast<float>(man | 0x400u), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

// n is at most 8. Bytes are shifted in from the most significant end, so 34 12 read as
// little-endian gives 0x1234, and the unused high bits stay zero.
std::uint64_t load_uint(const unsigned char* p, std::size_t n, bool big) {
  std::uint64_t v = 0;
  if (big) {
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  } else {
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

// One element as a double (used for `fs`) or a float (waveform).
template <class T>
T element_as(const unsigned char* p, const NpyHeader& h) {
  const std::uint64_t bits = load_uint(p, h.itemsize, h.big_endian);
  switch (h.elem) {
    case Elem::Bool: return bits != 0 ? T(1) : T(0);
    case Elem::UInt: return static_cast<T>(bits);
    case Elem::Int: {
      // Moves the element's sign bit to the top and shifts back arithmetically to extend it. The
      // one-byte value 0xFE is shifted by 56 bits both ways and becomes -2 instead of 254.
      const unsigned shift = static_cast<unsigned>(64 - 8 * h.itemsize);
      const auto v = static_cast<std::int64_t>(bits << shift) >> shift;
      return static_cast<T>(v);
    }
    case Elem::Float:
      if (h.itemsize == 2) return static_cast<T>(half_to_float(static_cast<std::uint16_t>(bits)));
      if (h.itemsize == 4) {
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        // Copying the bits reinterprets them as a float without breaking the aliasing rules.
        std::memcpy(&f, &b32, 4);
        return static_cast<T>(f);
      }
      {
        double d;
        std::memcpy(&d, &bits, 8);
        return static_cast<T>(d);
      }
    // Not reached from read_archive, which refuses text for waveform and fs before any element is
    // converted.
    case Elem::Unicode: break;
  }
  return T(0);
}

// Converts `n` elements to float32.
void convert_chunk(const unsigned char* src, std::size_t n, const NpyHeader& h, float* dst) {
  // Native here means little-endian, so the two shortcuts below, which copy the bytes unchanged,
  // rely on a little-endian host.
  const bool native = !h.big_endian;
  if (native && h.elem == Elem::Float && h.itemsize == 8) {
    for (std::size_t i = 0; i < n; ++i) {
      double d;
      std::memcpy(&d, src + 8 * i, 8);
      dst[i] = static_cast<float>(d);
    }
    return;
  }
  if (native && h.elem == Elem::Float && h.itemsize == 4) {
    std::memcpy(dst, src, 4 * n);
    return;
  }
  // Big-endian data, integers, booleans and half floats are decoded one element at a time.
  for (std::size_t i = 0; i < n; ++i) dst[i] = element_as<float>(src + h.itemsize * i, h);
}

// The declared shape as the reference runtime prints a tuple: (n,), (n, m).
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d > 0) out += ", ";
    out += std::to_string(shape[d]);
  }
  if (shape.size() == 1) out += ',';
  return out + ")";
}

// Refuses, before any of it is inflated, an array whose samples could not
// be held in memory (as float32 and in the analysis' working copy).
void check_fits_in_memory(const NpyHeader& h, const std::string& name) {
  const std::uint64_t limit = sample_memory_limit();
  // Dividing the limit, rather than multiplying the count, avoids an overflow. A limit of 1200
  // bytes allows 100 values, and 101 are refused.
  const std::uint64_t max_values = limit / kBytesPerHeldValue;
  if (h.count <= max_values) return;
  std::string needed;
  // The product would not fit in 64 bits, so the message gives the largest such number as a lower
  // bound.
  if (h.count > std::numeric_limits<std::uint64_t>::max() / kBytesPerHeldValue) {
    needed = "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max());
  } else {
    needed = std::to_string(static_cast<std::uint64_t>(h.count) * kBytesPerHeldValue);
  }
  throw MemoryError("NPZ entry " + name + " declares shape " + shape_text(h.shape) + ": holding its " +
                    std::to_string(h.count) + " values needs " + needed + " bytes of memory, beyond the limit of " +
                    std::to_string(limit) + " bytes");
}

// Reads the data of a numeric array as float32 in its memory order.
std::vector<float> read_numeric_data(MemberReader& r, const NpyHeader& h, const std::string& name) {
  const std::size_t bytes = h.count * h.itemsize;
  // Compared with the declared size before memory is reserved, so a shape larger than its member
  // fails at once.
  if (bytes > r.remaining()) {
    throw ValueError("EOF: reading array data, expected " + std::to_string(bytes) + " bytes got " +
                     std::to_string(r.remaining()));
  }
  // A stored member's declared size is bounded by the archive itself; a
  // compressed one is trusted only as far as its compressed bytes go.
  std::size_t trusted = h.count;
  if (!r.stored()) {
    // Assumes up to eightfold compression plus 65536 values. A float32 member of 1000 compressed
    // bytes gets room for 2000 + 65536 values, however many it declares; the vector grows further
    // if the data really arrives.
    const std::uint64_t plausible = r.comp_size() * 8 / h.itemsize + 65536;
    trusted = static_cast<std::size_t>(std::min<std::uint64_t>(h.count, plausible));
  }
  std::vector<float> out;
  out.reserve(trusted);
  core::advise_huge_pages(out.data(), out.capacity() * sizeof(float));
  constexpr std::size_t kChunk = 1 << 16;
  // Holds one chunk of up to 65536 elements, or the whole array if that is smaller. The minimum of
  // 1 keeps the buffer non-empty for an array without elements.
  std::vector<unsigned char> buf(std::min(kChunk, std::max<std::size_t>(h.count, 1)) * h.itemsize);
  std::size_t done = 0;
  while (done < h.count) {
    const std::size_t n = std::min(kChunk, h.count - done);
    r.read_exact(buf.data(), n * h.itemsize, "array data");
    // Grown after the bytes have arrived, so the memory in use follows the data actually read and
    // not the declared count.
    out.resize(done + n);
    convert_chunk(buf.data(), n, h, out.data() + done);
    done += n;
  }
  (void)name;
  // Also reached for an empty array, so its member is checked to the end like the others.
  r.finish();
  return out;
}

std::string read_unicode_text(MemberReader& r, const NpyHeader& h, const std::string& name) {
  // A 0-d array has a count of 1 and passes, as does an array of shape (1,).
  if (h.count != 1) throw ValueError("NPZ entry " + name + " must hold one text.");
  if (h.itemsize > r.remaining()) {
    throw ValueError("EOF: reading array data, expected " + std::to_string(h.itemsize) + " bytes got " +
                     std::to_string(r.remaining()));
  }
  std::string raw(h.itemsize, '\0');
  r.read_exact(raw.data(), h.itemsize, "array data");
  r.finish();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // NumPy fills a short text with zeros up to the declared width. "ab" in a U5 array goes from 5
  // characters down to 2; zeros between other characters are kept.
  std::size_t chars = h.itemsize / 4;
  while (chars > 0 && load_uint(p + 4 * (chars - 1), 4, h.big_endian) == 0) --chars;
  std::string out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) {
    const auto cp = static_cast<std::uint32_t>(load_uint(p + 4 * i, 4, h.big_endian));
    // Values above the Unicode range and surrogate halves have no valid UTF-8 form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw ValueError("NPZ entry " + name + " holds an invalid character.");
    }
    core::append_utf8(out, cp);
  }
  return out;
}

// The member for entry `key`: the exact name first, then key + ".npy".
zip_int64_t locate(zip_t* za, const std::string& key) {
  zip_int64_t idx = zip_name_locate(za, key.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(za, (key + ".npy").c_str(), 0);
  // Negative when neither name exists, which the callers treat as an error for waveform and as
  // absent for the optional entries.
  return idx;
}

// Reads waveform, then fs, then metadata. The braces and branches close one member before the next
// is opened. The mean is left to finish, except for column-major data, where it has to be taken
// before the values are rearranged.
RawSignal read_archive(zip_t* za, std::uint64_t archive_size) {
  RawSignal out;

  const zip_int64_t wi = locate(za, "waveform");
  if (wi < 0) throw KeyError("'waveform is not a file in the archive'");
  {
    MemberReader r(za, wi, "waveform", archive_size);
    const NpyHeader h = read_npy_header(r, "waveform");
    // Type, dimensions and memory need are settled from the header alone, before any array data is
    // read.
    if (h.elem == Elem::Unicode) {
      throw TypeError("NPZ entry waveform must hold numbers, not text ('" + h.descr + "').");
    }
    if (h.shape.empty()) {
      throw ValueError("NPZ entry waveform is a single number (a 0-d array) and has no sample axis.");
    }
    check_fits_in_memory(h, "waveform");
    std::vector<float> data = read_numeric_data(r, h, "waveform");
    // A one-dimensional array is laid out the same way in both orders. An empty one is left out
    // because its mean would be 0 / 0.
    if (h.fortran && h.shape.size() >= 2 && !data.empty()) {
      // The mean is taken in the order the values are stored, then the
      // values are laid out row-major.
      const float mean = mean_f32(data.data(), data.size());
      for (float& x : data) x -= mean;
      std::vector<float> c_order(data.size());
      const std::size_t nd = h.shape.size();
      std::vector<std::size_t> idx(nd, 0);
      std::vector<std::size_t> c_stride(nd, 1);
      // The distance in the row-major result between neighbours along a dimension: shape (2, 3)
      // gives strides 3 and 1.
      for (std::size_t d = nd - 1; d-- > 0;) c_stride[d] = c_stride[d + 1] * h.shape[d + 1];
      std::size_t c_off = 0;
      for (std::size_t f = 0; f < data.size(); ++f) {
        // data is walked in stored order while c_off jumps to the matching row-major place. For
        // shape (2, 3) the places are 0, 3, 1, 4, 2, 5.
        c_order[c_off] = data[f];
        // Advance the column-major index: the first dimension varies fastest.
        for (std::size_t d = 0; d < nd; ++d) {
          if (++idx[d] < h.shape[d]) {
            c_off += c_stride[d];
            break;
          }
          // This dimension has run through, so its whole contribution is taken back from the
          // offset and the next dimension advances. After the last element all of them wrap and
          // the loop ends.
          c_off -= c_stride[d] * (h.shape[d] - 1);
          idx[d] = 0;
        }
      }
      data = std::move(c_order);
      // Without this, finish would subtract a second mean, summed in the new order and left over
      // from rounding.
      out.mean_removed = true;
    }
    out.samples.values = std::move(data);
    out.samples.shape = h.shape;
  }

  out.fs = 48000.0;
  const zip_int64_t fi = locate(za, "fs");
  if (fi >= 0) {
    MemberReader r(za, fi, "fs", archive_size);
    const NpyHeader h = read_npy_header(r, "fs");
    if (h.elem == Elem::Unicode) throw TypeError("NPZ entry fs must be a number, not text ('" + h.descr + "').");
    // Shapes such as () and (1,) both hold one element and are accepted.
    if (h.count != 1) throw TypeError("only size-1 arrays can be converted to Python scalars");
    std::vector<unsigned char> raw(h.itemsize);
    r.read_exact(raw.data(), h.itemsize, "array data");
    r.finish();
    // Taken as stored, without a range check. A zero, negative or NaN rate passes through, and
    // finish then records a duration of 0.
    out.fs = element_as<double>(raw.data(), h);
  }

  const zip_int64_t mi = locate(za, "metadata");
  if (mi >= 0) {
    MemberReader r(za, mi, "metadata", archive_size);
    const NpyHeader h = read_npy_header(r, "metadata");
    if (h.elem != Elem::Unicode) {
      throw TypeError("NPZ entry metadata must be a JSON text in a unicode array ('" + h.descr + "').");
    }
    const std::string text = read_unicode_text(r, h, "metadata");
    Value meta = core::parse_json(text);
    if (!meta.is_object()) throw ValueError("NPZ entry metadata must hold a JSON map.");
    // The stored map replaces the record as a whole, so "format" is present only if the metadata
    // brought it along.
    out.meta = std::move(meta);
  } else {
    out.meta = Value::object();
    out.meta["format"] = "npz";
  }
  return out;
}

// The error held in `err`, which is finished first.
[[noreturn]] void raise_zip_error(zip_error_t& err) {
  // The code is saved first because zip_error_fini clears the error; the text is then rebuilt from
  // the code by the other overload.
  const int code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  raise_zip_error(code);
}

// Opens the archive of `src`, which it owns from here on, and reads it; `err`
// is finished either way.
RawSignal read_source(zip_source_t* src, zip_error_t& err, std::uint64_t archive_size) {
  Archive a;
  a.za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!a.za) {
    // A failed open does not take over the source, so it is freed here. After a successful open
    // the archive owns it and Archive releases both.
    zip_source_free(src);
    raise_zip_error(err);
  }
  zip_error_fini(&err);
  return read_archive(a.za, archive_size);
}

}  // namespace

RawSignal read_npz_memory(const void* bytes, std::size_t size) {
  if (!has_zip_signature(static_cast<const unsigned char*>(bytes), size)) {
    throw ValueError("File is not a valid NPZ archive: it does not start with a ZIP signature.");
  }
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads from the caller's bytes directly, so they
  // must stay valid until the result is returned.
  zip_source_t* src = zip_source_buffer_create(bytes, size, 0, &err);
  if (!src) {
    raise_zip_error(err);
  }
  return read_source(src, err, size);
}

RawSignal read_npz_file(const std::string& path) {
  InputFile file(path);
  unsigned char head[4] = {0, 0, 0, 0};
  // pread leaves the file position untouched, so the stream made from this descriptor still starts
  // at the beginning.
  const ssize_t got = ::pread(file.fd(), head, sizeof head, 0);
  // A failed read counts as zero bytes and is reported as a missing signature.
  if (!has_zip_signature(head, got > 0 ? static_cast<std::size_t>(got) : 0)) {
    throw ValueError("File is not a valid NPZ archive: it does not start with a ZIP signature.");
  }
  const std::uint64_t archive_size = file.size();
  std::FILE* f = ::fdopen(file.fd(), "rb");
  if (!f) throw OSError("NPZ file could not be opened: " + path);
  // Released only once fdopen has succeeded. Earlier, a failure would leak the descriptor; without
  // it, both the stream and file would close it.
  file.release();
  zip_error_t err;
  zip_error_init(&err);
  // The source owns the stream from here on and closes it when freed.
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &err);
  if (!src) {
    // No source exists to own the stream, so it has to be closed here before the error is raised.
    std::fclose(f);
    raise_zip_error(err);
  }
  return read_source(src, err, archive_size);
}

}  // namespace tonewell::utils::io::detail
