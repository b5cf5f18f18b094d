#include "platform/posix/ProfilePosix.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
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

using ini::TrimIniSpace;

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

// Reads a whole regular file through files. Shared both ways, as the platform's reads are: refused
// only while another handle holds the file exclusively. The open never blocks on a FIFO.
bool ReadWholeFile(Files& files, const std::string& path, FileBytes& out) {
  const FileHandle file =
      files.OpenFile(path, Access::kRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
  if (!file.valid()) return false;
  struct Closer {
    Files& files;
    FileHandle file;
    ~Closer() { files.Close(file); }
  } closer{files, file};
  struct stat st {};
  if (::fstat(static_cast<int>(file.value()), &st) != 0) return false;
  out.stamp = FileStamp(st);
  out.read_at = WriteSequence();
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
    const auto ask =
        static_cast<std::uint32_t>(std::min<std::size_t>(out.bytes.size() - have, std::size_t{1} << 30));
    const std::int64_t got = files.Read(file, out.bytes.data() + have, ask);
    if (got < 0 || got > ask) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.bytes.resize(have);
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
  if (size == 0) return 0;
  // The list needs its names, their NULs and one more NUL. The platform counts a list that needs the
  // whole buffer as cut, and a cut list returns size - 2 with the last name possibly cut short.
  const std::size_t room = size >= 2 ? size - 2 : 0;
  std::size_t written = 0;
  bool whole = true;
  if (const Cached* cached = Lookup(AsCString(file))) {
    try {
      whole = cached->reader.KeyList(AsCString(section), buffer, room, written);
    } catch (const std::bad_alloc&) {
      // What cannot be held reads as a file that cannot be read.
      written = 0;
    }
  }
  // A list whose first name is empty counts as no list, as on the platform.
  if (written == 0 || buffer[0] == '\0') {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  if (whole) {
    buffer[written] = '\0';
    return static_cast<std::uint32_t>(written);
  }
  // Both final bytes are written, unlike the platform, which leaves the last one as it was.
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

std::uint32_t ProfilePosix::ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // Read afresh and scanned by headers alone: only the plan asks, once per script.
  std::string names;
  FileBytes fresh;
  if (ReadWholeFile(files_, std::string(AsCString(file)), fresh)) {
    std::string storage;
    try {
      for (const ini::IniSpan& span : ini::FindSections(fresh.bytes, storage)) {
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
  if (names.empty() || size < 2) {
    buffer[0] = '\0';
    if (size >= 2) buffer[1] = '\0';
    return 0;
  }
  if (names.size() + 1 <= size - 1) {
    std::memcpy(buffer, names.data(), names.size());
    buffer[names.size()] = '\0';
    return static_cast<std::uint32_t>(names.size());
  }
  std::memcpy(buffer, names.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

std::uint32_t ProfilePosix::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // As on the platform, a value read trims the asked names as the file's names are trimmed; the key
  // list and the erase take the section name as given.
  std::optional<std::string_view> value;
  if (const Cached* cached = Lookup(AsCString(file))) {
    try {
      value = cached->reader.Value(TrimIniSpace(AsCString(section)), TrimIniSpace(AsCString(key)));
    } catch (const std::bad_alloc&) {
      value.reset();
    }
  }
  if (!value) {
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
  const bool erased = writer_.Erase(path, AsCString(section));
  if (const auto it = cache_.find(path); it != cache_.end()) cache_.erase(it);
  return erased;
}

// Every erase is written through at once; nothing is left to write out.
bool ProfilePosix::Flush(const std::string&) { return true; }

}  // namespace posix
}  // namespace kalmora::platform
