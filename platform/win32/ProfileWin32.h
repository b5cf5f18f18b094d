#pragma once

#include "platform/profile.h"

namespace kalmora::platform {

// The profile functions of kernel32, called as the engine names them.
class ProfileWin32 final : public Profile {
 public:
  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override;
  bool EraseSection(const std::string& file, const std::string& section) override;
  bool Flush(const std::string& file) override;
};

}  // namespace kalmora::platform
