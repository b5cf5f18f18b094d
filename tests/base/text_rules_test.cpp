#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/PackedList.h"
#include "base/Utf.h"
#include "ini/IniText.h"

namespace kalmora {
namespace {

using namespace std::string_literals;
using base::LoneSurrogate;

struct DecodeCase {
  std::u16string units;
  std::string replaced;  // LoneSurrogate::kReplace
  std::string escaped;   // LoneSurrogate::kEscapedBytes
};

const std::string kFffd = "\xef\xbf\xbd";

const DecodeCase kDecodeCases[] = {
    {u"A", "A", "A"},
    {u"\u007f", "\x7f", "\x7f"},
    {u"\u0080", "\xc2\x80", "\xc2\x80"},
    {u"\u07ff", "\xdf\xbf", "\xdf\xbf"},
    {u"\u0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
    {u"\ud7ff", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {u"\ue000", "\xee\x80\x80", "\xee\x80\x80"},
    {u"\uffff", "\xef\xbf\xbf", "\xef\xbf\xbf"},
    {u"\0x"s, "\0x"s, "\0x"s},
    // Pairs, at both ends of the range.
    {{0xD800, 0xDC00}, "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
    {{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    // Lone halves: a high one at the end, before a non-low unit, before NUL; a low one; the pair reversed.
    {{0xD800}, kFffd, "\xed\xa0\x80"},
    {{0xDBFF, u'x'}, kFffd + "x", "\xed\xaf\xbfx"},
    {{0xD800, 0, 0xDC00}, kFffd + "\0"s + kFffd, "\xed\xa0\x80\0\xed\xb0\x80"s},
    {{0xDC00}, kFffd, "\xed\xb0\x80"},
    {{0xDFFF}, kFffd, "\xed\xbf\xbf"},
    {{0xDC00, 0xD800}, kFffd + kFffd, "\xed\xb0\x80\xed\xa0\x80"},
    // Two high halves, then a low one: the second pairs.
    {{0xD800, 0xD800, 0xDC00}, kFffd + "\xf0\x90\x80\x80", "\xed\xa0\x80\xf0\x90\x80\x80"},
    // The escape range and its neighbours.
    {{0xDC7F}, kFffd, "\xed\xb1\xbf"},
    {{0xDC80}, kFffd, "\x80"},
    {{0xDCFF}, kFffd, "\xff"},
    {{0xDD00}, kFffd, "\xed\xb4\x80"},
    {{0xD800, 0xDC80}, "\xf0\x90\x82\x80", "\xf0\x90\x82\x80"},
};

TEST(Utf16Decoder, EachLoneSurrogateRule) {
  for (const DecodeCase& c : kDecodeCases) {
    EXPECT_EQ(base::Utf16ToUtf8(c.units, LoneSurrogate::kReplace), c.replaced)
        << testing::PrintToString(c.units);
    EXPECT_EQ(base::Utf16ToUtf8(c.units, LoneSurrogate::kEscapedBytes), c.escaped)
        << testing::PrintToString(c.units);
  }
}

// The INI reader decodes a UTF-16 file of either byte order by the replacing rule.
TEST(Utf16Decoder, IniFilesReplaceLoneSurrogates) {
  for (const DecodeCase& c : kDecodeCases) {
    for (const bool big_endian : {false, true}) {
      std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
      for (const char16_t unit : u"[S]\r\nk=" + c.units + u"\r\n") {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? std::string{high, low} : std::string{low, high};
      }
      const ini::IniDocument document = ini::ParseIni(bytes);
      ASSERT_EQ(document.sections.size(), 1u);
      ASSERT_EQ(document.sections[0].entries.size(), 1u);
      // A NUL ends a value as it ends a C string.
      EXPECT_EQ(document.sections[0].entries[0].value, c.replaced.substr(0, c.replaced.find('\0')))
          << testing::PrintToString(c.units) << (big_endian ? " big-endian" : " little-endian");
    }
  }
}

struct EncodeCase {
  std::string bytes;
  std::u16string units;
};

TEST(Utf8Encoder, InvalidBytesBecomeEscapesThatComeBack) {
  const EncodeCase cases[] = {
      {"", u""},
      {"\x7f", u"\u007f"},
      {"\xc2\x80", u"\u0080"},
      {"\xdf\xbf", u"\u07ff"},
      {"\xe0\xa0\x80", u"\u0800"},
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x90\x80\x80", {0xD800, 0xDC00}},
      {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
      {"nul\0x"s, u"nul\0x"s},
      // Overlong forms of '/' and of U+07FF, U+FFFF.
      {"\xc0\xaf", {0xDCC0, 0xDCAF}},
      {"\xc1\xbf", {0xDCC1, 0xDCBF}},
      {"\xe0\x80\xaf", {0xDCE0, 0xDC80, 0xDCAF}},
      {"\xe0\x9f\xbf", {0xDCE0, 0xDC9F, 0xDCBF}},
      {"\xf0\x80\x80\xaf", {0xDCF0, 0xDC80, 0xDC80, 0xDCAF}},
      {"\xf0\x8f\xbf\xbf", {0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}},
      // Surrogates written in UTF-8, among them an escape unit's own form; past U+10FFFF; five bytes.
      {"\xed\xa0\x80", {0xDCED, 0xDCA0, 0xDC80}},
      {"\xed\xb2\x80", {0xDCED, 0xDCB2, 0xDC80}},
      {"\xf4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
      {"\xf8\x88\x80\x80\x80", {0xDCF8, 0xDC88, 0xDC80, 0xDC80, 0xDC80}},
      // Cut short, a lone continuation byte, a sequence broken by ASCII.
      {"\xe2\x82", {0xDCE2, 0xDC82}},
      {"\x80", {0xDC80}},
      {"\xc3x", {0xDCC3, u'x'}},
      {"\xff\xfe", {0xDCFF, 0xDCFE}},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(base::Utf8ToUtf16(c.bytes), c.units) << testing::PrintToString(c.bytes);
    EXPECT_EQ(base::Utf16ToUtf8(base::Utf8ToUtf16(c.bytes), LoneSurrogate::kEscapedBytes), c.bytes)
        << testing::PrintToString(c.bytes);
  }
}

TEST(PackedList, LandsInTheBufferWholeCutOrEmpty) {
  struct Case {
    std::string packed;
    std::uint32_t size;
    std::uint32_t returned;
    std::string buffer;  // the first size bytes after the call; '#' was never written
  };
  const Case cases[] = {
      {"a\0"s, 0, 0, ""},
      {"a\0"s, 1, 0, "\0"s},
      {"a\0"s, 2, 0, "\0\0"s},
      {"a\0"s, 3, 1, "a\0\0"s},
      {"a\0"s, 4, 2, "a\0\0#"s},
      {"ab\0c\0"s, 5, 3, "ab\0\0\0"s},
      {"ab\0c\0"s, 6, 4, "ab\0c\0\0"s},
      {"ab\0c\0"s, 7, 5, "ab\0c\0\0#"s},
      {"", 8, 0, "\0\0######"s},
      // A first name that is empty makes no list, whole or cut.
      {"\0b\0"s, 8, 0, "\0\0\0#####"s},
      {"\0bcdef\0"s, 4, 0, "\0\0##"s},
  };
  for (const Case& c : cases) {
    std::string buffer(c.size + 4, '#');
    EXPECT_EQ(base::PackedListInto(c.packed, buffer.data(), c.size), c.returned)
        << testing::PrintToString(c.packed) << " in " << c.size;
    EXPECT_EQ(buffer, c.buffer + "####") << testing::PrintToString(c.packed) << " in " << c.size;
  }
}

TEST(PackedList, SplitsUpToTheFirstEmptyName) {
  struct Case {
    std::string returned;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {}},       {"a\0bc\0"s, {"a", "bc"}}, {"a\0\0b\0"s, {"a"}}, {"\0a\0"s, {}},
      {"ab", {"ab"}}, {"a\0bc"s, {"a", "bc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::SplitPacked(c.returned), c.names) << testing::PrintToString(c.returned);
  }
}

}  // namespace
}  // namespace kalmora
