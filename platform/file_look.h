#pragma once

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

// Looking at files without acting on them: nothing is opened for writing, locked, created or changed.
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
};

FileLook& DefaultFileLook();

}  // namespace kalmora::platform
