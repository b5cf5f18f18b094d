#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/files.h"
#include "platform/posix/PosixFiles.h"

namespace kalmora::platform::posix {

// The write log: every write this process makes through FilesPosix (bytes written, a file emptied or
// shortened) is noted against the file's device and inode with a sequence number that only grows.
// A reader that took WriteSequence() before reading knows its bytes are still the file's own as long
// as LatestWriteTo() stays at or below it; time stamps alone tick too coarsely to tell.
std::uint64_t WriteSequence();
// The sequence number of the latest write to the file, 0 when this process made none.
std::uint64_t LatestWriteTo(dev_t device, ino_t inode);

// ReadWhole (files.h) that also gives the open file's status before the read, for a reader that keeps
// a stamp of what it read. files is FilesPosix or forwards to it: handles are descriptors.
bool ReadWholeShared(Files& files, const std::string& path, std::string& bytes, struct stat& st);

// The decisions of this backend, each a function of facts: the acting call passes what it holds (the
// status of its descriptor, the result of its own lock), a look (FileLookPosix) what the path shows
// now, so that a plan and a run are decided by one rule.

// The folder a name lies in, as a removal or a creation meets it.
struct FolderFacts {
  bool exists = false;
  bool writable = false;  // this user may add and remove names in it (write and search permission)
  bool sticky = false;    // names in it go only by their owner's, the folder owner's or root's hand
  uid_t owner = 0;
};
FolderFacts FolderFactsOf(const std::string& path);

// Whether this user may change the file's mode, and so clear its mark: its owner, or root.
bool MayChangeMode(const struct stat& st);
// The mark a clear takes away: the owner's write bit missing (on a regular file or a directory).
bool MarkToClear(mode_t mode);
// What refuses a call that finds nothing at the path: error is the errno of its lookup; create says
// whether the call would make the file there.
Refusal MissingDecision(int error, const FolderFacts& folder, bool create);
// Whether a delete removes what lstat found at the name: a symbolic link goes whatever it leads to, a
// regular file unless read-only (its mark cleared first when clear and this user may), held by another
// handle, or in a folder that keeps it.
Refusal RemovalDecision(const struct stat& named, bool clear, bool held, const FolderFacts& folder);
// The flock an open with this share mode takes: exclusive for share mode 0, else shared.
int LockFor(std::uint32_t share_mode);
// Whether an open with this share mode is refused while another open of the same file holds held.
bool LocksConflict(std::uint32_t held, std::uint32_t share_mode);
// Whether another handle's share lock refuses the lock asked for on the regular file at path (a link
// followed when follow). A file that cannot be opened for reading cannot be locked either, so it counts
// as not held. The probe's own lock goes with it.
bool LockRefused(const std::string& path, int lock, bool follow);
// Whether the access fits the disposition at all: emptying a file needs write access.
bool AccessFits(Access access, Disposition disposition);
// Whether an open of the file st describes goes ahead: only a regular file opens; writing an existing
// file needs it unmarked; lock_free says the open's share lock can be had.
Refusal OpenDecision(const struct stat& st, Access access, bool created, bool lock_free);

// What a section erase meets at a path before it opens the file: refused (a folder that does not
// exist, something that is not a regular file, a path that cannot be looked up), nothing to erase
// (present false: no file, or a dangling link), or a file to open for reading and writing.
struct EraseStart {
  Refusal refusal = Refusal::kNone;
  bool present = false;
};
EraseStart EraseDecision(const std::string& path);

// ReadWholeShared's open, checks and reads, the bytes handed to sink (files.h's one read loop).
bool ReadShared(Files& files, const std::string& path, ReadSink& sink, struct stat& st);

// The file functions over POSIX calls. The handle's value is the descriptor, and wrappers hand it on
// unchanged, so code of this backend may use it for calls the seam does not name (fstat, fchown).
// Only descriptors this object opened are accepted, and those still open when it is destroyed are
// closed then. Used from one thread, as every seam: no call is guarded against another.
class FilesPosix final : public Files {
 public:
  FilesPosix() = default;
  ~FilesPosix() override = default;

  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // One open pins the file for both steps.
  bool ClearAttributesAndRemove(const std::string& path) override;
  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                      Disposition disposition) override;
  std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) override;
  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override;
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override;
  bool Truncate(FileHandle file) override;
  bool FlushToDisk(FileHandle file) override;
  bool Close(FileHandle file) override;
  bool Rename(const std::string& from, const std::string& to) override;

 private:
  struct Open {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // The open file behind a handle this object opened, or null.
  Open* Lookup(FileHandle file);

  std::map<int, Open> open_;
};

}  // namespace kalmora::platform::posix
