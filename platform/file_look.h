#pragma once

// What kalmora-plan sees of files, without acting on them: nothing is opened for writing, created or
// changed, and a read shares the file both ways. Used from one thread. No handle crosses the seam: each call opens and closes
// what it looks at.

#include <cstdint>
#include <string>

namespace kalmora::platform {

enum class FileKind { kMissing, kRegular, kDirectory, kSpecial, kUnreachable };

// What stands at a path now, as the file functions would meet it.
struct FileFacts {
  FileKind kind = FileKind::kMissing;
  bool link = false;       // the name itself is a symbolic link (kind is what it leads to)
  bool read_only = false;  // the read-only mark
  bool writable = false;   // a regular file this user may open for writing
  std::uint64_t size = 0;  // regular files
  // For a missing file: whether its folder exists and whether a new file can be made in it.
  bool folder_exists = false;
  bool folder_writable = false;
};

// Looking at files without acting on them.
class FileLook {
 public:
  FileLook() = default;
  FileLook(const FileLook&) = delete;
  FileLook& operator=(const FileLook&) = delete;
  virtual ~FileLook() = default;

  virtual FileFacts Inspect(const std::string& path) = 0;
  // Whether both paths reach one existing file, by whatever names or links.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // The path the profile functions use for a file name (a bare name is resolved as they resolve it).
  virtual std::string ProfilePath(const std::string& file) = 0;
  // The whole file's bytes through a read-only open; false when it cannot be read.
  virtual bool ReadWhole(const std::string& path, std::string& bytes) = 0;
  // The names of every section of an INI file as the profile functions would read it, in file order
  // and as often as they occur, as consecutive NUL-terminated strings followed by one more NUL, cut to
  // fit size: a list that needs the whole buffer returns size - 2. Returns the count of characters
  // written, not counting the final NUL; 0 when the file has no section or does not exist.
  virtual std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) = 0;
};

FileLook& DefaultFileLook();

}  // namespace kalmora::platform
