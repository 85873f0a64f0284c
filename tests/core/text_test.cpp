// The two trims of the core: by Unicode white space (what people type), and by a set of ASCII
// bytes (the texts of protocols and settings).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace quorix {
namespace {

TEST(Text, TheAsciiTrimTakesOnlyItsBytesFromTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view trimmed;
  } cases[] = {
      {" \t\r\n\f\vhttps://a.example \n", kAsciiSpace, "https://a.example"},
      {"  ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"a b", kAsciiSpace, "a b"},
      // An HTTP header's optional white space is spaces and tabs only.
      {"\t bytes=0-9 \t", kSpaceAndTab, "bytes=0-9"},
      {"\nbytes=0-9\r", kSpaceAndTab, "\nbytes=0-9\r"},
      // Bytes, not characters: an ideographic space (U+3000) is none of them.
      {"\xE3\x80\x80x ", kAsciiSpace, "\xE3\x80\x80x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim_ascii(c.text, c.chars), c.trimmed);
  }
  // The Unicode trim takes the ideographic space too.
  EXPECT_EQ(trim_text("\xE3\x80\x80x "), "x");
}

}  // namespace
}  // namespace quorix
