#pragma once

#include <cstdint>
#include <string_view>

#include "base/PackedList.h"
#include "ini/IniText.h"

namespace kalmora::ini {

// The profile functions' answers as they land in a caller's buffer of size bytes. reader is the
// file's text, or null for a file that cannot be read; nothing is ever written at or past size, and
// a size of 0 writes nothing.

// The listed names of the first section named section as a packed list (base/PackedList.h), packed and
// cut as the platform does.
std::uint32_t KeyNamesInto(IniReader* reader, std::string_view section, char* buffer, std::uint32_t size);

// Any other packed list, by the same rules.
using base::PackedListInto;

// The value of key in section, with both names trimmed as the file's are, cut to size - 1 bytes and
// NUL-terminated; returns its length. A missing value is "".
std::uint32_t ValueInto(IniReader* reader, std::string_view section, std::string_view key, char* buffer,
                        std::uint32_t size);

}  // namespace kalmora::ini
