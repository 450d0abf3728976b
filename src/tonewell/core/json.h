#pragma once
// JSON files in the system's own layout: two-space indent, one member per
// line, ASCII escapes, shortest round-trip reals in the reference runtime's
// layout, bare NaN / Infinity / -Infinity, no final line break.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tonewell/core/value.h"

namespace tonewell::core {

// Containers nested deeper than this are refused by the reader and the
// writer (ValueError), never a stack overflow.
inline constexpr int kMaxJsonDepth = 512;

// A caller's value that has no JSON form (an object of a foreign type handed
// in through a record). It travels through records unchanged; the writer
// refuses it with TypeError carrying `message`; the reading rules of
// core/read.h read it as `plain` where one is given (the number a foreign
// numeric object stands for, the items of a foreign collection) and name it
// by `repr` in messages. `tag` belongs to whoever made the value.
struct Unwritable {
  std::string message;
  std::string repr;
  bool has_plain = false;
  Value plain;
  std::string tag;
};
inline constexpr std::uint64_t kUnwritableSubtype = 0x55;
Value unwritable_value(const Unwritable& parts);
Value unwritable_value(std::string_view message);
// The parts of an unwritable value; nothing for any other value.
std::optional<Unwritable> unwritable_parts(const Value& v);

// The whole file text. Line ends are the platform's ("\n" here).
// A value JSON cannot hold (binary, discarded) raises ValueError; an
// unwritable_value raises TypeError with its message.
std::string to_json_text(const Value& v);

// Parses a JSON text; accepts NaN, Infinity and -Infinity, keeps integers
// apart from reals and the order of keys (a duplicate key keeps the last
// value at the first key's place). Malformed text raises ValueError.
Value parse_json(std::string_view text);

// Formats the whole text first, then writes it in one go.
// A failure to open or write raises OSError (FileNotFoundError when the
// folder does not exist).
void write_json_file(const std::filesystem::path& path, const Value& v);
// The whole file as bytes. A failure to open or read it raises the OSError
// of raise_os_error naming `shown` (FileNotFoundError for a missing file).
std::string read_whole_file(const std::filesystem::path& path, const std::string& shown);
// Reads and parses a file; a missing file raises FileNotFoundError.
Value read_json_file(const std::filesystem::path& path);

}  // namespace tonewell::core
