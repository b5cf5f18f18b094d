#pragma once

// A value's data as the platform's reg tool writes it on its command line (/d) and prints it (query).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_admin.h"

namespace kalmora::regtool {

// The type's name (REG_SZ, ...), or 0xN for a number without one.
std::string TypeText(std::uint32_t type);
// The type named, in any case; REG_DWORD_LITTLE_ENDIAN is REG_DWORD. Nothing for an unknown name.
std::optional<std::uint32_t> TypeOfName(std::string_view name);
// Whether add /t takes the type: those the platform's reg documents for it, and REG_NONE and REG_QWORD,
// which it also takes.
bool AddTakesType(std::uint32_t type);

// The bytes add /d DATA gives a value of the type (data absent: no /d). REG_MULTI_SZ items are separated
// by separator ("\0", the two characters, unless /s gives one). Fails with what is wrong.
std::string DataBytes(std::uint32_t type, const std::optional<std::string>& data, std::string_view separator);

// The data column of query: text as it is, numbers in 0x hex, everything else in hex digits;
// REG_MULTI_SZ items joined by separator.
std::string DataText(const platform::RegistryValue& value, std::string_view separator);

}  // namespace kalmora::regtool
