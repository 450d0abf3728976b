/*
 * Checks that operating-system byte strings become text without losing any byte: valid UTF-8
 * passes through, and an undecodable byte 0xNN becomes the surrogate U+DCNN. The JSON writer makes
 * the result visible as escapes.
 */
#include "tonewell/core/text.h"

#include <gtest/gtest.h>

#include <string>

#include "tonewell/core/json.h"
#include "tonewell/core/value.h"

namespace tonewell::core {
namespace {

TEST(OsText, UndecodableBytesBecomeLowSurrogates) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string json;  // the decoded text as the writer prints it
  };
  // Bad bytes are mapped one by one, and decoding resumes right after them: in E2 82 E2 82 AC the
  // first two become surrogates and the rest still gives U+20AC.
  const Case cases[] = {
      {"ascii", "x.wav", "\"x.wav\""},
      {"valid two-byte", "caf\xc3\xa9.wav", "\"caf\\u00e9.wav\""},
      {"latin-1 byte", "caf\xe9.wav", "\"caf\\udce9.wav\""},
      {"lone continuation", "a\x80", "\"a\\udc80\""},
      {"byte ff", "\xff", "\"\\udcff\""},
      {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"truncated then valid", "\xe2\x82\xe2\x82\xac", "\"\\udce2\\udc82\\u20ac\""},
      {"truncated at end", "ok\xf0\x9f\x8e", "\"ok\\udcf0\\udc9f\\udc8e\""},
      {"four-byte", "\xf0\x9f\x8e\xb5", "\"\\ud83c\\udfb5\""},
  };
  for (const auto& c : cases) {
    const std::string text = decode_os_bytes(c.bytes);
    EXPECT_EQ(to_json_text(Value(text)), c.json) << c.name;
    // The surrogates written by the first pass must be accepted by the second, although the
    // encoded surrogate ED A0 80 is refused.
    EXPECT_EQ(decode_os_bytes(text), text) << c.name << ": decoding twice changes the text";
  }
}

TEST(OsText, PathsAndBaseNames) {
  EXPECT_EQ(to_json_text(Value(base_name_text("/tmp/in/caf\xe9.wav"))), "\"caf\\udce9.wav\"");
  EXPECT_EQ(base_name_text("dir/x.csv"), "x.csv");
  EXPECT_EQ(base_name_text("dir/"), "");
  EXPECT_EQ(path_text("a/b\xff"), "a/b\xed\xb3\xbf");
}

}  // namespace
}  // namespace tonewell::core
