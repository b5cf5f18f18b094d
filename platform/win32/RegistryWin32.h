#pragma once

#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace kalmora::platform {

// The registry functions of advapi32. Keys opened through OpenKey are the caller's to close; the
// admin calls close what they open.
class RegistryWin32 final : public Registry, public RegistryAdmin {
 public:
  KeyHandle OpenKey(KeyHandle base, const std::string& path) override;
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override;
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(KeyHandle base, const std::string& path) override;
  bool CloseKey(KeyHandle key) override;

  bool CreateKey(KeyHandle root, const std::string& path) override;
  bool KeyExists(KeyHandle root, const std::string& path) override;
  bool SetValue(KeyHandle root, const std::string& path, const std::string& name, std::uint32_t type,
                std::string_view data) override;
  bool DeleteValue(KeyHandle root, const std::string& path, const std::string& name) override;
  std::optional<std::vector<std::string>> SubKeyNames(KeyHandle root, const std::string& path) override;
  std::optional<std::vector<RegistryValue>> Values(KeyHandle root, const std::string& path) override;
};

}  // namespace kalmora::platform
