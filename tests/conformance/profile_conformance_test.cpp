// The profile functions as the engine calls them, against the rules the platform's implementation
// follows. The Windows build runs this file against the platform itself; rows where our Linux engine
// differs on purpose carry an expectation per build.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "reset/IniFiles.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

using namespace std::string_literals;
using reset::kKeyListBufferSize;
using reset::kValueBufferSize;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// The build's own spelling of "ü" after a read: the platform converts to code page 1252, our engine
// passes UTF-8 on.
#ifdef _WIN32
const std::string kUUmlautRead = "\xFC";
#else
// UTF-16 sources are held to the same expectation: the single unit 00FC comes out as these two
// bytes.
const std::string kUUmlautRead = "\xC3\xBC";
#endif

// The two fields can disagree on purpose. For the names "x", "" and "y" the call returns 2 + 1 + 2
// = 5, yet names holds only "x", because the walk ends at the empty one.
struct NameList {
  std::uint32_t returned = 0;
  std::vector<std::string> names;  // as the engine walks them: up to the first empty one
};

// Reads the key list into a full-size buffer and splits it at the NULs. For "a", "b" the buffer
// holds a, NUL, b, NUL, NUL and the call returns 4; the walk takes one character at 0, one at 2,
// and stops when it reaches 4.
NameList ReadNames(const std::string& file, const std::string& section) {
  // Filled with a letter, not zeros, so a terminator the call fails to write is not supplied by
  // the buffer itself.
  std::vector<char> buffer(kKeyListBufferSize, 'X');
  NameList list;
  list.returned = platform::DefaultProfile().ReadKeyNames(file, section, buffer.data(), kKeyListBufferSize);
  // Keeps the walk inside the buffer even if the returned count is too large.
  const std::size_t limit = std::min<std::size_t>(list.returned, kKeyListBufferSize - 1);
  std::size_t at = 0;
  while (at < limit) {
    std::size_t length = 0;
    while (at + length < limit && buffer[at + length] != '\0') ++length;
    if (length == 0) break;
    list.names.emplace_back(buffer.data() + at, length);
    // Steps over the terminator. After a name that runs up to the limit this goes one past it,
    // which the loop condition accepts.
    at += length + 1;
  }
  return list;
}

// Reads one value and checks the form of the result on the way: the count leaves room for a
// terminator, and the terminator stands right after the counted characters. A missing key, section
// or file comes back as "", the same as an empty value.
std::string ReadValue(const std::string& file, const std::string& section, const std::string& key) {
  std::vector<char> buffer(kValueBufferSize, 'X');
  const std::uint32_t copied =
      platform::DefaultProfile().ReadValue(file, section, key, buffer.data(), kValueBufferSize);
  EXPECT_LT(copied, kValueBufferSize);
  // A failed EXPECT does not stop the function, so the index is clamped here and in the return to
  // stay inside the buffer.
  EXPECT_EQ(buffer[std::min<std::size_t>(copied, kValueBufferSize - 1)], '\0');
  return std::string(buffer.data(), std::min<std::size_t>(copied, kValueBufferSize - 1));
}

// UTF-16 text from code units, with a byte order mark unless told otherwise.
std::string Utf16(const std::u16string& text, bool big_endian, bool bom = true) {
  std::string out;
  // Splits a unit into its two bytes and appends them in the chosen order: 00FC becomes 00 FC in
  // big-endian and FC 00 in little-endian. The string therefore contains NUL bytes and has to be
  // handled by its length.
  const auto put = [&](char16_t unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  };
  // Going through the same function gives the mark the right order too: FF FE for little-endian,
  // FE FF for big-endian.
  if (bom) put(0xFEFF);
  for (const char16_t unit : text) put(unit);
  return out;
}

struct ValueCase {
  std::string key;
  std::string value;
};

// One file with the expected answers for one asked section. The content is a std::string because
// some rows contain NUL bytes, which a plain C string would end at.
struct ReadCase {
  const char* label;
  std::string content;
  std::string section;
  // Every listed name in order, empty ones included; the walk stops at the first empty one.
  std::vector<std::string> names;
  std::vector<ValueCase> values;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Failures then show the label and not the raw bytes of the row.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ProfileReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileReadTest, ListsAndReadsAsThePlatform) {
  const ReadCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, c.content);

  // The expected return value counts each listed name plus its NUL, but not the final NUL of the
  // list. Empty names add 1 to it, although the walk never gets past the first of them.
  std::uint32_t need = 0;
  std::vector<std::string> walked;
  bool stopped = false;
  for (const std::string& name : c.names) {
    need += static_cast<std::uint32_t>(name.size()) + 1;
    // The flag stays set, so names after an empty one still count towards need but are not
    // expected from the walk.
    if (name.empty()) stopped = true;
    if (!stopped) walked.push_back(name);
  }
  const NameList list = ReadNames(file, c.section);
  EXPECT_EQ(list.returned, need);
  EXPECT_EQ(list.names, walked);
  for (const ValueCase& v : c.values) {
    EXPECT_EQ(ReadValue(file, c.section, v.key), v.value) << "key |" << v.key << "|";
  }
}

// Longer than the longest value a read returns in these tests, to show that key names are not held
// to that limit. It is defined ahead of the table that uses it, because objects in one source file
// are initialized in order.
const std::string kLongKey(3000, 'k');

// Line ends may be CR, LF or any run of them, since blank lines are skipped. Only one byte order
// mark is dropped: a second one stays in front of the bracket, so the line is no header. The NUL
// row fixes the order of steps: in "abc \0def  " the outer blanks go first and the cut at NUL
// follows, which leaves "abc " with its blank; the quoted value is cut before its quotes are
// looked at, so the opening quote stays. Byte 1A is trimmed at the ends like a blank but kept
// inside, while 01 is kept everywhere.
const ReadCase kLinesAndText[] = {
    ReadCase{"line_ends",
             "[S]\na=1\r\nb=2\rc=3\r\r\n\r\rd=4\n",
             "S",
             {"a", "b", "c", "d"},
             {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
    ReadCase{"last_line_without_end", "[S]\na=1\nb=last one", "S", {"a", "b"}, {{"b", "last one"}}},
    ReadCase{"utf8_bom", "\xEF\xBB\xBF[S]\na=\xC3\xBC\n", "S", {"a"}, {{"a", kUUmlautRead}}},
    ReadCase{"two_utf8_boms", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\na=1\n", "S", {}, {{"a", ""}}},
    ReadCase{"utf16le_bom",
             Utf16(u"[S]\r\na=\u00FC\r\nb = \"q\"\r\n", false),
             "S",
             {"a", "b"},
             {{"a", kUUmlautRead}, {"b", "q"}}},
    ReadCase{"utf16be_bom", Utf16(u"[S]\na=\u00FC\n", true), "S", {"a"}, {{"a", kUUmlautRead}}},
    ReadCase{"utf16_without_bom", Utf16(u"[S]\r\na=1\r\n", false, false), "S", {}, {{"a", ""}}},
    ReadCase{"eight_bit_bytes",
             "[S]\na=\xFC\x80\xFF\n\xE4=2\n",
             "S",
             {"a", "\xE4"},
             {{"a", "\xFC\x80\xFF"}, {"\xE4", "2"}}},
    ReadCase{"nul_ends_name_and_value",
             "[S]\nk\0ey=1\na=abc\0def\nz=abc \0def  \nq=\"abc\0def\"\n"s,
             "S",
             {"k", "a", "z", "q"},
             {{"k", "1"}, {"a", "abc"}, {"z", "abc "}, {"q", "\"abc"}}},
    ReadCase{"control_characters",
             "[S]\na=x\x1Ay\x01z\x7F\nb=\x1A v \x1A\nc=\x01w\x01\n",
             "S",
             {"a", "b", "c"},
             {{"a", "x\x1Ay\x01z\x7F"}, {"b", "v"}, {"c", "\x01w\x01"}}},
    ReadCase{"blank_lines", "[S]\n\n   \n\t\t\na=1\n \t \nb=2\n", "S", {"a", "b"}, {{"b", "2"}}}};
INSTANTIATE_TEST_SUITE_P(LinesAndText, ProfileReadTest, ::testing::ValuesIn(kLinesAndText));

// A header's name runs to the last closing bracket on its line, so "[DeleteDat]x]" is named
// "DeleteDat]x"; text after that bracket is ignored. Names match without regard to case, and
// blanks just inside the brackets are dropped. Only the first matching section is read, even if it
// is empty. A line with no closing bracket is not a header, so the keys below it still belong to
// the section above. A bracketed line is a header even with an equals sign after it, which is why
// "b" has no keys in its row.
const ReadCase kSections[] = {
    ReadCase{"lower_case", "[deletedat]\na=1\n", "DeleteDat", {"a"}, {{"a", "1"}}},
    ReadCase{"upper_case", "[DELETEDAT]\na=1\n", "DeleteDat", {"a"}, {{"a", "1"}}},
    ReadCase{"blanks_inside", "[ DeleteDat ]\na=1\n", "DeleteDat", {"a"}, {{"a", "1"}}},
    ReadCase{"tabs_inside", "[\tDeleteIni\t]\na=1\n", "DeleteIni", {"a"}, {{"a", "1"}}},
    ReadCase{"blanks_before", "  [DeleteDat]\na=1\n", "DeleteDat", {"a"}, {{"a", "1"}}},
    ReadCase{"inner_blank", "[Delete Dat]\na=1\n", "DeleteDat", {}, {{"a", ""}}},
    // The key list takes the asked name as given; a value read trims it first.
    ReadCase{"asked_name_trimmed_for_values", "[DeleteDat]\na=1\n", " DeleteDat\t", {}, {{"a", "1"}}},
    ReadCase{"first_occurrence_counts", "[S]\na=1\n[s]\nb=2\na=9\n", "S", {"a"}, {{"a", "1"}, {"b", ""}}},
    ReadCase{"first_occurrence_empty", "[S]\n[S]\na=1\n", "S", {}, {{"a", ""}}},
    ReadCase{"name_to_last_bracket", "[Delete]Ini]\na=1\n", "Delete]Ini", {"a"}, {{"a", "1"}}},
    ReadCase{"name_to_last_bracket_2", "[DeleteDat]x]\na=1\n", "DeleteDat]x", {"a"}, {}},
    ReadCase{"not_to_first_bracket", "[DeleteDat]x]\na=1\n", "DeleteDat", {}, {}},
    ReadCase{"text_after_bracket", "[DeleteDat]junk\na=1\n", "DeleteDat", {"a"}, {{"a", "1"}}},
    ReadCase{"comment_after_bracket", "[CopyDat];c\na=1\n", "CopyDat", {"a"}, {{"a", "1"}}},
    ReadCase{"unclosed_header", "[A]\na=1\n[DeleteDat\nb=2\n", "A", {"a", "b"}, {{"b", "2"}}},
    ReadCase{"unclosed_header_no_section", "[A]\na=1\n[DeleteDat\nb=2\n", "DeleteDat", {}, {}},
    ReadCase{"header_with_equals", " [b]=y\n[c]=z\nk=1\n", "c", {"k"}, {{"k", "1"}}},
    ReadCase{"header_with_equals_2", " [b]=y\n[c]=z\nk=1\n", "b", {}, {}},
    ReadCase{"bracket_in_key", "[S]\na[1]=x\n", "S", {"a[1]"}, {{"a[1]", "x"}}},
    ReadCase{"nul_in_header", "[Dele\0teDat]\nd=1\n"s, "Dele", {"d"}, {{"d", "1"}}},
    ReadCase{"before_first_header", "top=1\n[S]\na=1\n", "S", {"a"}, {{"top", ""}}},
// An empty name: the platform reads the entries before the first header, our engine only a
// section headed [] (as its erase removes only that).
#ifdef _WIN32
    ReadCase{"empty_name", "top=1\n[]\ne=5\n[S]\na=1\n", "", {"top"}, {{"top", "1"}, {"e", ""}}}
#else
    ReadCase{"empty_name", "top=1\n[]\ne=5\n[S]\na=1\n", "", {"e"}, {{"top", ""}, {"e", "5"}}}
#endif
};
INSTANTIATE_TEST_SUITE_P(Sections, ProfileReadTest, ::testing::ValuesIn(kSections));

// An entry splits at its first equals sign, and both sides are trimmed. One pair of matching
// quotes around the whole value is then removed, so blanks inside the quotes survive and ""x""
// reads as "x" with a single pair. A lone or mismatched quote stays, as do quotes in key names.
// Lines starting with a semicolon are left out of the key list, yet asking for ";a" by name still
// finds its value. Duplicates are all listed, but a read returns the first match, ignoring case:
// Key, KEY and key all read as 1.
const ReadCase kKeysAndValues[] = {
    ReadCase{"trimmed",
             "[S]\n  a  =  C:\\x y\\a.txt  \n\t\v\fb\f\v\t=\t\v\f2\f\v\t\n",
             "S",
             {"a", "b"},
             {{"a", "C:\\x y\\a.txt"}, {"b", "2"}}},
    ReadCase{"asked_key_trimmed", "[S]\na=1\n", "S", {"a"}, {{" a\t", "1"}}},
    ReadCase{"inner_blanks", "[S]\nmy key = a  b\t c\n", "S", {"my key"}, {{"my key", "a  b\t c"}}},
    ReadCase{"no_equals", "[S]\nnoequals\na=1\n", "S", {"a"}, {{"noequals", ""}}},
    ReadCase{"empty_value", "[S]\na=\nb=2\n", "S", {"a", "b"}, {{"a", ""}, {"b", "2"}}},
    ReadCase{
        "empty_name_ends_walk", "[S]\nx=1\n=value\ny=2\n", "S", {"x", "", "y"}, {{"x", "1"}, {"y", "2"}}},
    // When the empty name comes first, the call returns 0: no name at all, though values still read.
    ReadCase{"empty_first_name", "[S]\n=value\nb=2\n", "S", {}, {{"b", "2"}}},
    ReadCase{"empty_first_listed_name", "[S]\n;c=1\n  =value\nb=2\n", "S", {}, {{";c", "1"}, {"b", "2"}}},
    ReadCase{"equals_in_value", "[S]\na=b=c\n", "S", {"a"}, {{"a", "b=c"}}},
    ReadCase{"comments", "[S]\n;a=1\n  ; x\nb=2\n", "S", {"b"}, {{";a", "1"}, {"b", "2"}}},
    ReadCase{"hash_is_a_key", "[S]\n#a=1\n", "S", {"#a"}, {{"#a", "1"}}},
    ReadCase{"no_inline_comment", "[S]\na=C:\\a.txt ; note\n", "S", {"a"}, {{"a", "C:\\a.txt ; note"}}},
    ReadCase{"quotes",
             "[S]\na=\"C:\\x y\\a.txt\"\nb='q w'\nc=\"\"\nd=\"  padded  \"\ne=  \" p \"  \n",
             "S",
             {"a", "b", "c", "d", "e"},
             {{"a", "C:\\x y\\a.txt"}, {"b", "q w"}, {"c", ""}, {"d", "  padded  "}, {"e", " p "}}},
    ReadCase{"unmatched_quotes",
             "[S]\na=\"abc'\nb=\"abc\nc=x \"y\" z\nd=\"v\" tail\ne=\"\"x\"\"\nf=\"\ng='\n",
             "S",
             {"a", "b", "c", "d", "e", "f", "g"},
             {{"a", "\"abc'"},
              {"b", "\"abc"},
              {"c", "x \"y\" z"},
              {"d", "\"v\" tail"},
              {"e", "\"x\""},
              {"f", "\""},
              {"g", "'"}}},
    ReadCase{"quotes_in_key", "[S]\n\"q\"=1\n'k'=2\n", "S", {"\"q\"", "'k'"}, {{"\"q\"", "1"}, {"'k'", "2"}}},
    ReadCase{"duplicate_keys", "[S]\na=1\nb=2\na=3\n", "S", {"a", "b", "a"}, {{"a", "1"}}},
    ReadCase{"keys_differing_in_case",
             "[S]\nKey=1\nKEY=2\nkey=3\n",
             "S",
             {"Key", "KEY", "key"},
             {{"Key", "1"}, {"KEY", "1"}, {"key", "1"}}},
    ReadCase{"odd_key_names",
             "[S]\nC:\\dir\\f=1\na b c=2\n..=3\n",
             "S",
             {"C:\\dir\\f", "a b c", ".."},
             {{"C:\\dir\\f", "1"}, {"a b c", "2"}, {"..", "3"}}},
    ReadCase{"long_key_name", "[S]\n" + kLongKey + "=v\n", "S", {kLongKey}, {{kLongKey, "v"}}},
    ReadCase{"missing_key_and_section", "[S]\na=1\n", "T", {}, {{"a", ""}}}};
INSTANTIATE_TEST_SUITE_P(KeysAndValues, ProfileReadTest, ::testing::ValuesIn(kKeysAndValues));

// A file that does not exist is no error for either read: the list is empty with a count of 0, and
// a value is "".
TEST(ProfileRead, MissingFileReadsAsNoSections) {
  ScratchDir dir;
  const NameList list = ReadNames(dir / "none.ini", "S");
  EXPECT_EQ(list.returned, 0u);
  EXPECT_TRUE(list.names.empty());
  EXPECT_EQ(ReadValue(dir / "none.ini", "S", "a"), "");
}

struct ValueLengthCase {
  const char* label;
  std::string line_value;  // as written after "a="
  std::string expected;
};

void PrintTo(const ValueLengthCase& c, std::ostream* os) { *os << c.label; }

class ProfileValueLimitTest : public ::testing::TestWithParam<ValueLengthCase> {};

// The second key shows that an overlong line is consumed whole: its tail must not be taken for a
// new line or hide the entry after it.
TEST_P(ProfileValueLimitTest, CutToTheBuffer) {
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\r\na=" + GetParam().line_value + "\r\nb=after\r\n");
  EXPECT_EQ(ReadValue(file, "S", "a"), GetParam().expected);
  EXPECT_EQ(ReadValue(file, "S", "b"), "after");
}

// Repeats the alphabet, so a shorter pattern is always the beginning of a longer one and the
// expected cut of Pattern(3000) is simply Pattern(2047). It has no blanks or quotes that trimming
// could remove.
std::string Pattern(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// At most 2,047 characters come back, and longer values are cut without an error. Trimming comes
// before the cut, so the 100 leading blanks take no room. The quoted row has 2,049 characters as
// written and fits only once its quotes are gone, which is where the two builds part.
const ValueLengthCase kValueLimits[] = {
    ValueLengthCase{"fits", Pattern(2046), Pattern(2046)},
    ValueLengthCase{"len_2047", Pattern(2047), Pattern(2047)},
    ValueLengthCase{"len_2048", Pattern(2048), Pattern(2047)},
    ValueLengthCase{"len_3000", Pattern(3000), Pattern(2047)},
    ValueLengthCase{"len_70000", Pattern(70000), Pattern(2047)},
    ValueLengthCase{"trimmed_before_cut", std::string(100, ' ') + Pattern(3000) + "   ", Pattern(2047)},
// The platform loses the last inner character of a quoted value that just fits.
#ifdef _WIN32
    ValueLengthCase{"quoted_2047", "\"" + Pattern(2047) + "\"", Pattern(2046)}
#else
    ValueLengthCase{"quoted_2047", "\"" + Pattern(2047) + "\"", Pattern(2047)}
#endif
};
INSTANTIATE_TEST_SUITE_P(BufferLimits, ProfileValueLimitTest, ::testing::ValuesIn(kValueLimits));

// Names of 99 characters, then one of whatever length makes the list need exactly need bytes.
std::vector<std::string> NamesNeeding(std::size_t need) {
  std::vector<std::string> names;
  std::size_t left = need - 1;  // the final NUL
  int index = 0;
  while (left > 0) {
    // Taking 100 bytes only while at least 200 are left means the last name never gets too short
    // for its prefix. For a need of 16,384, 16,383 bytes remain after the final NUL: 162 names use
    // 16,200 and the last has 182 characters plus its NUL.
    const std::size_t length = left >= 200 ? 99 : left - 1;
    std::string name = "k";
    // The running number keeps the names distinct, so reading one of them cannot find the value of
    // another.
    name += std::to_string(index++);
    name += '_';
    // Pads the name to its length. A length below that of the prefix would cut the number off and
    // could make names equal.
    name.resize(length, 'n');
    names.push_back(name);
    left -= length + 1;
  }
  return names;
}

class ProfileKeyListLimitTest : public ::testing::TestWithParam<std::size_t> {};

// Writes a section whose key list needs a known number of bytes and checks both the raw buffer and
// the engine's walk over it. Each need counts the final NUL, which the return value leaves out: a
// need of 100 is one name of 98 characters and returns 99.
TEST_P(ProfileKeyListLimitTest, CutAtTheBufferEdge) {
  const std::size_t need = GetParam();
  const std::vector<std::string> names = NamesNeeding(need);
  std::string content = "[S]\r\n";
  std::string full;  // the whole list as the platform lays it out
  for (const std::string& name : names) {
    content += name + "=v\r\n";
    full += name + '\0';
  }
  full += '\0';
  // Checks the helper before the interface, as the expectations below would mean nothing with a
  // list of another size.
  ASSERT_EQ(full.size(), need);
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, content);

  std::vector<char> buffer(kKeyListBufferSize, 'X');
  const std::uint32_t returned =
      platform::DefaultProfile().ReadKeyNames(file, "S", buffer.data(), kKeyListBufferSize);
  // A list that needs exactly the whole buffer is already treated as too long: it returns two less
  // than the buffer size, not one less.
  if (need <= kKeyListBufferSize - 1) {
    EXPECT_EQ(returned, need - 1);
    EXPECT_EQ(std::string(buffer.data(), need), full);
    return;
  }
  EXPECT_EQ(returned, kKeyListBufferSize - 2);
  // The cut goes by bytes, not by names, so it can fall in the middle of one. The NUL checked next
  // ends whatever part is left.
  EXPECT_EQ(std::string(buffer.data(), kKeyListBufferSize - 2), full.substr(0, kKeyListBufferSize - 2));
  EXPECT_EQ(buffer[kKeyListBufferSize - 2], '\0');
#ifdef _WIN32
  EXPECT_EQ(buffer[kKeyListBufferSize - 1], 'X');  // the platform leaves the last byte unwritten
#else
  EXPECT_EQ(buffer[kKeyListBufferSize - 1], '\0');
#endif

  // The walk sees the names up to the cut; a name cut short reads as "" unless it is also whole.
  const NameList list = ReadNames(file, "S");
  ASSERT_FALSE(list.names.empty());
  // Every name before the last must be intact. Adding 1 on the left avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < list.names.size(); ++i) EXPECT_EQ(list.names[i], names[i]);
  const std::string& last = list.names.back();
  const std::string& whole = names[list.names.size() - 1];
  EXPECT_EQ(whole.compare(0, last.size(), last), 0);
  // If the need equals the buffer size, the cut drops only the last name's NUL and the final one,
  // so that name is whole and reads "v". With one byte more it loses its last character, and no
  // key has the shortened name.
  EXPECT_EQ(ReadValue(file, "S", last), last == whole ? "v" : "");
}

// Neighbouring sizes lengthen the last name by one character each, which moves the end of the list
// past the buffer edge byte by byte. The larger ones put whole names beyond the cut.
INSTANTIATE_TEST_SUITE_P(BufferLimits, ProfileKeyListLimitTest,
                         ::testing::Values(100, 16382, 16383, 16384, 16385, 16386, 16450, 20000, 70001));

struct EraseCase {
  const char* label;
  std::string before;
  std::string section;
  std::string after;  // our engine's file, byte for byte
  // The platform rewrites the file in its own form; where it does not either, the bytes are checked on
  // both builds.
  bool platform_bytes_too;
  // Each inner list is indexed at 0, 1 and 2 without a check, so a row must supply all three
  // strings.
  std::vector<std::vector<std::string>> reads_after;  // {section, key, value}
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.label; }

class ProfileEraseTest : public ::testing::TestWithParam<EraseCase> {};

// Success is expected on each row, including those where no section matches. Bytes are compared
// where the build promises them; the reads run on both builds and show that the remaining sections
// can still be found.
TEST_P(ProfileEraseTest, RemovesTheSectionOnly) {
  const EraseCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, c.before);
  EXPECT_TRUE(platform::DefaultProfile().EraseSection(file, c.section));
#ifdef _WIN32
  if (c.platform_bytes_too) {
    EXPECT_EQ(ReadBytes(file), c.after);
  }
#else
  EXPECT_EQ(ReadBytes(file), c.after);
#endif
  for (const auto& read : c.reads_after) {
    EXPECT_EQ(ReadValue(file, read[0], read[1]), read[2]) << "[" << read[0] << "] " << read[1];
  }
}

// A section reaches from its header to the next valid header. Comments inside it go too, while a
// comment just above its header belongs to the section before and stays. An unclosed "[A" is no
// header, so that line and x=2 vanish along with B. Everything outside the section keeps its
// bytes, line ends, encoding and byte order mark, even when the first section is removed. Header
// names match without case and with inner blanks dropped, but the asked name is taken as given: "
// B" matches nothing, and the file stays as it was.
const EraseCase kEraseCases[] = {
    EraseCase{"middle_section",
              "[A]\r\na=1\r\n; before B\r\n[B]\r\nb=2\r\n; in B\r\n\r\nb2=3\r\n[C]\r\nc=4\r\n",
              "B",
              "[A]\r\na=1\r\n; before B\r\n[C]\r\nc=4\r\n",
              false,
              {{"A", "a", "1"}, {"B", "b", ""}, {"B", "b2", ""}, {"C", "c", "4"}}},
    EraseCase{"matched_as_reads_match",
              "[A]\na=1\n  [ b ]\nb=2\n[C]\nc=3\n",
              "B",
              "[A]\na=1\n[C]\nc=3\n",
              false,
              {{"A", "a", "1"}, {"B", "b", ""}, {"C", "c", "3"}}},
    // The platform removes the first occurrence only, so a read then finds the second.
    EraseCase{"every_occurrence",
              "[B]\nb=1\n[A]\na=1\n[b]\nb=2\n",
              "B",
              "[A]\na=1\n",
              false,
#ifdef _WIN32
              {{"A", "a", "1"}, {"B", "b", "2"}}
#else
              {{"A", "a", "1"}, {"B", "b", ""}}
#endif
    },
    EraseCase{"other_bytes_kept",
              "x=0\n; top\n[A]\r\n  a  =  1  \r\n\r\n[B]\nb=2\r[C]\tc\n c = 3",
              "B",
              "x=0\n; top\n[A]\r\n  a  =  1  \r\n\r\n[C]\tc\n c = 3",
              false,
              {{"A", "a", "1"}, {"B", "b", ""}, {"C", "c", "3"}}},
    EraseCase{"last_section_without_line_end",
              "[A]\na=1\n[B]\nb=2",
              "B",
              "[A]\na=1\n",
              false,
              {{"A", "a", "1"}, {"B", "b", ""}}},
    EraseCase{"utf8_bom_kept",
              "\xEF\xBB\xBF[A]\na=1\n[B]\nb=2\n",
              "A",
              "\xEF\xBB\xBF[B]\nb=2\n",
              false,
              {{"A", "a", ""}, {"B", "b", "2"}}},
    EraseCase{"utf16le_kept",
              Utf16(u"[A]\r\na=1\r\n[B]\r\nb=2\r\n", false),
              "a",
              Utf16(u"[B]\r\nb=2\r\n", false),
              false,
              {{"A", "a", ""}, {"B", "b", "2"}}},
    EraseCase{"utf16be_kept",
              Utf16(u"; c\n[A]\na=1\n[B]\nb=2\n", true),
              "B",
              Utf16(u"; c\n[A]\na=1\n", true),
              false,
              {{"A", "a", "1"}, {"B", "b", ""}}},
    EraseCase{"unclosed_header_goes_with_it",
              "[A]\na=1\n[B]\nb=1\n[A\nx=2\n[C]\nc=1",
              "B",
              "[A]\na=1\n[C]\nc=1",
              false,
              {{"A", "x", ""}, {"C", "c", "1"}}},
    EraseCase{"asked_name_not_trimmed",
              "[A]\na=1\n[B]\nb=2\n",
              " B",
              "[A]\na=1\n[B]\nb=2\n",
              true,
              {{"B", "b", "2"}}},
    EraseCase{"absent_not_rewritten", "[A]\n a = 1 \n", "B", "[A]\n a = 1 \n", true, {{"A", "a", "1"}}},
    EraseCase{"only_section", "[A]\r\na=1\r\n", "A", "", true, {{"A", "a", ""}}},
    // The platform also drops the entries before the first header.
    EraseCase{"empty_name", "top=1\n[A]\na=1\n[]\ne=5\n", "", "top=1\n[A]\na=1\n", false, {{"A", "a", "1"}}}};
INSTANTIATE_TEST_SUITE_P(Erase, ProfileEraseTest, ::testing::ValuesIn(kEraseCases));

class ProfileEraseRefusalTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  const std::string content_ = "[A]\r\na=1\r\n[B]\r\nb=2\r\n";
};

// Nothing to erase counts as success here, provided that the directory exists; the next test shows
// the other outcome.
TEST_F(ProfileEraseRefusalTest, MissingFileIsSuccessAndCreatesNothing) {
  const std::string file = dir_ / "none.ini";
  EXPECT_TRUE(platform::DefaultProfile().EraseSection(file, "A"));
  EXPECT_FALSE(testing::Exists(file));
}

// Unlike a missing file, a missing directory makes the erase fail, and the attempt must not create
// it.
TEST_F(ProfileEraseRefusalTest, MissingDirectoryIsRefused) {
  const std::string file = dir_ / "no-such-dir/a.ini";
  EXPECT_FALSE(platform::DefaultProfile().EraseSection(file, "A"));
  EXPECT_FALSE(testing::Exists(dir_ / "no-such-dir"));
}

TEST_F(ProfileEraseRefusalTest, DirectoryIsRefused) {
  std::filesystem::create_directory(dir_.path() / "d.ini");
  EXPECT_FALSE(platform::DefaultProfile().EraseSection(dir_ / "d.ini", "A"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "d.ini"));
}

// The refusal must leave the bytes alone and not disturb reading, so both the raw content and a
// value are checked afterwards.
TEST_F(ProfileEraseRefusalTest, ReadOnlyFileIsRefusedAndKept) {
  if (!testing::ReadOnlyBinds()) GTEST_SKIP() << "the read-only attribute does not bind here";
  const std::string file = dir_ / "ro.ini";
  WriteBytes(file, content_);
  testing::MarkReadOnly(file);
  EXPECT_FALSE(platform::DefaultProfile().EraseSection(file, "A"));
  EXPECT_EQ(ReadBytes(file), content_);
  EXPECT_EQ(ReadValue(file, "A", "a"), "1");
  // Windows does not delete a read-only file, so write permission is given back before dir_ is
  // destroyed.
  std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

// The engine never hands the platform an empty section name, whose erase would lose the entries
// before the first header; the pair goes on to its release as after any erase.
TEST_F(ProfileEraseRefusalTest, EngineSkipsAnEmptySectionName) {
  // Holds both things an empty name could stand for, the entry before the first header and a
  // section headed [], so unchanged bytes show that neither was removed.
  const std::string content = "top=keep me\n[A]\na=1\n[]\ne=5\n";
  const std::string writable = dir_ / "t.ini";
  const std::string read_only = dir_ / "ro.ini";
  WriteBytes(writable, content);
  WriteBytes(read_only, content);
  testing::MarkReadOnly(read_only);
  // The read-only copy adds a second check: an erase that did reach the platform could be refused
  // there, and the engine must neither throw nor change the file. The expectations hold whether or
  // not the mark binds, so there is no skip.
  for (const std::string& file : {writable, read_only}) {
    reset::TIniFile ini(platform::DefaultProfile(), file);
    EXPECT_NO_THROW(ini.EraseSection("")) << file;
    ini.Release();
    EXPECT_EQ(ReadBytes(file), content) << file;
  }
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// The result of Flush differs between the builds, so callers cannot take it as a sign of trouble.
// What both share is that the file's bytes do not change.
TEST_F(ProfileEraseRefusalTest, ReleaseResult) {
  const std::string file = dir_ / "t.ini";
  WriteBytes(file, content_);
#ifdef _WIN32
  EXPECT_FALSE(platform::DefaultProfile().Flush(file));  // the platform reports failure; it is ignored
#else
  EXPECT_TRUE(platform::DefaultProfile().Flush(file));
#endif
  EXPECT_EQ(ReadBytes(file), content_);
}

}  // namespace
}  // namespace kalmora
