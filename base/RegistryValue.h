#pragma once

#include <cstdint>
#include <string>

namespace kalmora::base {

// The platform's value types, by their numbers.
inline constexpr std::uint32_t kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
                               kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSz = 7, kRegResourceList = 8,
                               kRegFullResourceDescriptor = 9, kRegResourceRequirementsList = 10,
                               kRegQword = 11;

// A value's bytes: the string types (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ) hold text as the
// platform's A functions return it, terminating NUL(s) included (UTF-8 in the Linux store); every other
// type holds its raw bytes (REG_DWORD: 4 bytes little-endian). The registry seams hold it and the .reg
// codec reads and writes it, so it lives below both.
struct RegistryValue {
  std::string name;
  std::uint32_t type = kRegSz;
  std::string data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

}  // namespace kalmora::base
