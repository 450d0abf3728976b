#pragma once
// Texts that come from the operating system. File names are bytes on POSIX
// and UTF-16 units on Windows; records hold UTF-8. A name that is not valid
// UTF-8 is decoded as the reference runtime decodes it: every byte b that
// starts no valid sequence becomes the code point U+DC00 + b (U+DC80 to
// U+DCFF), held in the text as its three-byte form. The JSON writer accepts
// exactly these code points and writes them as "\udcXX".
#include <filesystem>
#include <string>
#include <string_view>

namespace tonewell::core {

// Appends the UTF-8 form of the code point cp (at most U+10FFFF; a
// surrogate gets its three-byte form).
void append_utf8(std::string& out, char32_t cp);

// Operating-system bytes as text: valid UTF-8 sequences stay as they are,
// every other byte b becomes U+DC00 + b. The three-byte forms of U+DC80 to
// U+DCFF count as valid, so a text decoded twice stays the same.
std::string decode_os_bytes(std::string_view bytes);

// A path as text, decoded as above (on Windows: UTF-16 units to UTF-8, a
// lone surrogate kept as its three-byte form).
std::string path_text(const std::filesystem::path& p);

// The last component of a path as text ("" for a path ending in a separator).
std::string base_name_text(const std::filesystem::path& p);

}  // namespace tonewell::core
