#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"

namespace kalmora::testing {

// Kalmora.ini in the current directory, spelled as the program hands it to the engine on this build.
#ifdef _WIN32
inline const std::string kScriptFile = ".\\Kalmora.ini";
#else
inline const std::string kScriptFile = "./Kalmora.ini";
#endif

// A profile reader for tests that must not lean on the profile engine's rules: "[section]" headings and
// "key=value" lines read from the real file at every call, names compared exactly. Erase and flush
// change nothing.
class PlainProfile final : public platform::Profile {
 public:
  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override;
  bool EraseSection(const std::string& file, const std::string& section) override;
  bool Flush(const std::string& file) override;
};

// Files that refuse every call: for runs whose script names no file.
class RefusingFiles : public platform::Files {
 public:
  bool ClearAttributes(const std::string&) override { return false; }
  bool RemoveFile(const std::string&) override { return false; }
  platform::FileHandle OpenFile(const std::string&, platform::Access, std::uint32_t,
                                platform::Disposition) override {
    return {};
  }
  std::int64_t Seek(platform::FileHandle, std::int64_t, platform::SeekFrom) override { return -1; }
  std::int64_t Read(platform::FileHandle, void*, std::uint32_t) override { return -1; }
  std::int64_t Write(platform::FileHandle, const void*, std::uint32_t) override { return -1; }
  bool Truncate(platform::FileHandle) override { return false; }
  bool FlushToDisk(platform::FileHandle) override { return false; }
  bool Close(platform::FileHandle) override { return false; }
  bool Rename(const std::string&, const std::string&) override { return false; }
};

}  // namespace kalmora::testing
