#include "ini/ProfileBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace kalmora::ini {

std::uint32_t KeyNamesInto(IniReader* reader, std::string_view section, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // The list needs its names, their NULs and one more NUL. The platform counts a list that needs the
  // whole buffer as cut, and a cut list returns size - 2 with the last name possibly cut short.
  const std::size_t room = size >= 2 ? size - 2 : 0;
  std::size_t written = 0;
  bool whole = true;
  if (reader != nullptr) {
    try {
      whole = reader->KeyList(section, buffer, room, written);
    } catch (const std::bad_alloc&) {
      // What cannot be held reads as a file that cannot be read.
      written = 0;
    }
  }
  // A list whose first name is empty counts as no list, as on the platform.
  if (written == 0 || buffer[0] == '\0') {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  if (whole) {
    buffer[written] = '\0';
    return static_cast<std::uint32_t>(written);
  }
  // Both final bytes are written, unlike the platform, which leaves the last one as it was.
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

std::uint32_t PackedListInto(std::string_view packed, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  if (packed.empty() || size < 2) {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  if (packed.size() + 1 <= size - 1) {
    std::memcpy(buffer, packed.data(), packed.size());
    buffer[packed.size()] = '\0';
    return static_cast<std::uint32_t>(packed.size());
  }
  std::memcpy(buffer, packed.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

std::uint32_t ValueInto(IniReader* reader, std::string_view section, std::string_view key, char* buffer,
                        std::uint32_t size) {
  if (size == 0) return 0;
  // As on the platform, a value read trims the asked names as the file's names are trimmed; the key
  // list and the erase take the section name as given.
  std::optional<std::string_view> value;
  if (reader != nullptr) {
    try {
      value = reader->Value(TrimIniSpace(section), TrimIniSpace(key));
    } catch (const std::bad_alloc&) {
      value.reset();
    }
  }
  if (!value) {
    buffer[0] = '\0';
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(value->size(), size - 1);
  std::memcpy(buffer, value->data(), copied);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

}  // namespace kalmora::ini
