/*
 * Converts whole strings between UTF-8 and UTF-16. DecodeUtf8 checks one sequence at a time for
 * Utf8ToUtf16, which turns each byte it rejects into a lone low surrogate; Utf16ToUtf8 leaves the
 * decoding of units and the treatment of lone halves to AppendUtf16Unit.
 */
#include "base/Utf.h"

#include <optional>
#include <utility>

namespace kalmora::base {

namespace {

// The code point of the valid UTF-8 sequence at the start of s and its length; nothing when the bytes
// there are not one.
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; the loop in Utf8ToUtf16 sees to that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t length = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 has the right bit pattern but decodes to 0, which is below
  // 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{c, length};
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view units, LoneSurrogate lone) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    i += AppendUtf16Unit(out, units[i], i + 1 < units.size() ? units[i + 1] : u'\0', lone);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = DecodeUtf8(text);
    if (!decoded) {
      // Rejected bytes are 0x80 or more, so the unit lies in U+DC80..U+DCFF: FF becomes U+DCFF.
      // Just one byte is dropped, since a valid sequence may start at the next.
      units += static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->first;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten,
      // 0x200, give DE00.
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
    text.remove_prefix(decoded->second);
  }
  return units;
}

}  // namespace kalmora::base
