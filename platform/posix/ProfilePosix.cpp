#include "platform/posix/ProfilePosix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <new>
#include <utility>
#include <vector>

#include "ini/IniText.h"
#include "platform/posix/FilesPosix.h"

namespace kalmora::platform {

Profile& DefaultProfile() {
  static posix::ProfilePosix profile(DefaultFiles());
  return profile;
}

namespace posix {

using ini::ByteRange;
using ini::IniDocument;
using ini::IniEntry;
using ini::IniSection;
using ini::ParseIni;
using ini::RangesWithoutSections;
using ini::SameName;
using ini::TrimIniSpace;

namespace {

// A file modified this shortly before it was read may change again without changing its stamp:
// time stamps tick coarsely (a kernel tick on the usual Linux file systems, up to two seconds on FAT
// and on file systems we do not know). Such a cache entry is checked by content until the file has
// been quiet this long, so the extra reading is bounded by the window, whatever the number of reads.
constexpr std::int64_t kFineSettleNanoseconds = 20'000'000;
constexpr std::int64_t kCoarseSettleNanoseconds = 2'000'000'000;

constexpr std::size_t kGatherSize = std::size_t{1} << 20;

std::int64_t SettleNanoseconds(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return kCoarseSettleNanoseconds;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return kFineSettleNanoseconds;
    default:
      return kCoarseSettleNanoseconds;
  }
}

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

std::int64_t NowNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct FileBytes {
  FileStamp stamp;
  std::string bytes;
  bool settled = false;
};

// Reads a whole regular file without blocking on anything else that may stand at the path.
bool ReadWholeFile(const char* path, FileBytes& out) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.stamp = FileStamp(st);
  out.settled = NowNanoseconds() - std::max(out.stamp.mtime, out.stamp.ctime) >= SettleNanoseconds(fd.get());
  // Straight into one buffer of the size fstat gave, one byte over, so that the end is seen without
  // growing it unless the file grew meanwhile. A file too large to hold reads as unreadable.
  try {
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t have = 0;
  for (;;) {
    if (have == out.bytes.size()) {
      try {
        out.bytes.resize(out.bytes.size() * 2);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    const ssize_t got = ::read(fd.get(), out.bytes.data() + have, out.bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.bytes.resize(have);
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary file of an erase: closed and removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(Files& files, std::string path, FileHandle handle)
      : files_(files), path_(std::move(path)), handle_(handle) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle_.valid()) files_.Close(handle_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  FileHandle handle() const { return handle_; }
  bool Close() { return files_.Close(std::exchange(handle_, FileHandle())); }
  void MarkRenamed() { renamed_ = true; }

 private:
  Files& files_;
  std::string path_;
  FileHandle handle_;
  bool renamed_ = false;
};

}  // namespace

struct ProfilePosix::Cached {
  struct SectionIndex {
    NameIndex keys;        // first entry of each name
    std::string key_list;  // the listed names, each followed by a NUL
  };

  FileBytes file;
  IniDocument document;
  NameIndex sections;  // first section of each name
  std::vector<SectionIndex> indexes;
  std::string section_names;  // every header's name, each followed by a NUL

  explicit Cached(FileBytes bytes) : file(std::move(bytes)), document(ParseIni(file.bytes)) {
    indexes.resize(document.sections.size());
    for (std::size_t i = 0; i < document.sections.size(); ++i) {
      const IniSection& section = document.sections[i];
      // A "[]" header has no name to list, and an empty one would end the list.
      if (!section.name.empty()) {
        section_names += section.name;
        section_names += '\0';
      }
      if (!sections.emplace(section.name, i).second) continue;  // only the first one is ever read
      SectionIndex& index = indexes[i];
      for (std::size_t e = 0; e < section.entries.size(); ++e) {
        const IniEntry& entry = section.entries[e];
        index.keys.emplace(entry.name, e);
        if (!entry.listed) continue;
        index.key_list += entry.name;
        index.key_list += '\0';
      }
    }
  }
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
};

std::size_t ProfilePosix::NameHash::operator()(std::string_view name) const {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    const auto lower = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    hash = (hash ^ lower) * 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

bool ProfilePosix::NameEqual::operator()(std::string_view a, std::string_view b) const {
  return SameName(a, b);
}

ProfilePosix::ProfilePosix(Files& files) : files_(files) {}

ProfilePosix::~ProfilePosix() = default;

const ProfilePosix::Cached* ProfilePosix::Lookup(std::string_view path) {
  // The view ends at the argument's NUL, so its data is a C string.
  struct stat st {};
  auto it = cache_.find(path);
  if (::stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (it != cache_.end()) cache_.erase(it);
    return nullptr;
  }
  if (it != cache_.end() && it->second->file.stamp == FileStamp(st) && it->second->file.settled) {
    return it->second.get();
  }
  FileBytes fresh;
  if (!ReadWholeFile(path.data(), fresh)) {
    if (it != cache_.end()) cache_.erase(it);
    return nullptr;
  }
  if (it != cache_.end() && it->second->file.stamp == fresh.stamp && it->second->file.bytes == fresh.bytes) {
    it->second->file.settled = fresh.settled;
    return it->second.get();
  }
  if (it != cache_.end()) cache_.erase(it);
  // A file whose parse does not fit in memory reads like one that cannot be read.
  try {
    return cache_.emplace(std::string(path), std::make_unique<Cached>(std::move(fresh))).first->second.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// Packs NUL-terminated names into buffer as the platform does. A list that needs the whole buffer
// counts as cut, and a cut list returns size - 2 with the last name possibly cut short.
std::uint32_t PackNames(const std::string* list, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  if (list == nullptr || list->empty()) {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  // The list needs its names, their NULs and one more NUL.
  const std::size_t need = list->size() + 1;
  if (need <= size - 1) {
    std::memcpy(buffer, list->data(), list->size());
    buffer[list->size()] = '\0';
    return static_cast<std::uint32_t>(list->size());
  }
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, list->data(), size - 2);
  // Both final bytes are written, unlike the platform, which leaves the last one as it was.
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

}  // namespace

std::uint32_t ProfilePosix::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                         std::uint32_t size) {
  if (size == 0) return 0;
  const std::string* list = nullptr;
  if (const Cached* cached = Lookup(AsCString(file))) {
    const auto found = cached->sections.find(AsCString(section));
    if (found != cached->sections.end()) list = &cached->indexes[found->second].key_list;
  }
  return PackNames(list, buffer, size);
}

std::uint32_t ProfilePosix::ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) {
  const Cached* cached = size == 0 ? nullptr : Lookup(AsCString(file));
  return PackNames(cached == nullptr ? nullptr : &cached->section_names, buffer, size);
}

std::uint32_t ProfilePosix::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // As on the platform, a value read trims the asked names as the file's names are trimmed; the key
  // list and the erase take the section name as given.
  const std::string* value = nullptr;
  if (const Cached* cached = Lookup(AsCString(file))) {
    const auto found = cached->sections.find(TrimIniSpace(AsCString(section)));
    if (found != cached->sections.end()) {
      const Cached::SectionIndex& index = cached->indexes[found->second];
      const auto entry = index.keys.find(TrimIniSpace(AsCString(key)));
      if (entry != index.keys.end())
        value = &cached->document.sections[found->second].entries[entry->second].value;
    }
  }
  if (value == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(value->size(), size - 1);
  std::memcpy(buffer, value->data(), copied);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

bool ProfilePosix::EraseSection(const std::string& file, const std::string& section) {
  const std::string path(AsCString(file));
  const std::string_view name = AsCString(section);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // Nothing to erase in a file that is not there; but a path into a missing directory is refused.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) return true;
    return IsDirectory(DirectoryOf(path));
  }
  if (!S_ISREG(st.st_mode)) return false;
  // No write bit at all is the read-only mark, which binds root too.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;

  // A symbolic link stays; the file it leads to is the one replaced.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  const std::string target = resolved;

  FileBytes current;
  if (!ReadWholeFile(target.c_str(), current)) return false;
  if (current.stamp.device != st.st_dev || current.stamp.inode != st.st_ino)
    return false;  // replaced meanwhile
  const std::optional<std::vector<ByteRange>> kept = RangesWithoutSections(current.bytes, name);
  if (!kept) return true;

  const bool replaced = Replace(target, current.bytes, *kept, st.st_mode & 07777, st.st_uid, st.st_gid);
  if (const auto it = cache_.find(path); it != cache_.end()) cache_.erase(it);
  return replaced;
}

bool ProfilePosix::Replace(const std::string& target, std::string_view bytes,
                           const std::vector<ByteRange>& kept, std::uint32_t mode, std::uint32_t uid,
                           std::uint32_t gid) {
  const std::string directory = DirectoryOf(target);
  std::string temp_path;
  // Short and independent of the target's name, which may itself be close to the longest name allowed.
  for (int attempt = 0; attempt < 100 && temp_path.empty(); ++attempt) {
    std::string candidate = directory + "/.kalmora-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++temp_counter_) + ".tmp";
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) temp_path = std::move(candidate);
  }
  if (temp_path.empty()) return false;

  const FileHandle handle = files_.OpenFile(temp_path, Access::kWrite, kShareNone, Disposition::kCreateNew);
  if (!handle.valid()) return false;
  TempFile temp(files_, temp_path, handle);

  // Owner first: changing it clears set-user-ID bits, which the mode then restores. Only root may give
  // a file away, so a user may replace only a file that stays as it was owned; otherwise its owner or
  // group would lose their access to it, and the file cannot be replaced.
  if (::chown(temp.path().c_str(), uid, gid) != 0) return false;
  // Before any byte is written, so the content is never readable more widely than the original.
  if (::chmod(temp.path().c_str(), static_cast<mode_t>(mode)) != 0) return false;

  const auto write_all = [&](std::string_view piece) {
    while (!piece.empty()) {
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(piece.size(), 1u << 30));
      const std::int64_t written = files_.Write(temp.handle(), piece.data(), size);
      // A short write is continued; nothing written at all would never end.
      if (written <= 0 || written > size) return false;
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  };
  // Large kept ranges go straight from the file's bytes; short ones, as between many erased sections,
  // are gathered first so that the file is still written in large pieces.
  std::string gathered;
  for (const auto& [begin, end] : kept) {
    const std::string_view piece = bytes.substr(begin, end - begin);
    if (gathered.size() + piece.size() <= kGatherSize) {
      if (gathered.capacity() == 0) gathered.reserve(kGatherSize);
      gathered.append(piece);
      continue;
    }
    if (!write_all(gathered)) return false;
    gathered.clear();
    if (piece.size() >= kGatherSize) {
      if (!write_all(piece)) return false;
    } else {
      gathered.append(piece);
    }
  }
  if (!write_all(gathered)) return false;
  if (!files_.FlushToDisk(temp.handle())) return false;
  if (!temp.Close()) return false;
  if (!files_.Rename(temp.path(), target)) return false;
  temp.MarkRenamed();

  // The rename itself lasts once the directory is on disk too; the erase has happened either way.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

// Every erase is written through at once; nothing is left to write out.
bool ProfilePosix::Flush(const std::string&) { return true; }

}  // namespace posix
}  // namespace kalmora::platform
