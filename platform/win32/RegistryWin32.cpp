#include "platform/win32/RegistryWin32.h"

#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

HKEY ToHkey(KeyHandle key) { return reinterpret_cast<HKEY>(key.value()); }

KeyHandle FromHkey(HKEY key) { return KeyHandle{reinterpret_cast<std::uintptr_t>(key)}; }

// A key this backend opens for itself, closed when it goes out of scope.
class OpenedKey {
 public:
  OpenedKey() = default;
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

KeyHandle RegistryWin32::OpenKey(KeyHandle base, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return KeyHandle{};
  return FromHkey(key);
}

std::optional<KeyInfo> RegistryWin32::QueryKeyInfo(KeyHandle key) {
  DWORD subkeys = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyA(ToHkey(key), nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return KeyInfo{subkeys, longest};
}

bool RegistryWin32::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  DWORD size = length;
  if (RegEnumKeyExA(ToHkey(key), index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  length = size;
  return true;
}

bool RegistryWin32::DeleteKey(KeyHandle base, const std::string& path) {
  return RegDeleteKeyA(ToHkey(base), path.c_str()) == ERROR_SUCCESS;
}

bool RegistryWin32::CloseKey(KeyHandle key) { return RegCloseKey(ToHkey(key)) == ERROR_SUCCESS; }

bool RegistryWin32::CreateKey(KeyHandle base, const std::string& path) {
  OpenedKey key;
  return RegCreateKeyExA(ToHkey(base), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, key.out(), nullptr) == ERROR_SUCCESS;
}

bool RegistryWin32::SetValue(KeyHandle base, const std::string& path, const std::string& name,
                             const std::string& data) {
  OpenedKey key;
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return false;
  // REG_SZ data carries its terminating NUL.
  return RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS;
}

bool RegistryWin32::KeyExists(KeyHandle base, const std::string& path) {
  OpenedKey key;
  return RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

Registry& DefaultRegistry() {
  static RegistryWin32 registry;
  return registry;
}

}  // namespace kalmora::platform
