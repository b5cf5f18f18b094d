#pragma once

#include <cstdint>
#include <string_view>

#include "ini/IniText.h"

namespace kalmora::ini {

// The profile functions' answers as they land in a caller's buffer of size bytes. reader is the
// file's text, or null for a file that cannot be read; nothing is ever written at or past size, and
// a size of 0 writes nothing.

// The listed names of the first section named section, each NUL-terminated, then one more NUL;
// returns the bytes before that final NUL. A list that needs the whole buffer or more is cut: the
// names that fit (the last possibly cut short), then NULs in both final bytes, and size - 2 returned.
// A list whose first name is empty reads as no list: 0, with the first two bytes NUL.
std::uint32_t KeyNamesInto(IniReader* reader, std::string_view section, char* buffer, std::uint32_t size);

// A packed list (names each NUL-terminated) as the key list lands in the buffer: whole when it fits with
// its final NUL, otherwise cut as above; an empty list reads 0 with the first two bytes NUL.
std::uint32_t PackedListInto(std::string_view packed, char* buffer, std::uint32_t size);

// The value of key in section, with both names trimmed as the file's are, cut to size - 1 bytes and
// NUL-terminated; returns its length. A missing value is "".
std::uint32_t ValueInto(IniReader* reader, std::string_view section, std::string_view key, char* buffer,
                        std::uint32_t size);

}  // namespace kalmora::ini
