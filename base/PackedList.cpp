/*
 * Writes and reads lists of NUL-terminated names in fixed-size buffers. PackedListInto copies the
 * names that fit and leaves the ending to EndPackedList, which also serves a caller that filled
 * the buffer itself; SplitPacked turns the reported bytes back into names.
 */
#include "base/PackedList.h"

#include <algorithm>
#include <cstring>

namespace kalmora::base {

std::uint32_t EndPackedList(char* buffer, std::uint32_t size, std::size_t written, bool whole) {
  if (size == 0) return 0;
  if (written == 0 || buffer[0] == '\0') {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  // The names "a" and "b" take 4 bytes: in a buffer of 10, buffer[4] gets the closing NUL and 4 is
  // returned.
  if (whole) {
    buffer[written] = '\0';
    return static_cast<std::uint32_t>(written);
  }
  // Both final bytes are written, unlike the platform, which leaves the last one as it was.
  buffer[size - 2] = '\0';
  // A size of 1 leaves no room for names, so the early return has already taken it and size - 2
  // cannot wrap here.
  buffer[size - 1] = '\0';
  return size - 2;
}

std::uint32_t PackedListInto(std::string_view packed, char* buffer, std::uint32_t size) {
  const std::size_t room = PackedRoom(size);
  const std::size_t written = std::min(packed.size(), room);
  if (written != 0) std::memcpy(buffer, packed.data(), written);
  return EndPackedList(buffer, size, written, packed.size() <= room);
}

std::vector<std::string> SplitPacked(std::string_view returned) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < returned.size()) {
    // A name cut short has no NUL; min then puts end at the end of the bytes, which also ends the
    // loop.
    const std::size_t end = std::min(returned.find('\0', at), returned.size());
    if (end == at) break;
    names.emplace_back(returned.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace kalmora::base
