#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/posix/EraseWriter.h"
#include "platform/profile.h"

namespace kalmora::platform::posix {

// The profile functions over INI files parsed here; every byte is read and written through files.
// Parsed files are cached by path. An entry stands while the file's stamp (device, inode, size,
// modification and change times) is unchanged and no write this process made through FilesPosix has
// touched that file since it was read; so a file changed or removed meanwhile reads as it now is,
// and the run's own writes are seen however coarse the clock. Erases go to an EraseWriter.
class ProfilePosix final : public Profile {
 public:
  explicit ProfilePosix(Files& files);
  ~ProfilePosix() override;

  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override;
  bool EraseSection(const std::string& file, const std::string& section) override;
  bool Flush(const std::string& file) override;

 private:
  struct Cached;
  // Paths are bytes and compare exactly.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };

  // The file as it is now, or null when it is missing or not a readable regular file.
  const Cached* Lookup(std::string_view path);

  Files& files_;
  EraseWriter writer_;
  std::unordered_map<std::string, std::unique_ptr<Cached>, PathHash, std::equal_to<>> cache_;
};

}  // namespace kalmora::platform::posix
