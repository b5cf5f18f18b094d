#include <fcntl.h>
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

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class FileLookPosix final : public FileLook {
 public:
  FileFacts Inspect(const std::string& path) override {
    FileFacts facts;
    struct stat link {};
    facts.link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        facts.kind = FileKind::kUnreachable;
        return facts;
      }
      const std::string folder = FolderOf(path);
      struct stat dir {};
      facts.folder_exists = ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode);
      facts.folder_writable =
          facts.folder_exists && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
      return facts;
    }
    // No write bit at all is the read-only mark, which binds root too.
    facts.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (S_ISDIR(st.st_mode)) {
      facts.kind = FileKind::kDirectory;
    } else if (!S_ISREG(st.st_mode)) {
      facts.kind = FileKind::kSpecial;
    } else {
      facts.kind = FileKind::kRegular;
      facts.size = static_cast<std::uint64_t>(st.st_size);
      facts.writable = !facts.read_only && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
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
    // Never blocks on a FIFO or a terminal that stands at the path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bytes.clear();
    char piece[65536];
    for (;;) {
      const ssize_t got = ::read(fd.get(), piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      bytes.append(piece, static_cast<std::size_t>(got));
    }
  }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    if (size == 0) return 0;
    // A C string, as the profile functions take it: whatever follows a NUL is not part of the name.
    const std::string path(std::string_view(file).substr(0, file.find('\0')));
    // Read afresh through the files seam, as the profile reads, and scanned by headers alone.
    std::string names;
    std::string bytes;
    struct stat st {};
    if (ReadWholeShared(DefaultFiles(), path, bytes, st)) {
      std::string storage;
      try {
        for (const ini::IniSpan& span : ini::FindSections(bytes, storage)) {
          // A "[]" header has no name to list, and an empty one would end the list.
          if (span.name.empty()) continue;
          names.append(span.name);
          names += '\0';
        }
      } catch (const std::bad_alloc&) {
        names.clear();
      }
    }
    // Packed and cut as a key list: a list that needs the whole buffer returns size - 2.
    return ini::PackedListInto(names, buffer, size);
  }
};

}  // namespace
}  // namespace posix

FileLook& DefaultFileLook() {
  static posix::FileLookPosix look;
  return look;
}

}  // namespace kalmora::platform
