#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kalmora::testing {

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
// With enter set, it is also the current directory for its lifetime.
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = false);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // path() / name as a string in the platform's spelling.
  std::string operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool entered_ = false;
};

// Whole-file helpers; bytes in and out.
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
bool Exists(const std::string& path);
// size bytes in which no short run repeats nearby, so that a piece moved, lost or doubled shows.
std::string Pattern(std::size_t size);
// The names in a directory, sorted.
std::vector<std::string> DirectoryEntries(const std::filesystem::path& dir);

// Takes every write bit away: the read-only mark on both platforms.
void MarkReadOnly(const std::string& path);
bool IsReadOnly(const std::string& path);

// Whether a read-only file refuses to be opened for writing here. Wine run as root writes it all the
// same, so tests of the read-only mark skip there; the Linux stand-in binds root too.
bool ReadOnlyBinds();

}  // namespace kalmora::testing
