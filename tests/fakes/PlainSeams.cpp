/*
 * Reads profile files with a small parser of its own. SectionEntries goes through the whole file
 * at each read and nothing is cached, so a change on disk shows at the next call; the two read
 * methods only pack or copy what it returns.
 */
#include "tests/fakes/PlainSeams.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "base/PackedList.h"

namespace kalmora::testing {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened gives an empty list. Sections with the same name are joined, and
// duplicate keys stay in file order.
Entries SectionEntries(const std::string& file, const std::string& section) {
  Entries entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Binary mode keeps the CR of a CRLF line; left in, it would end up in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      const std::size_t close = line.find(']');
      // For "[Main]" close is 5, so four characters from index 1 give "Main". A heading without
      // "]" ends the current section.
      inside = close != std::string::npos && line.substr(1, close - 1) == section;
      continue;
    }
    const std::size_t equals = line.find('=');
    // Split at the first "=": "a=b=c" gives "a" and "b=c". A line with an empty key is dropped,
    // and blanks are not trimmed.
    if (inside && equals != std::string::npos && equals > 0) {
      entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return entries;
}

}  // namespace

std::uint32_t PlainProfile::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                         std::uint32_t size) {
  std::string packed;
  for (const auto& [key, value] : SectionEntries(file, section)) base::AppendPacked(packed, key);
  return base::PackedListInto(packed, buffer, size);
}

std::uint32_t PlainProfile::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  std::string value;
  for (const auto& [name, data] : SectionEntries(file, section)) {
    if (name == key) {
      value = data;
      break;
    }
  }
  const std::size_t copied = std::min<std::size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), copied);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

bool PlainProfile::EraseSection(const std::string&, const std::string&) { return true; }

bool PlainProfile::Flush(const std::string&) { return true; }

}  // namespace kalmora::testing
