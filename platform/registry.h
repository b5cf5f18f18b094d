#pragma once

// The registry calls the engine's key removal makes, one method per platform function. Used from one
// thread. A key OpenKey hands out is the caller's to close with CloseKey; the roots are never closed.

#include <cstdint>
#include <optional>
#include <string>

namespace kalmora::platform {

// An open registry key as the backend names it; 0 (the default) is no key. The predefined roots have
// the platform's own values, so a backend can hand them on unchanged.
class KeyHandle {
 public:
  constexpr KeyHandle() = default;
  constexpr explicit KeyHandle(std::uintptr_t value) : value_(value) {}
  constexpr std::uintptr_t value() const { return value_; }
  constexpr bool valid() const { return value_ != 0; }
  friend constexpr bool operator==(KeyHandle, KeyHandle) = default;

 private:
  std::uintptr_t value_ = 0;
};

inline constexpr KeyHandle kClassesRoot{0x80000000u};
inline constexpr KeyHandle kCurrentUser{0x80000001u};
inline constexpr KeyHandle kLocalMachine{0x80000002u};
inline constexpr KeyHandle kUsers{0x80000003u};
inline constexpr KeyHandle kCurrentConfig{0x80000005u};
inline constexpr KeyHandle kDynData{0x80000006u};

struct KeyInfo {
  std::uint32_t subkey_count = 0;
  // Longest subkey name in characters, without the terminating NUL.
  std::uint32_t max_subkey_length = 0;
};

// The registry functions the key removal names, one method per call. Paths are backslash-separated
// bytes below a base key (a root or an open key).
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  virtual ~Registry() = default;

  // Opens the key at path below base with all access. An invalid handle on failure.
  virtual KeyHandle OpenKey(KeyHandle base, const std::string& path) = 0;
  // The key's subkey count and longest subkey name; nothing on failure.
  virtual std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) = 0;
  // Copies the name of the subkey at index (case-insensitive name order) into name, NUL-terminated.
  // length: in, the buffer's size in characters; out, the name's length without the NUL.
  // False when the index is out of range or the buffer too small; then length is unchanged.
  virtual bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) = 0;
  // Deletes the key at path below base with its values. Fails when it still has subkeys.
  virtual bool DeleteKey(KeyHandle base, const std::string& path) = 0;
  // Closes an opened key; the handle is invalid afterwards. Roots need no closing.
  virtual bool CloseKey(KeyHandle key) = 0;

  // One key tree's removal runs between these two, never nested: a backend may make its deletions one
  // change that lands whole or not at all, and one it refuses (RegistryAdmin::WhyRemovalRefused) opens
  // no key and deletes none. The platform's registry has no such bracket.
  virtual void BeginRemoval() {}
  virtual void EndRemoval() {}
  // The pass that used the registry has ended: a backend lets go of what it holds between calls.
  virtual void EndPass() {}
};

Registry& DefaultRegistry();

class RegistryWrapper : public Registry {
 public:
  explicit RegistryWrapper(Registry& target) : target_(target) {}

  KeyHandle OpenKey(KeyHandle base, const std::string& path) override { return target_.OpenKey(base, path); }
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override { return target_.QueryKeyInfo(key); }
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override {
    return target_.EnumSubKey(key, index, name, length);
  }
  bool DeleteKey(KeyHandle base, const std::string& path) override { return target_.DeleteKey(base, path); }
  bool CloseKey(KeyHandle key) override { return target_.CloseKey(key); }
  void BeginRemoval() override { target_.BeginRemoval(); }
  void EndRemoval() override { target_.EndRemoval(); }
  void EndPass() override { target_.EndPass(); }

 protected:
  Registry& target() { return target_; }

 private:
  Registry& target_;
};

}  // namespace kalmora::platform
