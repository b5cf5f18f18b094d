/*
 * Exercises a registry-file library in both directions, from file text to keys and values and from
 * keys back to bytes. The parse tests flatten a result with Rows and match it field by field with
 * ExpectRows, while the fault tests look at the line number and part of the message. The export
 * tests send keys through the writer and compare the bytes with a reparse, a fixed layout, a
 * stored fixture or the pieces given to a sink. Value data is raw bytes that include a string's
 * terminating nul, so literals holding a nul need the s suffix or they would be cut short there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "regfile/RegFile.h"
#include "tests/support/scratch.h"

using kalmora::regfile::ExportKey;
using kalmora::regfile::Parse;
using kalmora::regfile::Utf16ToUtf8;
using kalmora::regfile::Utf8ToUtf16;
using kalmora::regfile::Value;

namespace {

using namespace std::string_literals;

// The file as the platform's tools write it: UTF-16LE with a BOM.
std::string Utf16File(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  // Works on code units, so a character past U+FFFF goes out as two surrogates. The low byte comes
  // first: U+20AC becomes AC 20.
  for (char16_t u : Utf8ToUtf16(utf8)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// One key's values as "name|type|data" rows, for compact expectations.
struct Row {
  std::string path;
  bool remove_key = false;
  std::string name = {};
  bool remove_value = false;
  std::uint32_t type = 0;
  std::string data = {};
};

// Gives one row per value, repeating the key's path and removal flag on each, in the order of the
// result. The order counts, because ExpectRows compares by index.
std::vector<Row> Rows(const kalmora::regfile::ParseResult& result) {
  std::vector<Row> rows;
  for (const auto& key : result.keys) {
    // A key without values still gets a row, or the comparison would miss it. The fields left out
    // keep their defaults, so the expectation {kK} matches such a key.
    if (key.values.empty()) rows.push_back({key.path, key.remove});
    for (const auto& v : key.values) {
      rows.push_back({key.path, key.remove, v.value.name, v.remove, v.value.type, v.value.data});
    }
  }
  return rows;
}

void ExpectRows(const std::vector<Row>& got, const std::vector<Row>& want) {
  // Guards the indexing below. The assertion leaves only this helper, so the calling test goes on
  // with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].remove_key, want[i].remove_key);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].remove_value, want[i].remove_value);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

const std::string kV5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kK = "HKEY_CURRENT_USER\\Software\\T";

struct ParseCase {
  const char* what;
  std::string file;
  std::vector<Row> rows;
};

// Each case is a whole file that must parse without error; its rows list everything expected from
// it, in file order.
TEST(RegFileParse, ReadsEveryFormOfKeyAndValue) {
  // Numbers in files are read into stored byte order: dword:0000002a gives 2a 00 00 00, and the
  // short dword:1 gives 01 00 00 00. In a 5.00 file the hex of text types is decoded from
  // UTF-16LE: hex(7) with 61,00,00,00,fc,00,00,00,00,00 holds the units 61, 0, FC, 0, 0 and
  // becomes a, nul, the two bytes C3 BC, nul, nul. Quoted strings gain a terminating nul, but hex
  // data gets none: hex(6):41,00 is just "A".
  const std::vector<ParseCase> cases = {
      {"string, default, escapes",
       kV5 + "[" + kK + "]\r\n\"a\"=\"x\"\r\n@=\"def\"\r\n\"q\\\"n\\\\\"=\"C:\\\\dir \\\"1\\\"\"\r\n",
       {{kK, false, "a", false, 1, "x\0"s},
        {kK, false, "", false, 1, "def\0"s},
        {kK, false, "q\"n\\", false, 1, "C:\\dir \"1\"\0"s}}},
      {"a lone backslash is kept",
       kV5 + "[" + kK + "]\n\"p\"=\"C:\\Temp\"\n",
       {{kK, false, "p", false, 1, "C:\\Temp\0"s}}},
      {"dword, short and full",
       kV5 + "[" + kK + "]\n\"d\"=dword:0000002a\n\"e\"=dword:FfFfFfFf\n\"f\"=dword:1\n",
       {{kK, false, "d", false, 4, "\x2a\0\0\0"s},
        {kK, false, "e", false, 4, "\xff\xff\xff\xff"},
        {kK, false, "f", false, 4, "\x01\0\0\0"s}}},
      {"binary, none, qword, big-endian, empty",
       kV5 + "[" + kK +
           "]\n\"b\"=hex:00,ff,10\n\"n\"=hex(0):01\n\"q\"=hex(b):01,00,00,00,00,00,00,80\n"
           "\"be\"=hex(5):00,00,00,01\n\"z\"=hex:\n",
       {{kK, false, "b", false, 3, "\0\xff\x10"s},
        {kK, false, "n", false, 0, "\x01"},
        {kK, false, "q", false, 11, "\x01\0\0\0\0\0\0\x80"s},
        {kK, false, "be", false, 5, "\0\0\0\x01"s},
        {kK, false, "z", false, 3, ""}}},
      {"text types are UTF-16LE in a 5.00 file",
       kV5 + "[" + kK +
           "]\n\"e\"=hex(2):25,00,50,00,25,00,00,00\n\"m\"=hex(7):61,00,00,00,fc,00,00,00,00,00\n"
           "\"s\"=hex(1):ac,20,00,00\n\"l\"=hex(6):41,00\n",
       {{kK, false, "e", false, 2, "%P%\0"s},
        {kK, false, "m", false, 7, "a\0\xc3\xbc\0\0"s},
        {kK, false, "s", false, 1, "\xe2\x82\xac\0"s},
        {kK, false, "l", false, 6, "A"}}},
      {"continuation lines, with blanks and CRLF",
       kV5 + "[" + kK + "]\r\n\"b\"=hex:01,02,\\\r\n  03,04,\\\r\n\t05\r\n\"c\"=hex(2):41,00,\\\n  00,00\n",
       {{kK, false, "b", false, 3, "\x01\x02\x03\x04\x05"}, {kK, false, "c", false, 2, "A\0"s}}},
      {"removals and comments",
       kV5 + "; a comment\n[-" + kK + "\\Old]\n  ;indented comment\n[" + kK + "]\n\"gone\"=-\n@=-\n",
       {{kK + "\\Old", true}, {kK, false, "gone", true, 0, ""}, {kK, false, "", true, 0, ""}}},
      {"a key without values, a name holding ']', blanks around '='",
       kV5 + "[" + kK + "\\Empty]\n[" + kK + "\\a]b]\n\"x\" = \"y\"\n",
       {{kK + "\\Empty"}, {kK + "\\a]b", false, "x", false, 1, "y\0"s}}},
      {"REGEDIT4 keeps 8-bit text and 8-bit hex(2)",
       "REGEDIT4\n\n[" + kK + "]\n\"s\"=\"\xfc\"\n\"e\"=hex(2):25,50,25,00\n",
       {{kK, false, "s", false, 1, "\xfc\0"s}, {kK, false, "e", false, 2, "%P%\0"s}}},
      {"UTF-8 with a BOM",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[" + kK + "]\n\"\xc3\xbc\"=\"\xe2\x82\xac\"\n",
       {{kK, false, "\xc3\xbc", false, 1, "\xe2\x82\xac\0"s}}},
      {"UTF-16LE with a BOM",
       Utf16File(kV5 + "[" + kK + "\\\xc3\xbc]\r\n\"\xf0\x9f\x98\x80\"=\"\xe2\x82\xac\"\r\n"),
       {{kK + "\\\xc3\xbc", false, "\xf0\x9f\x98\x80", false, 1, "\xe2\x82\xac\0"s}}},
      {"blank lines before the header", "\n\r\nREGEDIT4\n[" + kK + "]\n", {{kK}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = Parse(c.file);
    // A failed parse ends the whole test here, since its rows would mean nothing.
    ASSERT_TRUE(result.ok()) << result.error << " at line " << result.error_line;
    ExpectRows(Rows(result), c.rows);
  }
}

TEST(RegFileParse, ReportsTheLineOfTheFirstFault) {
  struct Case {
    std::string file;
    int line;
    // A part of the expected message, so the words around it may change.
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", 1, "not a registry file"},
      {"[HKEY_CURRENT_USER\\a]\n", 1, "not a registry file"},
      {"\n\nWindows Registry Editor Version 4.00\n", 3, "not a registry file"},
      {kV5 + "\"a\"=\"b\"\n", 3, "a value before the first key"},
      {kV5 + "[" + kK + "\n", 3, "without its closing ']'"},
      {kV5 + "[]\n", 3, "without a key name"},
      {kV5 + "[-]\n", 3, "without a key name"},
      {kV5 + "[" + kK + "]\n\"a\"=\"b\n", 4, "without its closing '\"'"},
      {kV5 + "[" + kK + "]\n\"a=\"b\"\n", 4, "without '='"},
      {kV5 + "[" + kK + "]\n\"a\"=\"b\" x\n", 4, "text after the closing"},
      {kV5 + "[" + kK + "]\n\"a\"=dword:123456789\n", 4, "dword"},
      {kV5 + "[" + kK + "]\n\"a\"=dword:\n", 4, "dword"},
      {kV5 + "[" + kK + "]\n\"a\"=dword:-1\n", 4, "dword"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:1g\n", 4, "two-digit bytes"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:123\n", 4, "two-digit bytes"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:01,,02\n", 4, "two-digit bytes"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:01,\n", 4, "ends in a comma"},
      {kV5 + "[" + kK + "]\n\"a\"=hex(x):01\n", 4, "hex(N)"},
      {kV5 + "[" + kK + "]\n\"a\"=hex(2:01\n", 4, "hex(N)"},
      {kV5 + "[" + kK + "]\n\"a\"=hex 01\n", 4, "without ':'"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:01,\\\n  02,zz\n", 5, "two-digit bytes"},
      {kV5 + "[" + kK + "]\n\"a\"=hex:01,\\", 4, "at the end of the file"},
      {kV5 + "[" + kK + "]\n\"a\"=text\n", 4, "unknown value data"},
      {kV5 + "[" + kK + "]\nloose words\n", 4, "not a key, a value or a comment"},
      {kV5 + "[-" + kK + "]\n\"a\"=\"b\"\n", 4, "being removed"},
      {Utf16File(kV5 + "[" + kK + "]\r\n\"a\"=dword:xyz\r\n"), 4, "dword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto result = Parse(c.file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_line, c.line);
    EXPECT_NE(result.error.find(c.what), std::string::npos) << result.error;
    // A fault leaves no partial result. In the dword cases, for example, a good key was already
    // read before the bad value, and it must not be handed out.
    EXPECT_TRUE(result.keys.empty());
  }
}

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(RegFileText, BytesThatAreNotUtf8SurviveTheTripThroughUtf16) {
  // A byte that is not part of valid UTF-8 travels as one unit, DC00 plus the byte. The sequence
  // ED B2 80 would decode to DC80, the very unit that stands for a stray 80, and so come back one
  // byte long instead of three; it must be escaped byte by byte instead.
  const std::vector<std::string> texts = {
      "plain",
      "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
      "\xff\xfe",
      "a\x80z",
      "\xc3",              // truncated sequence
      "\xc0\xaf",          // overlong '/'
      "\xed\xa0\x80",      // a surrogate in UTF-8
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xed\xb2\x80",      // the UTF-8 form of an escape unit itself
      "nul\0inside"s,
  };
  for (const auto& t : texts) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(t)), t) << t;
  }
  // DC00 + FF = DCFF, while the valid "a" before it is converted as usual.
  EXPECT_EQ(Utf8ToUtf16("a\xff"), Units({u'a', 0xDCFF}));
  // Lone surrogates from a platform file: the escape range gives its byte, others their 3-byte form.
  EXPECT_EQ(Utf16ToUtf8(Units({0xDC80})), "\x80");
  // The x is no low surrogate, so it must not be swallowed as the second half of a pair.
  EXPECT_EQ(Utf16ToUtf8(Units({0xD800, u'x'})), "\xed\xa0\x80x");
  // DC00 would stand for byte 00, which is valid UTF-8 and needs no escape, so it lies outside the
  // escape range.
  EXPECT_EQ(Utf16ToUtf8(Units({0xDC00})), "\xed\xb0\x80");
}

// Values picked because the plain notation would change some of them. A quoted string is read with
// a nul added, so "abc" without one would come back a byte longer, and a dword notation always
// yields four bytes, not the two of "dword-short". Line breaks, inner nuls, stray bytes and a
// large type number must survive as well.
std::vector<ExportKey> Sample() {
  // In hex this is 599 characters with its commas, so it has to run over several lines.
  const std::string big(200, '\x5a');
  return {
      {kK, {{"", 1, "default\0"s}, {"quote\"back\\", 1, "a \"b\" C:\\x\0"s}}},
      {kK + "\\Types",
       {{"none", 0, ""},
        {"sz-empty", 1, "\0"s},
        {"sz-no-nul", 1, "abc"},
        {"sz-raw-empty", 1, ""},
        {"sz-two-nuls", 1, "a\0b\0"s},
        {"sz-newline", 1, "line1\r\nline2\0"s},
        {"sz-not-utf8", 1, "\xff\xfe\0"s},
        {"\xfc-name", 1, "\xe2\x82\xac\0"s},
        {"expand", 2, "%PATH%;\xc3\xbc\0"s},
        {"binary", 3, "\0\x01\xff"s},
        {"big", 3, big},
        {"dword", 4, "\x78\x56\x34\x12"},
        {"dword-short", 4, "\x01\x02"},
        {"be", 5, "\0\0\0\x01"s},
        {"link", 6, "\\Registry\\Machine"},
        {"multi", 7, "a\0\xc3\xbc\0\0"s},
        {"multi-not-utf8", 7, "\x80\0\0"s},
        {"list", 8, "\x01\x02"},
        {"qword", 11, "\x01\0\0\0\0\0\0\x80"s},
        {"odd-type", 0x12345, "\x07"}}},
      {kK + "\\Empty", {}},
      {kK + "\\\xe2\x82\xac\\\xff", {{"x", 1, "y\0"s}}},
  };
}

TEST(RegFileExport, ImportOfAnExportGivesBackEveryValueByteForByte) {
  const auto keys = Sample();
  const auto exported = kalmora::regfile::Export(keys);
  ASSERT_TRUE(exported.ok()) << exported.error;
  const auto parsed = Parse(exported.bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error << " at line " << parsed.error_line;
  // Also proves that the key without values was written, and keeps the indexing below in range.
  ASSERT_EQ(parsed.keys.size(), keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(parsed.keys[k].path, keys[k].path);
    EXPECT_FALSE(parsed.keys[k].remove);
    std::vector<Value> values;
    for (const auto& change : parsed.keys[k].values) {
      EXPECT_FALSE(change.remove);
      // Drops the removal flag around the value, so that the two lists can be compared whole and
      // in order.
      values.push_back(change.value);
    }
    EXPECT_EQ(values, keys[k].values) << keys[k].path;
  }
}

// The file as the platform writes it, decoded: header, keys with their values, blank lines, short hex
// lines, lower-case digits.
TEST(RegFileExport, WritesThePlatformsLayout) {
  const std::string big(40, '\x11');
  const auto exported = kalmora::regfile::Export(
      {{kK, {{"", 1, "d\0"s}, {"n", 4, "\x01\0\0\0"s}, {"e", 2, "A\0"s}, {"b", 3, big}}},
       {kK + "\\Sub", {}}});
  ASSERT_TRUE(exported.ok());
  // The loop below skips two bytes unseen, so the BOM is checked first.
  ASSERT_TRUE(exported.bytes.starts_with("\xFF\xFE"));
  std::u16string units;
  for (std::size_t i = 2; i + 1 < exported.bytes.size(); i += 2) {
    // The casts to unsigned char matter where char is signed: AC would otherwise widen to FFAC and
    // spoil the high byte of 20AC.
    units += static_cast<char16_t>(static_cast<unsigned char>(exported.bytes[i]) |
                                   static_cast<unsigned char>(exported.bytes[i + 1]) << 8);
  }
  // 8 columns of name, 23 bytes to pass column 76; the other 17 on the continuation line.
  std::string hexline1 = "\"b\"=hex:", hexline2 = "  ";
  // With 22 bytes the line is 8 + 22 * 3 = 74 columns wide; the 23rd takes it to 77, and the break
  // follows.
  for (int i = 0; i < 23; ++i) hexline1 += "11,";
  // The last byte has no comma, since nothing follows it.
  for (int i = 0; i < 17; ++i) hexline2 += i + 1 < 17 ? "11," : "11";
  // A blank line closes every key's block, even that of the key without values. The stored bytes
  // 01 00 00 00 appear as the number 00000001, and the text "A" with its nul as four UTF-16LE
  // bytes.
  EXPECT_EQ(Utf16ToUtf8(units), "Windows Registry Editor Version 5.00\r\n\r\n[" + kK +
                                    "]\r\n@=\"d\"\r\n\"n\"=dword:00000001\r\n\"e\"=hex(2):41,00,00,00\r\n" +
                                    hexline1 + "\\\r\n" + hexline2 + "\r\n\r\n[" + kK + "\\Sub]\r\n\r\n");
}

// A file the platform's reg exported (Wine 8.0): value names of every length mod 3, escaped and non-ASCII
// names (the break column counts UTF-16 units), a name past the break column, text types and long data.
// Read and written again, it comes back byte for byte.
TEST(RegFileExport, WritesThePlatformsLinesForEveryNameLength) {
  const std::string file = kalmora::testing::ReadBytes(KALMORA_REGTOOL_FIXTURES "/layout.reg");
  const auto parsed = Parse(file);
  ASSERT_TRUE(parsed.ok()) << parsed.error << " at line " << parsed.error_line;
  std::vector<ExportKey> keys;
  for (const auto& key : parsed.keys) {
    keys.push_back({key.path, {}});
    for (const auto& change : key.values) keys.back().values.push_back(change.value);
  }
  ASSERT_EQ(keys.size(), 2u);
  // Keeps the comparison meaningful: a fixture cut down to a few values would still come back
  // unchanged.
  ASSERT_GE(keys[0].values.size(), 17u);
  const auto exported = kalmora::regfile::Export(keys);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported.bytes, file);
}

// The bytes reach the sink in bounded pieces, and a sink that refuses stops the export.
TEST(RegFileExport, StreamsToASinkInPieces) {
  // One MiB of data at three characters a byte and two bytes a character makes a file of about 6
  // MiB, far above the piece limit checked below.
  const std::vector<ExportKey> keys = {{kK, {{"big", 3, std::string(1 << 20, '\x5a')}}}, {kK + "\\Sub", {}}};
  std::string whole;
  std::size_t largest = 0, pieces = 0;
  kalmora::regfile::Exporter exporter([&](std::string_view bytes) {
    whole.append(bytes);
    largest = std::max(largest, bytes.size());
    ++pieces;
    return true;
  });
  for (const auto& key : keys) ASSERT_TRUE(exporter.Key(key));
  ASSERT_TRUE(exporter.Finish());
  // Streaming and the one-call export must give the same bytes.
  EXPECT_EQ(whole, kalmora::regfile::Export(keys).bytes);
  EXPECT_LT(largest, std::size_t{1} << 17);
  EXPECT_GT(pieces, 1u);

  std::size_t calls = 0;
  // Accepts the first piece and refuses the second, so the failure falls in the middle of the
  // first key.
  kalmora::regfile::Exporter refused([&](std::string_view) { return ++calls > 1 ? false : true; });
  EXPECT_FALSE(refused.Key(keys[0]));
  EXPECT_FALSE(refused.Key(keys[1]));
  EXPECT_FALSE(refused.Finish());
  // The refusal sticks: had the second key or Finish tried the sink again, the count would be
  // above 2.
  EXPECT_EQ(calls, 2u);
}

// A name sits on one line of the file, so a line break or nul in it is refused. In value data both
// are allowed, as Sample shows.
TEST(RegFileExport, RefusesNamesAFileCannotHold) {
  for (const auto& keys : std::vector<std::vector<ExportKey>>{
           {{kK + "\\a\nb", {}}}, {{kK, {{"a\r", 1, "x\0"s}}}}, {{kK, {{"a\0b"s, 1, "x\0"s}}}}}) {
    const auto exported = kalmora::regfile::Export(keys);
    EXPECT_FALSE(exported.ok());
    EXPECT_TRUE(exported.bytes.empty());
  }
}

}  // namespace
