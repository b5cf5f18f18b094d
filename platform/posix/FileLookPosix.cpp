#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_look.h"
#include "platform/posix/FilesPosix.h"

namespace kalmora::platform {

namespace posix {
namespace {

// The status a file the run itself made would have: this user's, a regular file of mode 0666 less the
// umask (as FilesPosix creates it).
struct stat NewFileStatus() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  st.st_mode = S_IFREG | (0666 & ~mask);
  st.st_uid = ::geteuid();
  st.st_gid = ::getegid();
  st.st_nlink = 1;
  return st;
}

int AccessMode(Access access) {
  switch (access) {
    case Access::kRead:
      return R_OK;
    case Access::kWrite:
      return W_OK;
    case Access::kReadWrite:
      break;
  }
  return R_OK | W_OK;
}

class FileLookPosix final : public FileLook {
 public:
  // Reads go through files, as the run's reads do.
  explicit FileLookPosix(Files& files) : files_(files) {}

  FileFacts Inspect(const std::string& path) override {
    FileFacts facts;
    struct stat link {};
    facts.link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) facts.kind = FileKind::kUnreachable;
      return facts;
    }
    facts.read_only = ReadOnlyMarked(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      facts.kind = FileKind::kDirectory;
    } else if (!S_ISREG(st.st_mode)) {
      facts.kind = FileKind::kSpecial;
    } else {
      facts.kind = FileKind::kRegular;
      facts.size = static_cast<std::uint64_t>(st.st_size);
    }
    return facts;
  }

  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && posix::SameFile(x, y);
  }

  bool ReadWhole(const std::string& path, std::string& bytes) override {
    return platform::ReadWhole(files_, path, bytes);
  }

  Refusal WhyRemovalRefused(const std::string& path, bool clear, Presumed presumed) override {
    if (presumed == Presumed::kGone) return Refusal::kMissing;
    const bool cleared = presumed == Presumed::kMarksCleared;
    // The link itself stands, and the lstat below finds it.
    if (presumed == Presumed::kLinkToNothing || cleared) presumed = Presumed::kAsFound;
    struct stat st = NewFileStatus();
    if (presumed == Presumed::kAsFound && ::lstat(path.c_str(), &st) != 0)
      return MissingDecision(errno, {}, false);
    if (cleared && S_ISREG(st.st_mode)) st.st_mode |= S_IWUSR;
    // The delete's own probe: an exclusive lock on the file, not following a link.
    const bool held =
        presumed == Presumed::kAsFound && S_ISREG(st.st_mode) && LockRefused(path, LOCK_EX, false);
    return RemovalDecision(st, clear, held, FolderFactsOf(path));
  }

  bool DeleteClearsMarks(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && MarkToClear(st.st_mode) &&
           MayChangeMode(st);
  }

  Refusal WhyOpenRefused(const std::string& path, Access access, std::uint32_t share_mode,
                         Disposition disposition, const std::vector<HeldOpen>& held,
                         Presumed presumed) override {
    if (!AccessFits(access, disposition)) return Refusal::kNoAccess;
    // Its marks cleared by this user, who is its owner or root: the owner's write bit is there now.
    const bool cleared = presumed == Presumed::kMarksCleared;
    if (cleared) presumed = Presumed::kAsFound;
    for (const HeldOpen& open : held) {
      // A name an earlier action deleted or made anew is no file on disk an open holds.
      const bool same = open.path == path || (presumed == Presumed::kAsFound && SameFile(open.path, path));
      if (same && LocksConflict(open.share_mode, share_mode)) return Refusal::kHeldByRun;
    }
    if (presumed == Presumed::kLinkToNothing)
      return disposition == Disposition::kOpenExisting ? Refusal::kMissing : Refusal::kDanglingLink;
    struct stat st = NewFileStatus();
    int error = ENOENT;
    bool found = presumed == Presumed::kNew;
    if (presumed == Presumed::kAsFound) {
      found = ::stat(path.c_str(), &st) == 0;
      error = errno;
      if (found && cleared) st.st_mode |= S_IWUSR;
    }
    if (!found) {
      if (disposition == Disposition::kOpenExisting) return MissingDecision(error, {}, false);
      // A dangling link: the create is never made through it.
      struct stat link {};
      if (presumed == Presumed::kAsFound && ::lstat(path.c_str(), &link) == 0) return Refusal::kDanglingLink;
      return MissingDecision(error, FolderFactsOf(path), true);
    }
    if (disposition == Disposition::kCreateNew) return Refusal::kExists;
    if (const Refusal refusal = OpenDecision(st, access, false, true); refusal != Refusal::kNone)
      return refusal;
    if (presumed == Presumed::kNew) return Refusal::kNone;
    const int mode = cleared ? AccessMode(access) & ~W_OK : AccessMode(access);
    if (mode != 0 && ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return Refusal::kNoAccess;
    return OpenDecision(st, access, false, !LockRefused(path, LockFor(share_mode), true));
  }

 private:
  Files& files_;
};

}  // namespace
}  // namespace posix

FileLook& DefaultFileLook() {
  static posix::FileLookPosix look(DefaultFiles());
  return look;
}

}  // namespace kalmora::platform
