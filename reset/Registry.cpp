#include "reset/Registry.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry_roots.h"

namespace kalmora::reset {

using platform::KeyHandle;

TRegistry::TRegistry(platform::Registry& registry) : registry_(registry), root_(platform::kCurrentUser) {}

TRegistry::~TRegistry() { registry_.EndPass(); }

std::optional<KeyHandle> RootOfName(std::string_view value) {
  for (const platform::RegistryRoot& entry : platform::kRegistryRoots) {
    if (value == entry.name) return entry.handle;
  }
  return std::nullopt;
}

std::string_view NameOfRoot(KeyHandle root) {
  for (const platform::RegistryRoot& entry : platform::kRegistryRoots) {
    if (root == entry.handle) return entry.name;
  }
  return {};
}

void TRegistry::SelectRoot(const std::string& value) {
  if (const auto root = RootOfName(value)) root_ = *root;
}

void TRegistry::DeleteKey(const std::string& path) {
  registry_.BeginRemoval();
  RemoveKeyTree(registry_, root_, path);
  registry_.EndRemoval();
}

void RemoveKeyTree(platform::Registry& registry, KeyHandle base, std::string path) {
  if (!path.empty() && path.front() == '\\') path.erase(0, 1);
  // Empty or only backslashes names the base itself: a missing or misspelled script value reads as
  // "", and removing it would wipe a whole root.
  if (path.find_first_not_of('\\') == std::string::npos) return;

  const KeyHandle key = registry.OpenKey(base, path);
  if (key.valid()) {
    if (const auto info = registry.QueryKeyInfo(key)) {
      std::vector<char> name(static_cast<std::size_t>(info->max_subkey_length) + 1);
      // From the last index down: deleting keeps the indices not yet visited valid.
      for (std::int64_t index = static_cast<std::int64_t>(info->subkey_count) - 1; index >= 0; --index) {
        auto length = static_cast<std::uint32_t>(name.size());
        if (registry.EnumSubKey(key, static_cast<std::uint32_t>(index), name.data(), length)) {
          RemoveKeyTree(registry, key, std::string(name.data(), length));
        }
      }
    }
    registry.CloseKey(key);
  }
  registry.DeleteKey(base, path);
}

}  // namespace kalmora::reset
