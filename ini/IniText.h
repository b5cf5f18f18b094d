#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// The byte ranges [first, second) that stay when every section named name (compared as names are
// compared) is cut out, in file order; none empty. Nothing when no section has that name.
using ByteRange = std::pair<std::size_t, std::size_t>;
std::optional<std::vector<ByteRange>> RangesWithoutSections(std::string_view bytes, std::string_view name);

// Names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);

// Blanks, tabs, VT, FF and Ctrl-Z, which the platform trims around names and values.
bool IsIniSpace(char c);
std::string_view TrimIniSpace(std::string_view text);

}  // namespace kalmora::ini
