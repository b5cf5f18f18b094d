/*
 * Carries registry calls to the ANSI functions of advapi32 and turns their status codes into a
 * bool, an optional or a default handle, so the reason for a failure is not passed on. Calls that
 * take an open handle leave closing to the caller, while the admin calls open a key by path, work
 * on it and close it through OpenedKey. One static RegistryWin32 stands behind both default
 * accessors, and the looking backend sends its reads to that same instance while answering false
 * to changes.
 */
#include "platform/win32/RegistryWin32.h"

#include <algorithm>

#include "base/AsciiCase.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

// KeyHandle carries the HKEY as an integer; this cast and the one in FromHkey are exact inverses,
// so a handle survives the round trip.
HKEY ToHkey(KeyHandle key) { return reinterpret_cast<HKEY>(key.value()); }

KeyHandle FromHkey(HKEY key) { return KeyHandle{reinterpret_cast<std::uintptr_t>(key)}; }

// Value names order without regard to ASCII case, as the store enumerates them.
unsigned char FoldedByte(char c) { return static_cast<unsigned char>(base::AsciiLower(c)); }

// A key this backend opens for itself, closed when it goes out of scope.
class OpenedKey {
 public:
  OpenedKey() = default;
  // A copy would close the same key a second time.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  HKEY get() const { return key_; }
  // For one open call per object: a second would overwrite the first handle without closing it.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

KeyHandle RegistryWin32::OpenKey(KeyHandle base, const std::string& path) {
  HKEY key = nullptr;
  // Full access is asked for, so a key the user may only read gives the default handle here,
  // although KeyExists, which asks for KEY_READ, can still find it.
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
  // The longest length leaves out the terminating NUL, so a name buffer for EnumSubKey needs one
  // character more.
  return KeyInfo{subkeys, longest};
}

bool RegistryWin32::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  // On entry length is the room in name, terminator included; on success it becomes the name's
  // length without it. The call works on a copy, so a failure leaves the caller's length as it
  // was. False stands for the end of the list as well as for an error.
  DWORD size = length;
  if (RegEnumKeyExA(ToHkey(key), index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  length = size;
  return true;
}

bool RegistryWin32::DeleteKey(KeyHandle base, const std::string& path) {
  // The platform refuses to delete a key that still has subkeys, so a tree has to be deleted from
  // its leaves up.
  return RegDeleteKeyA(ToHkey(base), path.c_str()) == ERROR_SUCCESS;
}

bool RegistryWin32::CloseKey(KeyHandle key) { return RegCloseKey(ToHkey(key)) == ERROR_SUCCESS; }

bool RegistryWin32::CreateKey(KeyHandle base, const std::string& path) {
  OpenedKey key;
  // Succeeds for a key that already exists too, and makes missing parents along the path. The
  // handle is wanted only so that it can be closed again.
  return RegCreateKeyExA(ToHkey(base), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, key.out(), nullptr) == ERROR_SUCCESS;
}

bool RegistryWin32::SetValue(KeyHandle base, const std::string& path, const std::string& name,
                             std::uint32_t type, std::string_view data) {
  OpenedKey key;
  // Opens but never creates: the key must exist before a value is set in it.
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return false;
  // The bytes are stored as given, so string data must bring its own terminating NUL.
  return RegSetValueExA(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

bool RegistryWin32::DeleteValue(KeyHandle base, const std::string& path, const std::string& name) {
  OpenedKey key;
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return false;
  return RegDeleteValueA(key.get(), name.c_str()) == ERROR_SUCCESS;
}

bool RegistryWin32::KeyExists(KeyHandle base, const std::string& path) {
  OpenedKey key;
  // False also covers a key that exists but may not be read.
  return RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

std::optional<std::vector<std::string>> RegistryWin32::SubKeyNames(KeyHandle base, const std::string& path) {
  OpenedKey key;
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return std::nullopt;
  DWORD count = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // One extra character for the NUL: a longest name of 8 needs a buffer of 9.
  std::string buffer(longest + 1, '\0');
  for (DWORD index = 0; index < count; ++index) {
    // Reset on each turn, because the call replaces it with the length of the name it found; after
    // a name of 3, a longer one would no longer fit.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegEnumKeyExA(key.get(), index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      // A partial list is never returned: a subkey removed since the count was taken also ends
      // here.
      return std::nullopt;
    }
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

std::optional<std::vector<RegistryValue>> RegistryWin32::Values(KeyHandle base, const std::string& path) {
  OpenedKey key;
  if (RegOpenKeyExA(ToHkey(base), path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return std::nullopt;
  DWORD count = 0;
  DWORD longest_name = 0;
  DWORD longest_data = 0;
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest_name,
                       &longest_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<RegistryValue> values;
  std::string name(longest_name + 1, '\0');
  // No extra byte here, unlike the name: the data size already counts any NUL stored with a
  // string.
  std::string data(longest_data, '\0');
  for (DWORD index = 0; index < count; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (RegEnumValueA(key.get(), index, name.data(), &name_size, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &data_size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // Built from explicit lengths, so NULs inside the data are kept.
    values.push_back({std::string(name.data(), name_size), type, std::string(data.data(), data_size)});
  }
  // The platform enumerates values in the order they were made.
  std::sort(values.begin(), values.end(), [](const RegistryValue& a, const RegistryValue& b) {
    // Folding puts "alpha" before "Zeta"; by plain bytes 'Z' (90) would come before 'a' (97).
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return FoldedByte(x) < FoldedByte(y); });
  });
  return values;
}

namespace {

RegistryWin32& DefaultBackend() {
  static RegistryWin32 registry;
  return registry;
}

// The reads of the registry itself; every change refused.
class LookingBackend final : public RegistryAdmin {
 public:
  // Answers as a failed create would, without reaching the registry.
  bool CreateKey(KeyHandle, const std::string&) override { return false; }
  bool KeyExists(KeyHandle root, const std::string& path) override {
    return DefaultBackend().KeyExists(root, path);
  }
  bool SetValue(KeyHandle, const std::string&, const std::string&, std::uint32_t, std::string_view) override {
    return false;
  }
  bool DeleteValue(KeyHandle, const std::string&, const std::string&) override { return false; }
  std::optional<std::vector<std::string>> SubKeyNames(KeyHandle root, const std::string& path) override {
    return DefaultBackend().SubKeyNames(root, path);
  }
  std::optional<std::vector<RegistryValue>> Values(KeyHandle root, const std::string& path) override {
    return DefaultBackend().Values(root, path);
  }
};

}  // namespace

// The same object as DefaultRegistryAdmin returns, seen through its other base.
Registry& DefaultRegistry() { return DefaultBackend(); }

RegistryAdmin& DefaultRegistryAdmin() { return DefaultBackend(); }

RegistryAdmin& LookingRegistryAdmin() {
  static LookingBackend registry;
  return registry;
}

}  // namespace kalmora::platform
