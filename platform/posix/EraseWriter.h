#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ini/IniText.h"
#include "platform/files.h"

namespace kalmora::platform::posix {

// The section erase of the profile stand-in, as one transaction on one file. The file is held under
// an exclusive lock (an OFD record lock, which our share emulation's flock locks never meet) while it
// is read and rewritten, so two erases of one file cannot undo each other; a file changed by someone
// else meanwhile is read again and the erase redone, a few times, then refused.
//
// The rest of the file is written as a new file that replaces it by rename where that changes nothing
// others see: the folder is writable, the owner and group can be kept, the file has one link and its
// extended attributes (ACLs among them) can be copied. Otherwise it is rewritten in place, as the
// platform does.
//
// files is FilesPosix or forwards to it unchanged: handles are descriptors. Every byte goes through
// files, so its fault doubles reach the erase. Used from one thread.
class EraseWriter {
 public:
  explicit EraseWriter(Files& files) : files_(files) {}
  EraseWriter(const EraseWriter&) = delete;
  EraseWriter& operator=(const EraseWriter&) = delete;

  // Erases every section called name from the file at path; a symbolic link is followed and stays a
  // link. True when erased, when there was nothing to erase, and for a missing file in a folder that
  // exists. False when refused: the file is then as it was, or, if writing in place failed part-way,
  // its old bytes have been written back.
  bool Erase(const std::string& path, std::string_view name);

 private:
  enum class Outcome { kDone, kFailed, kChanged, kWriteInPlace };

  Outcome EraseOnce(const std::string& target, std::string_view name);
  Outcome Replace(const std::string& target, int original, const struct stat& st, std::string_view bytes,
                  const std::vector<ini::ByteRange>& kept);
  Outcome WriteInPlace(FileHandle original, const struct stat& st, std::string_view bytes,
                       const std::vector<ini::ByteRange>& kept);
  // A fresh name for a temporary file in directory; nothing stands there when it is made.
  std::string TemporaryName(const std::string& directory);

  Files& files_;
  std::uint64_t temp_counter_ = 0;
};

// The temporary files of erases are named ".kalmora-<pid>-<n>.tmp". Removes those in directory whose
// process is gone: where anonymous files are not to be had, a killed erase leaves one behind.
void RemoveStaleTemporaries(const std::string& directory);

}  // namespace kalmora::platform::posix
