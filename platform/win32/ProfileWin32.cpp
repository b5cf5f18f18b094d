/*
 * Forwards each profile call to one ANSI profile function of kernel32, handing the caller's buffer
 * and size straight through, so truncation and list layout are the platform's own.
 */
#include "platform/win32/ProfileWin32.h"

#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

std::uint32_t ProfileWin32::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                         std::uint32_t size) {
  // A null key name asks for the list of key names, each ended by a NUL, instead of one value.
  return GetPrivateProfileStringA(section.c_str(), nullptr, nullptr, buffer, size, file.c_str());
}

std::uint32_t ProfileWin32::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  return GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer, size, file.c_str());
}

bool ProfileWin32::EraseSection(const std::string& file, const std::string& section) {
  // A null key name drops the section together with its keys.
  return WritePrivateProfileStringA(section.c_str(), nullptr, nullptr, file.c_str()) != 0;
}

bool ProfileWin32::Flush(const std::string& file) {
  return WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.c_str()) != 0;
}

Profile& DefaultProfile() {
  static ProfileWin32 profile;
  return profile;
}

// The platform's profile reads never write.
Profile& LookingProfile() { return DefaultProfile(); }

const char* DefaultScript() { return ".\\Kalmora.ini"; }

}  // namespace kalmora::platform
