#include "platform/posix/ProfilePosix.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/IniText.h"
#include "ini/ProfileBuffers.h"
#include "platform/posix/FilesPosix.h"

namespace kalmora::platform {

Profile& DefaultProfile() {
  static posix::ProfilePosix profile(DefaultFiles());
  return profile;
}

Profile& LookingProfile() {
  static LookingFiles files(DefaultFiles());
  static posix::ProfilePosix profile(files);
  return profile;
}

const char* DefaultScript() { return "./Kalmora.ini"; }

namespace posix {

namespace {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds
  // Any write moves the change time, and unlike mtime no one can set it back.
  std::int64_t ctime = 0;

  explicit FileStamp(const struct stat& st)
      : device(st.st_dev),
        inode(st.st_ino),
        size(st.st_size),
        mtime(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec),
        ctime(static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec) {}
  FileStamp() = default;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The profile functions take C strings: whatever follows a NUL is not part of the argument.
std::string_view AsCString(const std::string& text) {
  return std::string_view(text).substr(0, text.find('\0'));
}

struct FileBytes {
  FileStamp stamp;
  std::string bytes;
  // The write log's sequence when the bytes were read.
  std::uint64_t read_at = 0;
};

// Reads a whole regular file and notes what it read and when.
bool ReadWholeFile(Files& files, const std::string& path, FileBytes& out) {
  // Taken before the read: a write logged later invalidates these bytes.
  out.read_at = WriteSequence();
  struct stat st {};
  if (!ReadWholeShared(files, path, out.bytes, st)) return false;
  out.stamp = FileStamp(st);
  return true;
}

}  // namespace

struct ProfilePosix::Cached {
  FileBytes file;  // its bytes are the reader's
  // Builds what it is asked for as it is asked, hence mutable in an entry that is otherwise fixed.
  mutable ini::IniReader reader;

  explicit Cached(FileBytes bytes) : file(std::move(bytes)), reader(std::move(file.bytes)) {}
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
};

ProfilePosix::ProfilePosix(Files& files) : files_(files), writer_(files) {}

ProfilePosix::~ProfilePosix() = default;

const ProfilePosix::Cached* ProfilePosix::Lookup(std::string_view path) {
  // The view ends at the argument's NUL, so its data is a C string.
  struct stat st {};
  auto it = cache_.find(path);
  if (::stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (it != cache_.end()) cache_.erase(it);
    return nullptr;
  }
  if (it != cache_.end()) {
    const FileBytes& held = it->second->file;
    if (held.stamp == FileStamp(st) && LatestWriteTo(st.st_dev, st.st_ino) <= held.read_at)
      return it->second.get();
    cache_.erase(it);
  }
  FileBytes fresh;
  // Only when the cache is filled: a killed in-place erase's journal puts the old bytes back first.
  RecoverInterruptedErase(files_, std::string(path));
  if (!ReadWholeFile(files_, std::string(path), fresh)) return nullptr;
  // A file whose parse does not fit in memory reads like one that cannot be read.
  try {
    return cache_.emplace(std::string(path), std::make_unique<Cached>(std::move(fresh))).first->second.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::uint32_t ProfilePosix::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                         std::uint32_t size) {
  if (size == 0) return 0;  // nothing to read into: the file is not looked at
  const Cached* cached = Lookup(AsCString(file));
  ini::IniReader* reader = cached != nullptr ? &cached->reader : nullptr;
  return ini::KeyNamesInto(reader, AsCString(section), buffer, size);
}

std::uint32_t ProfilePosix::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;  // as above
  const Cached* cached = Lookup(AsCString(file));
  ini::IniReader* reader = cached != nullptr ? &cached->reader : nullptr;
  return ini::ValueInto(reader, AsCString(section), AsCString(key), buffer, size);
}

bool ProfilePosix::EraseSection(const std::string& file, const std::string& section) {
  const std::string path(AsCString(file));
  const bool erased = writer_.Erase(path, AsCString(section));
  if (const auto it = cache_.find(path); it != cache_.end()) cache_.erase(it);
  return erased;
}

// Every erase is written through at once; nothing is left to write out.
bool ProfilePosix::Flush(const std::string&) { return true; }

}  // namespace posix
}  // namespace kalmora::platform
