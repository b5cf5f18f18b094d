#include "platform/posix/FilesPosix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>

namespace kalmora::platform {

Files& DefaultFiles() {
  static posix::FilesPosix files;
  return files;
}

namespace posix {

bool MarkToClear(mode_t mode) { return (mode & S_IWUSR) == 0; }

bool MayChangeMode(const struct stat& st) {
  const uid_t user = ::geteuid();
  return user == 0 || user == st.st_uid;
}

namespace {

Refusal KindDecision(mode_t mode) {
  if (S_ISREG(mode)) return Refusal::kNone;
  return S_ISDIR(mode) ? Refusal::kDirectory : Refusal::kSpecial;
}

struct WriteLog {
  std::uint64_t sequence = 0;
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> latest;
};

WriteLog& Log() {
  static WriteLog log;
  return log;
}

void NoteWrite(dev_t device, ino_t inode) {
  WriteLog& log = Log();
  log.latest[{device, inode}] = ++log.sequence;
}

// Whether some open handle holds the file behind fd (any share lock on it). Used where the platform
// refuses to remove or replace a file that is open without delete sharing. On success fd holds the
// lock itself until it is closed.
bool Held(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

int OpenFlags(Access access) {
  switch (access) {
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kReadWrite:
      return O_RDWR;
  }
  return -1;
}

}  // namespace

std::uint64_t WriteSequence() { return Log().sequence; }

std::uint64_t LatestWriteTo(dev_t device, ino_t inode) {
  const WriteLog& log = Log();
  const auto it = log.latest.find({device, inode});
  return it == log.latest.end() ? 0 : it->second;
}

bool LockRefused(const std::string& path, int lock, bool follow) {
  UniqueFd probe(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!probe.valid()) return false;
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::flock(probe.get(), lock | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

FolderFacts FolderFactsOf(const std::string& path) {
  FolderFacts folder;
  // An empty name lies in no folder: nothing is ever made at it.
  if (path.empty()) return folder;
  const std::string name = DirectoryOf(path);
  struct stat st {};
  folder.exists = ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder.exists) return folder;
  folder.writable = ::faccessat(AT_FDCWD, name.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  folder.sticky = (st.st_mode & S_ISVTX) != 0;
  folder.owner = st.st_uid;
  return folder;
}

Refusal MissingDecision(int error, const FolderFacts& folder, bool create) {
  // ENOTDIR: a part of the path is a file, so the folder is not there either.
  if (error != ENOENT && error != ENOTDIR) return error == EACCES ? Refusal::kNoAccess : Refusal::kOutOfReach;
  if (!create) return Refusal::kMissing;
  if (!folder.exists) return Refusal::kFolderMissing;
  return folder.writable ? Refusal::kNone : Refusal::kFolderNotWritable;
}

Refusal RemovalDecision(const struct stat& named, bool clear, bool held, const FolderFacts& folder) {
  if (!S_ISLNK(named.st_mode)) {
    if (const Refusal kind = KindDecision(named.st_mode); kind != Refusal::kNone) return kind;
  }
  if (!folder.writable) return Refusal::kFolderNotWritable;
  const uid_t user = ::geteuid();
  if (folder.sticky && user != 0 && user != named.st_uid && user != folder.owner)
    return Refusal::kFolderNotWritable;
  if (S_ISLNK(named.st_mode)) return Refusal::kNone;
  if (ReadOnlyMarked(named.st_mode)) {
    if (!clear) return Refusal::kReadOnly;
    if (!MayChangeMode(named)) return Refusal::kMarkKept;
  }
  return held ? Refusal::kHeld : Refusal::kNone;
}

int LockFor(std::uint32_t share_mode) { return share_mode == kShareNone ? LOCK_EX : LOCK_SH; }

bool LocksConflict(std::uint32_t held, std::uint32_t share_mode) {
  return LockFor(held) == LOCK_EX || LockFor(share_mode) == LOCK_EX;
}

bool AccessFits(Access access, Disposition disposition) {
  return OpenFlags(access) >= 0 && (disposition != Disposition::kCreateAlways || access != Access::kRead);
}

Refusal OpenDecision(const struct stat& st, Access access, bool created, bool lock_free) {
  if (const Refusal kind = KindDecision(st.st_mode); kind != Refusal::kNone) return kind;
  if (access != Access::kRead && !created && ReadOnlyMarked(st.st_mode)) return Refusal::kReadOnly;
  return lock_free ? Refusal::kNone : Refusal::kHeld;
}

EraseStart EraseDecision(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    // A dangling link: nothing to erase, and nothing is made at its target.
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0) return {};
    // Nothing to erase in a file that is not there; but a path into a missing folder is refused.
    const Refusal refusal = MissingDecision(error, FolderFactsOf(path), true);
    return {refusal == Refusal::kFolderNotWritable ? Refusal::kNone : refusal, false};
  }
  return {KindDecision(st.st_mode), true};
}

FileHandle FilesPosix::OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                                Disposition disposition) {
  // Emptying needs a writable descriptor, and the platform refuses to empty a read-only file whatever the
  // access asked for; refusing the read-only-access form keeps that rule in one place.
  if (!AccessFits(access, disposition)) return {};
  const int access_flags = OpenFlags(access);
  // Opening never blocks (a FIFO without a writer, a terminal). Only a regular file is kept open, and for
  // one the flag changes nothing (reads and writes of regular files ignore it), so it is left set.
  const int flags = access_flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const char* name = path.c_str();

  // A device is refused before it is opened at all, since opening one can have effects of its own.
  // The check after the open is the binding one.
  struct stat before {};
  const bool found = disposition != Disposition::kCreateNew && ::stat(name, &before) == 0;
  if (found && KindDecision(before.st_mode) != Refusal::kNone) return {};

  UniqueFd fd;
  bool created = false;
  switch (disposition) {
    case Disposition::kCreateNew:
      fd = UniqueFd(::open(name, flags | O_CREAT | O_EXCL, 0666));
      created = fd.valid();
      break;
    case Disposition::kCreateAlways:
      // Never O_TRUNC: an existing file is emptied only after every check and under the lock. The file
      // the stat found is opened first, so that replacing one costs a single open.
      for (int attempt = 0, existing = found; attempt < 4; ++attempt, existing = true) {
        if (existing) {
          fd = UniqueFd(::open(name, flags));
          if (fd.valid()) break;
          // ENOENT: removed in between, or a dangling symbolic link, which is not followed to create.
          if (errno != ENOENT) return {};
        }
        fd = UniqueFd(::open(name, flags | O_CREAT | O_EXCL, 0666));
        if (fd.valid()) {
          created = true;
          break;
        }
        if (errno != EEXIST) return {};
      }
      break;
    case Disposition::kOpenExisting:
      fd = UniqueFd(::open(name, flags));
      break;
  }
  if (!fd.valid()) return {};

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (OpenDecision(st, access, created, true) != Refusal::kNone) return {};
  // flock locks belong to the open file description, so they also part two opens in this one process,
  // whatever name, hard link or symbolic link reached the file.
  const bool lock_free = ::flock(fd.get(), LockFor(share_mode) | LOCK_NB) == 0;
  if (OpenDecision(st, access, created, lock_free) != Refusal::kNone) return {};
  if (disposition == Disposition::kCreateAlways && !created) {
    if (::ftruncate(fd.get(), 0) != 0) return {};
    if (st.st_size != 0) NoteWrite(st.st_dev, st.st_ino);
  }

  const int value = fd.get();
  open_.insert_or_assign(value, Open{std::move(fd), st.st_dev, st.st_ino});
  return FileHandle(value);
}

FilesPosix::Open* FilesPosix::Lookup(FileHandle file) {
  if (file.value() < 0 || file.value() > std::numeric_limits<int>::max()) return nullptr;
  const auto it = open_.find(static_cast<int>(file.value()));
  return it == open_.end() ? nullptr : &it->second;
}

std::int64_t FilesPosix::Seek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  const Open* open = Lookup(file);
  if (open == nullptr) return -1;
  int whence = SEEK_SET;
  switch (origin) {
    case SeekFrom::kBegin:
      whence = SEEK_SET;
      break;
    case SeekFrom::kCurrent:
      whence = SEEK_CUR;
      break;
    case SeekFrom::kEnd:
      whence = SEEK_END;
      break;
  }
  static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");
  return ::lseek(open->fd.get(), static_cast<off_t>(distance), whence);
}

std::int64_t FilesPosix::Read(FileHandle file, void* buffer, std::uint32_t size) {
  const Open* open = Lookup(file);
  if (open == nullptr) return -1;
  ssize_t count;
  do {
    count = ::read(open->fd.get(), buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

std::int64_t FilesPosix::Write(FileHandle file, const void* buffer, std::uint32_t size) {
  const Open* open = Lookup(file);
  if (open == nullptr) return -1;
  ssize_t count;
  do {
    count = ::write(open->fd.get(), buffer, size);
  } while (count < 0 && errno == EINTR);
  if (count > 0) NoteWrite(open->device, open->inode);
  return count;
}

bool FilesPosix::Truncate(FileHandle file) {
  const Open* open = Lookup(file);
  if (open == nullptr) return false;
  const off_t at = ::lseek(open->fd.get(), 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(open->fd.get(), at) != 0) return false;
  NoteWrite(open->device, open->inode);
  return true;
}

bool FilesPosix::FlushToDisk(FileHandle file) {
  const Open* open = Lookup(file);
  return open != nullptr && ::fsync(open->fd.get()) == 0;
}

bool FilesPosix::Close(FileHandle file) {
  if (file.value() < 0 || file.value() > std::numeric_limits<int>::max()) return false;
  const auto it = open_.find(static_cast<int>(file.value()));
  if (it == open_.end()) return false;
  UniqueFd fd = std::move(it->second.fd);
  open_.erase(it);
  return fd.Reset();
}

bool FilesPosix::ClearAttributes(const std::string& path) {
  // O_PATH with O_NOFOLLOW pins the link itself, if it is one, so no swap between the check and the
  // change can redirect it.
  UniqueFd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned.valid()) return false;
  struct stat st {};
  if (::fstat(pinned.get(), &st) != 0) return false;
  // Special files are left alone: a write bit on a device node is not a mark to clear.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if (!MarkToClear(st.st_mode)) return true;
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
  // fchmod refuses O_PATH descriptors; the /proc link reaches the same inode.
  const std::string pinned_name = ProcName(pinned.get());
  if (::chmod(pinned_name.c_str(), mode) == 0) return true;
  if (errno != ENOENT) return false;
  // Without /proc: change it by name, after checking the name still reaches the pinned file.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || S_ISLNK(now.st_mode) || !SameFile(now, st)) return false;
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, 0) == 0;
}

namespace {

// The regular file that lstat found at path (named): opened once without following a link and checked
// to be that file, its owner write bit added when clear asks for it (as the platform's delete clears
// the mark even where the removal then fails), then decided on what the descriptor shows and unlinked.
// Unlinked by name: unlink has no form that takes a descriptor. Null when the file cannot be opened for
// reading, which the caller handles by name.
std::optional<bool> RemoveRegular(const std::string& path, const struct stat& named, bool clear) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EACCES) return std::nullopt;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(st, named)) return false;
  if (clear && MarkToClear(st.st_mode) && ::fchmod(fd.get(), (st.st_mode & 07777) | S_IWUSR) == 0) {
    st.st_mode |= S_IWUSR;
  }
  // Cleared or not, the mark is now what the descriptor shows; asking with clear would wrongly
  // count a failed fchmod as one that will succeed.
  if (RemovalDecision(st, false, Held(fd.get()), FolderFactsOf(path)) != Refusal::kNone) return false;
  return ::unlink(path.c_str()) == 0;
}

// A name that is no regular file: a link goes whatever it leads to; anything else stays.
bool RemoveOther(const std::string& path, const struct stat& named) {
  if (RemovalDecision(named, false, false, FolderFactsOf(path)) != Refusal::kNone) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

bool FilesPosix::RemoveFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The lstat keeps directories, devices, FIFOs and sockets from being opened at all: opening a device
  // can have effects of its own.
  if (!S_ISREG(st.st_mode)) return RemoveOther(path, st);
  if (const std::optional<bool> removed = RemoveRegular(path, st, false)) return *removed;
  // Unreadable: nothing to lock, so nothing can hold it.
  if (RemovalDecision(st, false, false, FolderFactsOf(path)) != Refusal::kNone) return false;
  return ::unlink(path.c_str()) == 0;
}

bool FilesPosix::ClearAttributesAndRemove(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    // ClearAttributes leaves a link alone, so a link is RemoveFile's case; a directory has its marks
    // cleared and stays.
    if (S_ISDIR(st.st_mode)) ClearAttributes(path);
    return RemoveOther(path, st);
  }
  if (const std::optional<bool> removed = RemoveRegular(path, st, true)) return *removed;
  // Unreadable (no read bit for this user): the two steps by name.
  ClearAttributes(path);
  return RemoveFile(path);
}

bool FilesPosix::Rename(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    // The platform refuses to replace a read-only file or one that a handle holds.
    if (ReadOnlyMarked(st.st_mode)) return false;
    if (S_ISREG(st.st_mode) && LockRefused(to, LOCK_EX, false)) return false;
  }
  if (LockRefused(from, LOCK_EX, false)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool ReadShared(Files& files, const std::string& path, ReadSink& sink, struct stat& st) {
  const FileHandle file = OpenToRead(files, path);
  if (!file.valid()) return false;
  const HandleCloser closer(files, file);
  return ::fstat(static_cast<int>(file.value()), &st) == 0 &&
         ReadInto(files, file, sink, static_cast<std::size_t>(st.st_size));
}

bool ReadWholeShared(Files& files, const std::string& path, std::string& bytes, struct stat& st) {
  StringSink sink(bytes);
  if (!ReadShared(files, path, sink, st)) return false;
  sink.End();
  return true;
}

}  // namespace posix
}  // namespace kalmora::platform
