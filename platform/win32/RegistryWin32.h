#pragma once

#include "platform/registry.h"

namespace kalmora::platform {

// The registry functions of advapi32. Keys opened through OpenKey are the caller's to close; the
// test-only calls close what they open.
class RegistryWin32 final : public Registry {
 public:
  KeyHandle OpenKey(KeyHandle base, const std::string& path) override;
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override;
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(KeyHandle base, const std::string& path) override;
  bool CloseKey(KeyHandle key) override;

  bool CreateKey(KeyHandle base, const std::string& path) override;
  bool SetValue(KeyHandle base, const std::string& path, const std::string& name,
                const std::string& data) override;
  bool KeyExists(KeyHandle base, const std::string& path) override;
};

}  // namespace kalmora::platform
