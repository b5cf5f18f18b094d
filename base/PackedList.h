#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalmora::base {

// A packed list: names, each followed by a NUL, as the profile functions hand out key and section names.
// In a caller's buffer of size bytes a list ends with one more NUL and nothing is written at or past
// size. A list that needs the whole buffer or more is cut: the names that fit (the last possibly cut
// short), then NULs in both final bytes, and size - 2 returned. A list whose first name is empty is no
// list: 0, with the first two bytes NUL. A size of 0 writes nothing.

inline void AppendPacked(std::string& packed, std::string_view name) {
  packed.append(name);
  packed += '\0';
}

// The bytes of a buffer of size bytes that a list's names may take: all but the final two.
constexpr std::uint32_t PackedRoom(std::uint32_t size) { return size >= 2 ? size - 2 : 0; }

// Ends a list whose names are already in buffer: written bytes of them, at most PackedRoom(size); whole
// when every name fitted. Returns what the list's call returns: the bytes before its final NUL.
std::uint32_t EndPackedList(char* buffer, std::uint32_t size, std::size_t written, bool whole);

// The list packed as it lands in the buffer.
std::uint32_t PackedListInto(std::string_view packed, char* buffer, std::uint32_t size);

// The names of returned, the bytes a list's call reported, as a walk takes them: up to the first empty
// name or the end, a name cut at the end taken as far as it goes.
std::vector<std::string> SplitPacked(std::string_view returned);

}  // namespace kalmora::base
