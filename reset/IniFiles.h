#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace kalmora::reset {

inline constexpr std::uint32_t kKeyListBufferSize = 16384;
inline constexpr std::uint32_t kValueBufferSize = 2048;

// Appends the names of a returned key list to list as the run walks them: up to the first empty name
// or the end of what was returned.
void AppendKeyNames(std::string_view returned, std::vector<std::string>& list);

// The one error the engine raises: a section erase that the platform refused.
class EIniFileException : public std::runtime_error {
 public:
  explicit EIniFileException(const std::string& file_name);
};

// A handle on an INI file by name. Creating it touches nothing on disk; every operation goes to the
// profile functions with the file name. Release is explicit: a handle left by an error is not flushed.
class TIniFile {
 public:
  TIniFile(platform::Profile& profile, std::string file_name);

  const std::string& FileName() const { return file_name_; }
  // Replaces list with the section's key names in file order, one whole name per entry.
  void ReadSection(const std::string& section, std::vector<std::string>& list);
  // The value, cut to kValueBufferSize - 1 characters; "" for a missing key.
  std::string ReadString(const std::string& section, const std::string& key);
  // Throws EIniFileException when the platform refuses the write. An empty name is skipped: nothing
  // is written and nothing thrown.
  void EraseSection(const std::string& section);
  // Tells the platform to write out cached changes of the file.
  void Release();

 private:
  platform::Profile& profile_;
  std::string file_name_;
};

}  // namespace kalmora::reset
