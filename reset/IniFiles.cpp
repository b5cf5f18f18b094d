#include "reset/IniFiles.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/PackedList.h"

namespace kalmora::reset {

// The message is put together, not formatted: the path is the script's and may hold a '%'.
EIniFileException::EIniFileException(const std::string& file_name)
    : std::runtime_error("In " + file_name + " kann nicht geschrieben werden") {}

TIniFile::TIniFile(platform::Profile& profile, std::string file_name)
    : profile_(profile), file_name_(std::move(file_name)) {}

void TIniFile::ReadSection(const std::string& section, std::vector<std::string>& list) {
  std::vector<char> buffer(kKeyListBufferSize);
  const std::uint32_t returned = std::min(
      profile_.ReadKeyNames(file_name_, section, buffer.data(), kKeyListBufferSize), kKeyListBufferSize - 1);
  // Only the returned characters are read: a cut list may leave the buffer's last byte unwritten.
  list = base::SplitPacked(std::string_view(buffer.data(), returned));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key) {
  char buffer[kValueBufferSize];
  const std::uint32_t copied = profile_.ReadValue(file_name_, section, key, buffer, kValueBufferSize);
  return std::string(buffer, std::min(copied, kValueBufferSize - 1));
}

void TIniFile::EraseSection(const std::string& section) {
  // The platform's erase of "" also takes the entries before the first header and merges a "[]"
  // section into the one before it: a script's empty name erases nothing.
  if (section.empty()) return;
  if (!profile_.EraseSection(file_name_, section)) throw EIniFileException(file_name_);
}

void TIniFile::Release() { profile_.Flush(file_name_); }

}  // namespace kalmora::reset
