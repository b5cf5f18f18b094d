#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalmora::ini {

// One key=value line of a section. Names starting with ';' are comment lines: readable by that name
// but never listed, as on the platform.
struct IniEntry {
  std::string name;
  std::string value;
  bool listed = true;
};

// A section from its header line up to the next header line; begin and end are byte offsets into
// the file as it is on disk, so an erase can cut out exactly these lines.
struct IniSection {
  std::string name;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<IniEntry> entries;
};

// The sections of a file in file order. Entries before the first header belong to none.
struct IniDocument {
  std::vector<IniSection> sections;
};

// Whether a file's bytes are UTF-16 text: they open with its BOM, in either byte order.
bool IsUtf16(std::string_view bytes);

// Parses the bytes of a file. A UTF-8 BOM is skipped; UTF-16 with a BOM is read as UTF-16 and its
// names and values are given as UTF-8; everything else is taken byte for byte.
IniDocument ParseIni(std::string_view bytes);

// A section's header line and extent, as ParseIni finds them, without its entries.
struct IniSpan {
  std::string_view name;  // points into the bytes given, or into storage for a UTF-16 file
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The sections of a file, found by their header lines alone: what an erase needs of a large file.
// storage holds the converted names of a UTF-16 file and must outlive the result.
std::vector<IniSpan> FindSections(std::string_view bytes, std::string& storage);

// The name of every header line of a file in file order, as FindSections finds them, none held: what a
// list of a large file's sections needs. A UTF-16 file's name is valid only during the call.
void ForEachSectionName(std::string_view bytes, const std::function<void(std::string_view name)>& visit);

// The byte ranges [first, second) that stay when every section named name (compared as names are
// compared) is cut out, in file order; none empty. Nothing when no section has that name.
using ByteRange = std::pair<std::size_t, std::size_t>;
std::optional<std::vector<ByteRange>> RangesWithoutSections(std::string_view bytes, std::string_view name);

// A file's text built as its bytes are read, for IniReader: a UTF-16 file is converted to UTF-8 a
// piece at a time, its lines joined by LF, so its bytes are never held whole beside the text; any
// other file is taken as it is, read straight into the text. Start, then Room and Took per read.
class IniTextReading {
 public:
  // size: the file's size as far as known; reserved, not touched, so only what is written takes memory.
  bool Start(std::size_t size);
  // Room for the next read (at least one byte), or null when no more can be held.
  char* Room(std::size_t& room);
  void Took(std::size_t got);
  // The text; a UTF-16 file's is marked as converted, so that IniReader takes it as UTF-8.
  std::string Finish();
  bool converted() const { return kind_ == Kind::kUtf16Le || kind_ == Kind::kUtf16Be; }

 private:
  enum class Kind { kUnknown, kBytes, kUtf16Le, kUtf16Be };
  void Convert(std::string_view units);

  Kind kind_ = Kind::kUnknown;
  std::size_t expected_ = 0;
  std::string text_;
  std::size_t have_ = 0;     // bytes of text_ read, while they are taken as they are
  std::string piece_;        // a UTF-16 file's bytes of the last read, after a byte of a unit cut by it
  std::size_t carried_ = 0;  // 0 or 1
  std::uint32_t high_ = 0;   // a high surrogate waiting for its pair
  bool after_cr_ = false;
  bool in_line_ = false;  // text since the last line end
};

// A file's sections as the profile functions read them, built as they are asked for. The headers are
// indexed when the text is given; a section's names only when a value of it is first asked. Names and
// values are views into the text, found again from an offset kept per name, so what is held beside
// the text stays a fraction of it: an index grows only within a quarter of the bytes it covers, and a
// name past that is looked for by scanning.
class IniReader {
 public:
  // Takes the file's bytes. A UTF-16 file is converted to UTF-8 once and its bytes let go, so that
  // the indexes are built beside one text only.
  explicit IniReader(std::string bytes);
  // Takes a text IniTextReading built.
  explicit IniReader(IniTextReading& reading);
  IniReader(const IniReader&) = delete;
  IniReader& operator=(const IniReader&) = delete;

  // The listed names of the first section named section, each followed by a NUL, as far as room
  // bytes hold them (the last name may be cut); whether the whole list fitted. written: bytes put in
  // out. The list is written from the text on each call, not held.
  bool KeyList(std::string_view section, char* out, std::size_t room, std::size_t& written);

  // The value of the first entry named key in the first section named section.
  std::optional<std::string_view> Value(std::string_view section, std::string_view key);

  // The first offset of each name, four bytes a name; see the class comment.
  struct FirstIndex {
    std::vector<std::uint32_t> slots;  // offset + 1 from the index's base; 0 is free
    std::size_t count = 0;
    std::size_t budget = 0;   // bytes the slots may take, old and new ones while growing
    std::string_view recent;  // the name last kept: a run of one name need not be looked up
  };

 private:
  struct Section {
    std::size_t body = 0;  // the end of the header line
    std::size_t end = 0;   // the next header line, or the end of the text
    bool indexed = false;
    FirstIndex keys;           // offsets from body
    std::size_t keys_end = 0;  // entries from here on are not in keys
  };

  void IndexHeaders();
  Section* Find(std::string_view name);
  std::string_view HeaderNameAt(std::size_t begin) const;

  std::string held_;
  std::string_view text_;
  std::size_t start_ = 0;  // after a UTF-8 BOM
  FirstIndex headers_;
  std::size_t headers_end_ = 0;                        // headers from here on are not in headers_
  std::unordered_map<std::size_t, Section> sections_;  // by header offset, as they are asked for
  Section* recent_ = nullptr;                          // the section last found, by its name in the text
  std::string_view recent_name_;
};

// Names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);

// Blanks, tabs, VT, FF and Ctrl-Z, which the platform trims around names and values.
bool IsIniSpace(char c);
std::string_view TrimIniSpace(std::string_view text);

}  // namespace kalmora::ini
