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
#include "platform/posix/FileWatch.h"
#include "platform/profile.h"

namespace kalmora::platform::posix {

// The profile functions over INI files parsed here; every byte is read and written through files.
// Parsed files are cached by path. Each read asks whether the file changed: by its watch (FileWatch,
// set before the file was read), or, where none can be had, by its stamp (device, inode, size,
// modification and change times); and, either way, whether a write this process made through
// FilesPosix has touched it since it was read. So a file changed or removed meanwhile reads as it now
// is, and the run's own writes are seen however coarse the clock. Erases go to an EraseWriter.
class ProfilePosix final : public Profile {
 public:
  enum class ChangeCheck {
    kWatch,  // a watch where one can be had, else the stamp
    kStamp,  // the stamp only, as for a file no watch can see
  };
  // stamp_grain_ns: how finely the file system's times are trusted to tell changes apart; tests
  // coarsen it to stand for one whose stamps hide a write (FAT counts in 2 s).
  explicit ProfilePosix(Files& files, ChangeCheck check = ChangeCheck::kWatch,
                        std::int64_t stamp_grain_ns = 1);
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
  bool Unchanged(const Cached& cached, std::string_view path);
  bool SameStamp(const Cached& cached, std::string_view path) const;
  void Drop(std::string_view path);

  Files& files_;
  EraseWriter writer_;
  const ChangeCheck check_;
  const std::int64_t stamp_grain_;
  FileWatch watch_;  // before cache_: its watches outlive the entries that hold them
  std::unordered_map<std::string, std::unique_ptr<Cached>, PathHash, std::equal_to<>> cache_;
  const Cached* recent_ = nullptr;  // the entry last read, by its key in cache_
  std::string_view recent_path_;
};

}  // namespace kalmora::platform::posix
