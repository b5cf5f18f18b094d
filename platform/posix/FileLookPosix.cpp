#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "ini/IniText.h"
#include "ini/ProfileBuffers.h"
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

constexpr std::size_t kScanPiece = std::size_t{1} << 16;

// Appends every named header of bytes to names, each NUL-terminated.
void AppendHeaders(std::string_view bytes, std::string& names) {
  ini::ForEachSectionName(bytes, [&names](std::string_view name) {
    // A "[]" header has no name to list, and an empty one would end the list.
    if (name.empty()) return;
    names.append(name);
    names += '\0';
  });
}

void ScanHeaders(const std::string& path, std::string& names) {
  Files& files = DefaultFiles();
  const FileHandle file =
      files.OpenFile(path, Access::kRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
  if (!file.valid()) return;
  struct Closer {
    Files& files;
    FileHandle file;
    ~Closer() { files.Close(file); }
  } closer{files, file};
  std::string pending;
  std::string piece(kScanPiece, '\0');
  bool first = true;
  for (;;) {
    const std::int64_t got = files.Read(file, piece.data(), static_cast<std::uint32_t>(piece.size()));
    if (got < 0) {
      names.clear();
      return;
    }
    pending.append(piece, 0, static_cast<std::size_t>(got));
    if (first && pending.size() >= 2 &&
        ((pending[0] == '\xFF' && pending[1] == '\xFE') || (pending[0] == '\xFE' && pending[1] == '\xFF'))) {
      std::string rest;
      if (!platform::ReadWhole(files, file, rest)) return;
      AppendHeaders(rest, names);
      return;
    }
    first = false;
    if (got == 0) break;
    // Whole lines only: a header is one line, so a piece cut after a line feed loses none.
    const std::size_t cut = pending.rfind('\n');
    if (cut == std::string::npos) continue;
    AppendHeaders(std::string_view(pending).substr(0, cut + 1), names);
    pending.erase(0, cut + 1);
  }
  AppendHeaders(pending, names);
}

class FileLookPosix final : public FileLook {
 public:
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
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
  }

  std::string ProfilePath(const std::string& file) override { return file; }

  bool ReadWhole(const std::string& path, std::string& bytes) override {
    return platform::ReadWhole(DefaultFiles(), path, bytes);
  }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    if (size == 0) return 0;
    // A C string, as the profile functions take it: whatever follows a NUL is not part of the name.
    const std::string path(std::string_view(file).substr(0, file.find('\0')));
    // Read afresh through the files seam, as the profile reads, and scanned by headers alone, a piece
    // of whole lines at a time, so that neither the file nor its headers are held at once. A UTF-16
    // file is converted whole.
    std::string names;
    try {
      ScanHeaders(path, names);
    } catch (const std::bad_alloc&) {
      names.clear();
    }
    // Packed and cut as a key list: a list that needs the whole buffer returns size - 2.
    return ini::PackedListInto(names, buffer, size);
  }

  Refusal WhyRemovalRefused(const std::string& path, bool clear, Presumed presumed) override {
    if (presumed == Presumed::kGone) return Refusal::kMissing;
    // The link itself stands, and the lstat below finds it.
    if (presumed == Presumed::kLinkToNothing) presumed = Presumed::kAsFound;
    struct stat st = NewFileStatus();
    if (presumed == Presumed::kAsFound && ::lstat(path.c_str(), &st) != 0)
      return MissingDecision(errno, {}, false);
    // The delete's own probe: an exclusive lock on the file, not following a link.
    const bool held =
        presumed == Presumed::kAsFound && S_ISREG(st.st_mode) && LockRefused(path, LOCK_EX, false);
    return RemovalDecision(st, clear, held, FolderFactsOf(path));
  }

  Refusal WhyOpenRefused(const std::string& path, Access access, std::uint32_t share_mode,
                         Disposition disposition, const std::vector<HeldOpen>& held,
                         Presumed presumed) override {
    if (!AccessFits(access, disposition)) return Refusal::kNoAccess;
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
    if (::faccessat(AT_FDCWD, path.c_str(), AccessMode(access), AT_EACCESS) != 0) return Refusal::kNoAccess;
    return OpenDecision(st, access, false, !LockRefused(path, LockFor(share_mode), true));
  }

  Refusal WhyEraseRefused(const std::string& file, Presumed presumed) override {
    // A file an earlier action deleted stood in a folder that stands; one the run made it may write.
    if (presumed != Presumed::kAsFound) return Refusal::kNone;
    const std::string path(std::string_view(file).substr(0, file.find('\0')));
    const EraseStart start = EraseDecision(path);
    if (start.refusal != Refusal::kNone || !start.present) return start.refusal;
    // The erase's open of the file, which takes write access and shares both ways.
    return WhyOpenRefused(path, Access::kReadWrite, kShareRead | kShareWrite, Disposition::kOpenExisting, {},
                          Presumed::kAsFound);
  }
};

}  // namespace
}  // namespace posix

FileLook& DefaultFileLook() {
  static posix::FileLookPosix look;
  return look;
}

}  // namespace kalmora::platform
