#include "platform/posix/EraseWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/posix/FilesPosix.h"

namespace kalmora::platform::posix {

using ini::ByteRange;

namespace {

// Another erase holds a file for as long as it takes to rewrite it; a holder that keeps it longer
// than this is not an erase, and the erase is refused rather than left hanging.
constexpr auto kLockWait = std::chrono::seconds(10);
// A file someone keeps changing is refused after this many tries.
constexpr int kAttempts = 5;
// Symbolic links followed to the file itself before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
constexpr std::size_t kGatherSize = std::size_t{1} << 20;
constexpr char kTemporaryPrefix[] = ".kalmora-";
constexpr char kTemporarySuffix[] = ".tmp";

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the name leads, without following a link, to the file st describes.
bool NameLeadsTo(const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::lstat(name.c_str(), &now) == 0 && S_ISREG(now.st_mode) && SameFile(now, st);
}

// Whether the open file is still as st describes it: nothing has written it since.
bool Unchanged(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && SameStamp(now, st);
}

// The file a path leads to, following symbolic links by name. No fixed buffer: a path relative to a
// folder deeper than PATH_MAX stays relative and short.
std::optional<std::string> FollowLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    for (;;) {
      const ssize_t got = ::readlink(path.c_str(), link.data(), link.size());
      if (got < 0) return std::nullopt;
      if (static_cast<std::size_t>(got) < link.size()) {
        link.resize(static_cast<std::size_t>(got));
        break;
      }
      link.resize(link.size() * 2);  // the link grew meanwhile
    }
    if (link.empty()) return std::nullopt;
    path = link.front() == '/' ? link : DirectoryOf(path) + "/" + link;
  }
  return std::nullopt;
}

// Takes the erase's exclusive lock on the whole file, waiting for another erase to end.
bool LockExclusively(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    // A file system without record locks still gets the erase; the stamp checks still catch a writer.
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool InGroup(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether a new file in the folder can take the place of st's file with nothing changed that
// another user sees: its owner and group kept, every other name of it still the same file.
bool ReplaceKeepsEverything(const std::string& directory, const struct stat& st) {
  if (st.st_nlink != 1) return false;
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  const uid_t user = ::geteuid();
  return user == 0 || (st.st_uid == user && InGroup(st.st_gid));
}

// Copies every extended attribute (POSIX ACLs are stored as such) from one open file to another.
bool CopyExtendedAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;  // a file system without them has none to lose
  if (size == 0) return true;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return false;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::char_traits<char>::length(name) + 1;
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) return false;
    value.resize(static_cast<std::size_t>(length));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
  }
  return true;
}

// The process that made a temporary name of ours, or 0 when the name is not one of ours.
pid_t TemporaryOwner(std::string_view name) {
  const std::string_view prefix = kTemporaryPrefix;
  const std::string_view suffix = kTemporarySuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return 0;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (const char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9') return 0;
  }
  return pid;
}

// A temporary file of one erase: its handle closed, and its name removed unless it was renamed over
// the target.
class Temporary {
 public:
  explicit Temporary(Files& files) : files_(files) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (handle_.valid()) files_.Close(handle_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  FileHandle handle() const { return handle_; }
  void SetHandle(FileHandle handle) { handle_ = handle; }
  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool Close() { return files_.Close(std::exchange(handle_, FileHandle())); }
  // Renamed into place: the name is the target's now.
  void Renamed() { name_.clear(); }

 private:
  Files& files_;
  FileHandle handle_;
  std::string name_;
};

// Closes a handle of files when dropped.
class HandleCloser {
 public:
  HandleCloser(Files& files, FileHandle handle) : files_(files), handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { files_.Close(handle_); }

 private:
  Files& files_;
  FileHandle handle_;
};

// Writes the kept ranges in order. Short ranges, as between many erased sections, are gathered so
// that the file is still written in large pieces.
bool WriteRanges(Files& files, FileHandle file, std::string_view bytes, const std::vector<ByteRange>& kept) {
  std::string gathered;
  for (const auto& [begin, end] : kept) {
    const std::string_view piece = bytes.substr(begin, end - begin);
    if (gathered.size() + piece.size() <= kGatherSize) {
      if (gathered.capacity() == 0) gathered.reserve(kGatherSize);
      gathered.append(piece);
      continue;
    }
    if (!WriteWhole(files, file, gathered.data(), static_cast<std::int64_t>(gathered.size()))) return false;
    gathered.clear();
    if (piece.size() >= kGatherSize) {
      if (!WriteWhole(files, file, piece.data(), static_cast<std::int64_t>(piece.size()))) return false;
    } else {
      gathered.append(piece);
    }
  }
  return WriteWhole(files, file, gathered.data(), static_cast<std::int64_t>(gathered.size()));
}

}  // namespace

void RemoveStaleTemporaries(const std::string& directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    const pid_t owner = TemporaryOwner(entry->d_name);
    if (owner <= 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

std::string EraseWriter::TemporaryName(const std::string& directory) {
  // Short and independent of the target's name, which may itself be close to the longest name allowed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = directory + "/" + kTemporaryPrefix + std::to_string(::getpid()) + "-" +
                            std::to_string(++temp_counter_) + kTemporarySuffix;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

bool EraseWriter::Erase(const std::string& path, std::string_view name) {
  const EraseStart start = EraseDecision(path);
  if (start.refusal != Refusal::kNone) return false;
  if (!start.present) return true;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A symbolic link stays; the file it leads to is the one rewritten. Followed again on each try,
    // since the link itself may have changed.
    const std::optional<std::string> target = FollowLinks(path);
    if (!target) return false;
    const Outcome outcome = EraseOnce(*target, name);
    if (outcome != Outcome::kChanged) return outcome == Outcome::kDone;
  }
  return false;
}

EraseWriter::Outcome EraseWriter::EraseOnce(const std::string& target, std::string_view name) {
  // Write access to the file itself is what the erase needs, on either route; the read-only mark and
  // another handle's exclusive hold refuse it here, as on the platform.
  const FileHandle original =
      files_.OpenFile(target, Access::kReadWrite, kShareRead | kShareWrite, Disposition::kOpenExisting);
  if (!original.valid()) return Outcome::kFailed;
  const HandleCloser closer(files_, original);
  const int fd = static_cast<int>(original.value());
  if (!LockExclusively(fd)) return Outcome::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Outcome::kFailed;
  // Replaced between the open and the lock: the name now leads to another file.
  if (!NameLeadsTo(target, st)) return Outcome::kChanged;

  // One byte over the size, so that a file grown meanwhile is seen. Not filled first: every byte
  // used is read.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<char[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<char[]>(size + 1);
  } catch (const std::bad_alloc&) {
    return Outcome::kFailed;
  }
  std::size_t have = 0;
  while (have <= size) {
    const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(size + 1 - have, std::size_t{1} << 30));
    const std::int64_t got = files_.Read(original, buffer.get() + have, ask);
    if (got < 0 || got > ask) return Outcome::kFailed;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have != size || !Unchanged(fd, st)) return Outcome::kChanged;
  const std::string_view bytes(buffer.get(), size);

  const std::optional<std::vector<ByteRange>> kept = ini::RangesWithoutSections(bytes, name);
  if (!kept) return Outcome::kDone;
  if (ReplaceKeepsEverything(DirectoryOf(target), st)) {
    const Outcome replaced = Replace(target, fd, st, bytes, *kept);
    if (replaced != Outcome::kWriteInPlace) return replaced;
  }
  return WriteInPlace(original, st, bytes, *kept);
}

EraseWriter::Outcome EraseWriter::Replace(const std::string& target, int original, const struct stat& st,
                                          std::string_view bytes, const std::vector<ByteRange>& kept) {
  const std::string directory = DirectoryOf(target);
  Temporary temp(files_);
  // Best an anonymous file, named only once complete, so that a killed erase leaves nothing; its
  // handle is opened again by the /proc name so that the bytes go through files like every other.
  UniqueFd own(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const std::string anonymous = own.valid() ? "/proc/self/fd/" + std::to_string(own.get()) : std::string();
  if (own.valid()) {
    temp.SetHandle(files_.OpenFile(anonymous, Access::kWrite, kShareNone, Disposition::kOpenExisting));
  }
  if (!temp.handle().valid()) {
    own.Reset();
    RemoveStaleTemporaries(directory);
    std::string name = TemporaryName(directory);
    if (name.empty()) return Outcome::kFailed;
    // Created exclusively, so never through a link planted at the name.
    temp.SetHandle(files_.OpenFile(name, Access::kWrite, kShareNone, Disposition::kCreateNew));
    if (!temp.handle().valid()) return Outcome::kFailed;
    temp.SetName(std::move(name));
    own = UniqueFd(::fcntl(static_cast<int>(temp.handle().value()), F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return Outcome::kFailed;
  }

  // Every change through the descriptor: a name can be swapped for a link meanwhile, a descriptor
  // cannot. Owner first, since changing it clears set-user-ID bits, which the mode then restores;
  // both before any byte is written, so the content is never readable more widely than the original.
  // What cannot be carried over leaves the in-place route, which keeps it all.
  if (::fchown(own.get(), st.st_uid, st.st_gid) != 0) return Outcome::kWriteInPlace;
  if (::fchmod(own.get(), st.st_mode & 07777) != 0) return Outcome::kWriteInPlace;
  if (!CopyExtendedAttributes(original, own.get())) return Outcome::kWriteInPlace;
  struct stat written {};
  if (::fstat(own.get(), &written) != 0) return Outcome::kFailed;

  if (!WriteRanges(files_, temp.handle(), bytes, kept)) return Outcome::kFailed;
  if (!files_.FlushToDisk(temp.handle())) return Outcome::kFailed;
  if (!temp.Close()) return Outcome::kFailed;
  // A named file's duplicate descriptor shares the closed handle's lock, which would refuse every
  // open of the file once it stands at the target's name.
  if (!temp.name().empty()) own.Reset();
  if (temp.name().empty()) {
    for (int attempt = 0; attempt < 100 && temp.name().empty(); ++attempt) {
      std::string name = TemporaryName(directory);
      if (name.empty()) return Outcome::kFailed;
      if (::linkat(AT_FDCWD, anonymous.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp.SetName(std::move(name));
      } else if (errno != EEXIST) {
        return Outcome::kFailed;
      }
    }
    if (temp.name().empty()) return Outcome::kFailed;
  }

  // The original must still be the file that was read, at its name; otherwise read it again.
  if (!Unchanged(original, st) || !NameLeadsTo(target, st)) return Outcome::kChanged;
  // And the temporary name must still lead to the file written.
  if (!NameLeadsTo(temp.name(), written)) return Outcome::kFailed;
  if (::rename(temp.name().c_str(), target.c_str()) != 0) return Outcome::kFailed;
  temp.Renamed();
  // The rename itself lasts once the directory is on disk too; the erase has happened either way.
  // The name is not looked at again: another erase may already have replaced the file from there.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return Outcome::kDone;
}

EraseWriter::Outcome EraseWriter::WriteInPlace(FileHandle original, const struct stat& st,
                                               std::string_view bytes, const std::vector<ByteRange>& kept) {
  // Everything before the first erased byte stays where it is.
  const std::size_t first = (kept.empty() || kept.front().first != 0) ? 0 : kept.front().second;
  std::vector<ByteRange> rest;
  for (const ByteRange& range : kept) {
    if (range.second > first) rest.emplace_back(std::max(range.first, first), range.second);
  }
  if (!Unchanged(static_cast<int>(original.value()), st)) return Outcome::kChanged;
  const auto at = static_cast<std::int64_t>(first);
  if (files_.Seek(original, at, SeekFrom::kBegin) == at && WriteRanges(files_, original, bytes, rest) &&
      files_.Truncate(original) && files_.FlushToDisk(original)) {
    return Outcome::kDone;
  }
  // The old bytes from there on, which also gives the file its old length again.
  const std::string_view tail = bytes.substr(first);
  if (files_.Seek(original, at, SeekFrom::kBegin) == at &&
      WriteWhole(files_, original, tail.data(), static_cast<std::int64_t>(tail.size()))) {
    files_.FlushToDisk(original);
  }
  return Outcome::kFailed;
}

}  // namespace kalmora::platform::posix
