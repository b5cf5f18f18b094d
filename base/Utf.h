#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalmora::base {

// What a UTF-16 unit that is half of no pair becomes in UTF-8.
enum class LoneSurrogate {
  kReplace,       // U+FFFD: text read from a file, where a lone half means nothing
  kEscapedBytes,  // U+DC80..U+DCFF the byte Utf8ToUtf16 escaped as it; any other its own three bytes
};

// The UTF-8 of code, up to U+10FFFF; a surrogate gets its three-byte form.
inline void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The one UTF-16 decoder, a unit at a time so that a caller may read units in any byte order and in
// pieces: appends the UTF-8 of what unit starts, next being the unit after it (0 at the end, which is
// no low half either). Returns the units taken: 2 for a surrogate pair, else 1.
inline std::size_t AppendUtf16Unit(std::string& out, char16_t unit, char16_t next, LoneSurrogate lone) {
  if (unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
    AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
    return 2;
  }
  if (unit < 0xD800 || unit >= 0xE000) {
    AppendUtf8(out, unit);
  } else if (lone == LoneSurrogate::kReplace) {
    AppendUtf8(out, 0xFFFD);
  } else if (unit >= 0xDC80 && unit < 0xDD00) {
    out += static_cast<char>(unit & 0xFF);
  } else {
    AppendUtf8(out, unit);
  }
  return 1;
}

// UTF-16 units to UTF-8 by AppendUtf16Unit.
std::string Utf16ToUtf8(std::u16string_view units, LoneSurrogate lone);

// UTF-8 to UTF-16 units. A byte that starts no valid sequence (overlong forms, surrogates and values past
// U+10FFFF are none) becomes the lone surrogate U+DC00 + byte, which Utf16ToUtf8 with kEscapedBytes
// gives back as that byte: any byte string survives the trip.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace kalmora::base
