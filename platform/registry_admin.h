#pragma once

// Filling and inspecting a registry: what tests, benchmarks and kalmora-reg need and the engine never
// calls. Used from one thread. Every call opens and closes what it needs; no handle is handed out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/RegistryValue.h"
#include "platform/registry.h"

namespace kalmora::platform {

// The value types and a value's bytes, under the names the registry's callers know.
using base::kRegBinary, base::kRegDword, base::kRegDwordBigEndian, base::kRegExpandSz,
    base::kRegFullResourceDescriptor, base::kRegLink, base::kRegMultiSz, base::kRegNone, base::kRegQword,
    base::kRegResourceList, base::kRegResourceRequirementsList, base::kRegSz;
using base::RegistryValue;

// What refuses a key removal as a whole: an empty path component, a tree deeper than the registry
// holds, a registry this user may not change.
enum class RemovalRefusal { kNone, kInvalidPath, kTooDeep, kNotWritable };

class RegistryAdmin {
 public:
  RegistryAdmin() = default;
  RegistryAdmin(const RegistryAdmin&) = delete;
  RegistryAdmin& operator=(const RegistryAdmin&) = delete;
  virtual ~RegistryAdmin() = default;

  // Creates the key and every missing key above it (the Linux store creates itself on first use here).
  virtual bool CreateKey(KeyHandle root, const std::string& path) = 0;
  virtual bool KeyExists(KeyHandle root, const std::string& path) = 0;
  // Sets a typed value of an existing key; name "" is the default value.
  virtual bool SetValue(KeyHandle root, const std::string& path, const std::string& name, std::uint32_t type,
                        std::string_view data) = 0;
  // A REG_SZ value from text, the terminating NUL added.
  bool SetString(KeyHandle root, const std::string& path, const std::string& name, const std::string& text) {
    return SetValue(root, path, name, kRegSz, std::string_view(text.c_str(), text.size() + 1));
  }
  virtual bool DeleteValue(KeyHandle root, const std::string& path, const std::string& name) = 0;
  // Direct subkey names in enumeration order; nothing when the key does not exist.
  virtual std::optional<std::vector<std::string>> SubKeyNames(KeyHandle root, const std::string& path) = 0;
  // The key's values in case-insensitive name order; nothing when the key does not exist.
  virtual std::optional<std::vector<RegistryValue>> Values(KeyHandle root, const std::string& path) = 0;
  // Why a removal of the key's tree would be refused before it changes anything, decided by the same
  // check the removal makes; kNone when it would go ahead (whether the key exists is asked apart).
  virtual RemovalRefusal WhyRemovalRefused(KeyHandle root, const std::string& path) {
    (void)root;
    (void)path;
    return RemovalRefusal::kNone;
  }
};

// The same registry DefaultRegistry() names.
RegistryAdmin& DefaultRegistryAdmin();

// The same registry, for a program that only looks at it: every change refuses, and the Linux store's
// file is never written by its reads either, not even to migrate it or to set its log mode.
RegistryAdmin& LookingRegistryAdmin();

}  // namespace kalmora::platform
