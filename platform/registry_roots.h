#pragma once

// The predefined roots by their full names, in one table for the engine's root selection and the
// Linux store's fixed root rows.

#include <array>
#include <string_view>

#include "platform/registry.h"

namespace kalmora::platform {

struct RegistryRoot {
  KeyHandle handle;
  std::string_view name;
};

inline constexpr std::array<RegistryRoot, 6> kRegistryRoots{{
    {kClassesRoot, "HKEY_CLASSES_ROOT"},
    {kCurrentUser, "HKEY_CURRENT_USER"},
    {kLocalMachine, "HKEY_LOCAL_MACHINE"},
    {kUsers, "HKEY_USERS"},
    {kCurrentConfig, "HKEY_CURRENT_CONFIG"},
    {kDynData, "HKEY_DYN_DATA"},
}};

}  // namespace kalmora::platform
