#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ini/IniText.h"
#include "platform/files.h"

namespace kalmora::platform::posix {

// The erase's open of its file, which the profile look asks about too: write access to the file itself,
// shared both ways, as the platform's profile functions open it; an existing file only.
inline constexpr Access kEraseAccess = Access::kReadWrite;
inline constexpr std::uint32_t kEraseSharing = kShareRead | kShareWrite;

// The calls the erase makes on its folder by descriptor that files does not name. The default makes
// them; a test double fails them, so that a refused rename or sync is reachable without root.
class FolderCalls {
 public:
  FolderCalls() = default;
  FolderCalls(const FolderCalls&) = delete;
  FolderCalls& operator=(const FolderCalls&) = delete;
  virtual ~FolderCalls() = default;

  // An anonymous new file in the folder (O_TMPFILE), or -1 with errno set.
  virtual int OpenAnonymous(int folder);
  // Gives the anonymous file a name in the folder. False with errno set: nothing named.
  virtual bool Link(int file, int folder, const std::string& name);
  // Renames from over to, both in the folder, in one step. False with errno set: both unchanged.
  virtual bool Rename(int folder, const std::string& from, const std::string& to);
  // Forces a folder's entries or a file's bytes to the disk. False on failure.
  virtual bool Sync(int fd);
};

FolderCalls& DefaultFolderCalls();

// A folder resolved once and held by a descriptor.
struct HeldFolder;

// The section erase of the profile stand-in, as one transaction on one file. The file's folder is
// resolved once and held by a descriptor; every later step is made relative to it, so a folder swapped
// on the path meanwhile is never reached. The file is held under an exclusive lock (an OFD record
// lock, which our share emulation's flock locks never meet) while it is read and rewritten, so two
// erases of one file cannot undo each other; a file changed by someone else meanwhile is read again and
// the erase redone, a few times, then refused. After the rename the old file is looked at once more: a
// write that reached it late is carried into the new file.
//
// The rest of the file is written as a new file that replaces it by rename where that changes nothing
// others see: the folder is writable, the owner and group can be kept, the file has one link and its
// extended attributes (ACLs among them) can be copied; and where the disk has room for it. Otherwise
// it is rewritten in place, as the platform does, after the bytes it overwrites are saved in a journal
// (RecoverInterruptedErase puts them back after a kill).
//
// files is FilesPosix or forwards to it unchanged: handles are descriptors. Every byte goes through
// files, so its fault doubles reach the erase. Used from one thread.
class EraseWriter {
 public:
  explicit EraseWriter(Files& files, FolderCalls& calls = DefaultFolderCalls())
      : files_(files), calls_(calls) {}
  EraseWriter(const EraseWriter&) = delete;
  EraseWriter& operator=(const EraseWriter&) = delete;

  // Erases every section called name from the file at path; a symbolic link is followed and stays a
  // link. True when erased, when there was nothing to erase, and for a missing file in a folder that
  // exists. False when refused: the file is then as it was, or, if writing in place failed part-way,
  // its old bytes have been written back (or stand in the journal).
  bool Erase(const std::string& path, std::string_view name);

 private:
  struct Carry;
  enum class Outcome { kDone, kFailed, kChanged, kAgain, kWriteInPlace };

  Outcome EraseOnce(const HeldFolder& folder, const std::string& base, Carry& carry, std::string_view name);
  // Whether a new file in the folder can take the place of st's file with nothing changed that
  // another user sees: its owner and group kept, every other name of it still the same file.
  static bool ReplaceKeepsEverything(const HeldFolder& folder, const struct stat& st);
  Outcome Replace(const HeldFolder& folder, const std::string& base, FileHandle original,
                  const struct stat& st, std::string_view bytes, std::string_view source,
                  const std::vector<ini::ByteRange>& kept, std::uint64_t read_at, bool from_whole,
                  Carry& carry);
  Outcome WriteInPlace(const HeldFolder& folder, FileHandle original, const struct stat& st,
                       std::string_view bytes, std::string_view source,
                       const std::vector<ini::ByteRange>& kept, bool whole);
  // A fresh name for a temporary file in the folder; nothing stands there when it is made.
  std::string TemporaryName(const HeldFolder& folder);

  Files& files_;
  FolderCalls& calls_;
  std::uint64_t temp_counter_ = 0;
};

// Puts back the bytes an in-place erase of the file at path was overwriting when it was killed, if
// its journal is there; a symbolic link is followed. Costs a look by name in two folders when there is none.
// Erases make this call themselves; a reader calls it before it reads the file.
void RecoverInterruptedErase(Files& files, const std::string& path);

// The temporary files of erases are named ".kalmora-<host>-<pid>-<n>.tmp". Removes those in the
// folder made on this host by a process that is gone: where anonymous files are not to be had, a
// killed erase leaves one behind. Another host's, on a shared folder, may belong to a live erase.
void RemoveStaleTemporaries(int folder);

}  // namespace kalmora::platform::posix
