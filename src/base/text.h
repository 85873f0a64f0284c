// UTF-8 text as the core reads it: decoding (an invalid byte is U+FFFD on its own), the Unicode
// white-space characters and trimming by them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorix {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes the code point at s[i] (i < s.size()); sets *len to the bytes it took: 1 and U+FFFD for
// a byte that starts no well-formed character.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t* len);

// The Unicode code points of a UTF-8 text (invalid bytes count as U+FFFD each).
std::vector<char32_t> code_points(std::string_view s);
std::string utf8_of(char32_t cp);

// Every Unicode White_Space character.
bool is_white_space(char32_t c);

// Removes leading and trailing white space.
std::string trim_text(std::string_view s);

// The white space of the texts of protocols and settings, which are ASCII: the C locale's six,
// and the two of an HTTP header's optional white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
inline constexpr std::string_view kSpaceAndTab = " \t";
// `s` without the bytes of `chars` at either end.
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiSpace);

}  // namespace quorix
