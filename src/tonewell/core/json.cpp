/*
 * Writes Values as indented ASCII JSON and reads them back, with file helpers and a carrier for
 * values that have no JSON form. Writing walks the tree into one string, and the target file is
 * opened after that string is complete, so a value that cannot be written leaves an existing file
 * untouched. Reading feeds RapidJSON's events to a builder, which assembles the tree on its own
 * stack and keeps flags telling why it stopped; the parser words its error from them. Both
 * directions share one nesting limit and one UTF-8 decoder.
 */
#include "tonewell/core/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/text.h"

namespace tonewell::core {

namespace {

// ---------------------------------------------------------------- writing

const char kHex[] = "0123456789abcdef";

void put_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i, or throws ValueError on a malformed sequence.
char32_t decode_utf8(const std::string& s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    // The smallest code point that needs this length. A lower result is an overlong form, such as
    // C0 80 for U+0000, and is refused below.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    throw ValueError("text is not valid UTF-8 (byte 0x" + std::string{kHex[b0 >> 4], kHex[b0 & 0xF]} +
                     " at offset " + std::to_string(i) + ")");
  }
  // Checked ahead of the loop, which would otherwise read past the end of the text.
  if (i + len > s.size()) {
    throw ValueError("text is not valid UTF-8 (truncated sequence at offset " + std::to_string(i) + ")");
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      throw ValueError("text is not valid UTF-8 (bad continuation byte at offset " + std::to_string(i + k) +
                       ")");
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Of the surrogates only U+DC80 to U+DCFF pass: they stand for the bytes
  // of a file name that is not UTF-8 (core/text.h) and are written "\udcXX".
  const bool os_byte = cp >= 0xDC80 && cp <= 0xDCFF;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF && !os_byte)) {
    throw ValueError("text is not valid UTF-8 (invalid code point at offset " + std::to_string(i) + ")");
  }
  // Moved after the checks, so the offsets in the messages above count from the start of the
  // sequence.
  i += len;
  return cp;
}

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          put_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          put_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          put_u_escape(out, static_cast<unsigned>(cp));
        }
    }
  }
  out.push_back('"');
}

void newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_value(std::string& out, const Value& v, int depth) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: out += json_real(v.get<double>()); return;
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
    case Value::value_t::object: break;
    case Value::value_t::binary:
      // A value made by unwritable_value raises its own message, the bytes up to the first NUL.
      if (const auto& b = v.get_binary(); b.has_subtype() && b.subtype() == kUnwritableSubtype)
        throw TypeError(std::string(b.begin(), std::find(b.begin(), b.end(), std::uint8_t{0})));
      throw ValueError("a binary value cannot be written as JSON");
    case Value::value_t::discarded:
    default: throw ValueError("a discarded value cannot be written as JSON");
  }
  // Scalars have returned by now, so they may sit inside the deepest allowed container. The limit
  // also bounds the recursion of this function.
  if (depth >= kMaxJsonDepth) {
    throw ValueError("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // An empty container returns here, as the closing newline_indent would split its brackets over
  // two lines.
  if (v.empty()) {
    out += v.is_array() ? "[]" : "{}";
    return;
  }
  const int level = depth + 1;
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, level);
      write_value(out, e, level);
    }
    newline_indent(out, depth);
    out.push_back(']');
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, e] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, level);
      write_string(out, key);
      out += ": ";
      write_value(out, e, level);
    }
    newline_indent(out, depth);
    out.push_back('}');
  }
}

// ---------------------------------------------------------------- reading

using ObjectBase = Value::object_t::Container;

// Builds a Value from RapidJSON's events. Open containers are kept on an
// explicit stack, so the depth of the input never reaches the call stack.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  // One open container: the value built so far and, for an object, the key waiting for its value.
  struct Frame {
    Value value;
    std::string key;
    // Position of each key once the map has grown beyond a few members.
    std::unordered_map<std::string, std::size_t> index;
  };

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  // Numbers arrive as their text and are converted here: integers stay
  // integers while they fit 64 bits, reals (and larger integers) are the
  // correctly rounded double, and only NaN, Infinity and -Infinity are
  // accepted as bare tokens.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    if (text == "NaN") return add(Value(std::numeric_limits<double>::quiet_NaN()));
    if (text == "Infinity") return add(Value(std::numeric_limits<double>::infinity()));
    if (text == "-Infinity") return add(Value(-std::numeric_limits<double>::infinity()));
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // None of these characters means an integer. 9223372036854775808 is too big for the signed
    // type but fits the unsigned one; 18446744073709551616 fits neither and goes on to the real
    // conversion.
    if (text.find_first_of(".eEIN") == std::string_view::npos) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return add(Value(i));
      std::uint64_t u = 0;
      r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return add(Value(u));
    }
    // RapidJSON's NaN flag also admits the short forms Inf and -Inf; they are refused here, before
    // from_chars could accept them.
    if (text.find_first_of("IN") != std::string_view::npos) {
      bad_token_ = true;
      return false;
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Only an underflow gets here: the reader refuses numbers too big
      // for a double before they reach us.
      d = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      bad_token_ = true;
      return false;
    }
    return add(Value(d));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string text(s, n);
    if (!valid_utf8(text)) return false;
    return add(Value(std::move(text)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The key waits in the frame of its object, so it is still there when a nested container that
    // forms its value closes.
    std::string& key = stack_.back().key;
    key.assign(s, n);
    return valid_utf8(key);
  }
  bool StartObject() { return open(Value::object()); }
  bool StartArray() { return open(Value::array()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool too_deep() const { return too_deep_; }
  bool bad_text() const { return bad_text_; }
  bool bad_token() const { return bad_token_; }
  Value take() { return std::move(root_); }

 private:
  // The input bytes are checked by the reader; only a \u escape of a lone
  // surrogate can still give a text that is not UTF-8.
  bool valid_utf8(const std::string& text) {
    try {
      for (std::size_t i = 0; i < text.size();) decode_utf8(text, i);
    } catch (const ValueError&) {
      bad_text_ = true;
      return false;
    }
    return true;
  }

  bool open(Value v) {
    // The stack size before the push is the depth of the new container counted from 0, the same
    // count write_value checks. Returning false makes the reader stop, and the flag keeps the
    // reason.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }

  bool close() {
    // The frame must go before add runs, because add stores into the frame then on top: the
    // parent, or the root when none is left.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }

  // Puts a finished value at the root, at the end of an array or under the pending key. A repeated
  // key replaces the value but keeps the first position: {"a":1,"b":2,"a":3} gives a = 3, then b =
  // 2.
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Value::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& members = static_cast<ObjectBase&>(f.value.get_ref<Value::object_t&>());
    constexpr std::size_t kIndexFrom = 16;
    // Small objects are searched one member after another. From 16 members on, the index finds a
    // key without a scan, which keeps large objects from taking quadratic time.
    if (members.size() < kIndexFrom) {
      for (auto& m : members) {
        if (m.first == f.key) {
          m.second = std::move(v);
          return true;
        }
      }
      members.emplace_back(f.key, std::move(v));
      if (members.size() == kIndexFrom) {
        // The index must take in the first 16 members now, since later calls consult it alone and
        // would miss a duplicate of them.
        for (std::size_t k = 0; k < members.size(); ++k) f.index.emplace(members[k].first, k);
      }
      return true;
    }
    auto it = f.index.find(f.key);
    if (it != f.index.end()) {
      members[it->second].second = std::move(v);
    } else {
      // The size before the append is the position the new member will take.
      f.index.emplace(f.key, members.size());
      members.emplace_back(f.key, std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  bool too_deep_ = false;
  bool bad_token_ = false;
  bool bad_text_ = false;
};

// Line and column count from 1 and the char offset from 0; columns count bytes, not characters.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
         std::to_string(offset) + ")";
}

[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  raise_os_error(err, path_text(path));
}

// Lets unique_ptr close the file when an error leaves the scope early.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

std::FILE* open_file(const std::filesystem::path& path, bool write) {
#ifdef _WIN32
  return _wfopen(path.c_str(), write ? L"w" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "w" : "rb");
#endif
}

}  // namespace

std::string to_json_text(const Value& v) {
  std::string out;
  write_value(out, v, 0);
  return out;
}

Value parse_json(std::string_view text) {
  // A raw NUL byte is never valid JSON; the reader would take it for the end.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    throw ValueError("Invalid character: " + position_text(text, offset));
  }
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  Builder builder;
  // Iterative parsing keeps deep input off the call stack, the encoding check refuses malformed
  // bytes in the reader, and numbers arrive as raw text for RawNumber to convert.
  constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    // A handler that returns false shows up as a mere termination error, so the builder's flags
    // are asked first for the real cause.
    if (builder.too_deep()) {
      throw ValueError("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels: " +
                       position_text(text, ok.Offset()));
    }
    if (builder.bad_text()) {
      throw ValueError("Invalid \\u escape (lone surrogate): " + position_text(text, ok.Offset()));
    }
    if (builder.bad_token()) throw ValueError("Invalid number: " + position_text(text, ok.Offset()));
    throw ValueError(std::string(rapidjson::GetParseError_En(ok.Code())) + ": " +
                     position_text(text, ok.Offset()));
  }
  return builder.take();
}

void write_json_file(const std::filesystem::path& path, const Value& v) {
  const std::string text = to_json_text(v);
  // Cleared so that an old value cannot be reported as the cause; EIO is used when the failing
  // call sets none.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(open_file(path, true));
  if (!f) throw_os_error(errno ? errno : EIO, path);
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
    throw_os_error(errno ? errno : EIO, path);
  }
  // Released first because the stream is gone after fclose even if that fails, and the closer must
  // not close it again. The result counts: buffered bytes may be written only here, so a full disk
  // can show up now.
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) throw_os_error(errno ? errno : EIO, path);
}

std::string read_whole_file(const std::filesystem::path& path, const std::string& shown) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(open_file(path, false));
  if (!f) raise_os_error(errno ? errno : EIO, shown);
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) raise_os_error(errno ? errno : EIO, shown);
      break;
    }
  }
  return text;
}

Value read_json_file(const std::filesystem::path& path) { return parse_json(read_whole_file(path, path_text(path))); }

// Stored as message NUL repr NUL plain NUL tag, where plain is "-" or "+"
// followed by the plain value's JSON text; the writer shows the message alone.
Value unwritable_value(const Unwritable& parts) {
  // Message and repr are cut at their first NUL, which would otherwise shift the later fields. The
  // JSON text has its NULs escaped, and the tag comes last, so it may hold any byte.
  std::string bytes = parts.message.substr(0, parts.message.find('\0'));
  bytes.push_back('\0');
  bytes += parts.repr.substr(0, parts.repr.find('\0'));
  bytes.push_back('\0');
  if (parts.has_plain) {
    bytes.push_back('+');
    bytes += to_json_text(parts.plain);
  } else {
    bytes.push_back('-');
  }
  bytes.push_back('\0');
  bytes += parts.tag;
  return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kUnwritableSubtype);
}

Value unwritable_value(std::string_view message) {
  Unwritable parts;
  parts.message = message;
  parts.repr = message;
  return unwritable_value(parts);
}

std::optional<Unwritable> unwritable_parts(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kUnwritableSubtype) return std::nullopt;
  const std::string bytes(b.begin(), b.end());
  const std::size_t a = bytes.find('\0');
  // A missing NUL carries npos forward to the next search, so the test of d below covers all three
  // separators.
  const std::size_t c = a == std::string::npos ? a : bytes.find('\0', a + 1);
  const std::size_t d = c == std::string::npos ? c : bytes.find('\0', c + 1);
  Unwritable parts;
  parts.message = bytes.substr(0, a);
  // Without all three separators the message is kept, doubles as the repr, and the other parts
  // stay at their defaults.
  if (d == std::string::npos) {
    parts.repr = parts.message;
    return parts;
  }
  // For m NUL r NUL - NUL t, the separators are at a = 1, c = 3 and d = 5, which gives repr "r",
  // plain "-" and tag "t".
  parts.repr = bytes.substr(a + 1, c - a - 1);
  const std::string plain = bytes.substr(c + 1, d - c - 1);
  if (!plain.empty() && plain[0] == '+') {
    try {
      parts.plain = parse_json(std::string_view(plain).substr(1));
      parts.has_plain = true;
    } catch (const ValueError&) {  // not JSON: the plain part is left out
      parts.has_plain = false;
    }
  }
  parts.tag = bytes.substr(d + 1);
  return parts;
}

}  // namespace tonewell::core
