#include "ini/ProfileBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace kalmora::ini {

std::uint32_t KeyNamesInto(IniReader* reader, std::string_view section, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  std::size_t written = 0;
  bool whole = true;
  if (reader != nullptr) {
    try {
      whole = reader->KeyList(section, buffer, base::PackedRoom(size), written);
    } catch (const std::bad_alloc&) {
      // What cannot be held reads as a file that cannot be read.
      written = 0;
    }
  }
  return base::EndPackedList(buffer, size, written, whole);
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
