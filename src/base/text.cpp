/*
 * Checks, decodes, encodes and trims UTF-8 held in byte strings, keeping no state between calls.
 * decode_utf8_at reads a sequence's length off its lead byte and leaves the verdict on its bytes
 * to is_valid_utf8, so the two agree on what is well formed. code_points and trim_text walk a text
 * through it; a bad byte counts as one, so these walks move on at every step.
 */
#include "base/text.h"

#include <cstdint>

namespace quorix {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the loop below reads on, so a text cut off inside a character is invalid
    // instead of being read past its end.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // The bytes C0 80 give cp 0 with len 2, below 0x80, and are refused as overlong; ED A0 80
    // gives 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80             ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 0;
  // For E2 82 at the end of a text n is 3 but two bytes remain: this call takes E2 alone as
  // U+FFFD, and the next does the same with 82.
  if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) {
    *len = 1;
    return c < 0x80 ? c : 0xFFFD;
  }
  *len = n;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    out.push_back(decode_utf8_at(s, i, &len));
    i += len;
  }
  return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate and does not check it. U+20AC takes the
// three-byte branch and gives E2 82 AC.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// The answer is a view into the bytes of `s`, so it must not outlive them.
std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string trim_text(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t len = 1;
    char32_t c = decode_utf8_at(s, begin, &len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t len = 1;
    char32_t c = decode_utf8_at(s, start, &len);
    // The character must end exactly at `end`. In 'a', space, 0x80 the step back lands on the
    // space, which ends one byte short, so trimming stops and the stray byte stays.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace quorix
