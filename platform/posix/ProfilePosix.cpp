#include "platform/posix/ProfilePosix.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CString.h"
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

using base::CutAtNul;

namespace {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds, in grains
  // Any write moves the change time, and unlike mtime no one can set it back.
  std::int64_t ctime = 0;

  FileStamp(const struct stat& st, std::int64_t grain)
      : device(st.st_dev),
        inode(st.st_ino),
        size(st.st_size),
        mtime((static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) / grain),
        ctime((static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec) / grain) {}
  FileStamp() = default;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file's bytes handed to the reader's text as they are read, so a UTF-16 file is converted in pieces.
class TextSink final : public ReadSink {
 public:
  bool Start(std::size_t size) override { return text.Start(size); }
  char* Room(std::size_t& room) override { return text.Room(room); }
  void Took(std::size_t got) override { text.Took(got); }

  ini::IniTextReading text;
};

}  // namespace

struct ProfilePosix::Cached {
  FileStamp stamp;
  // The write log's sequence when the file was read: a write logged later makes this parse stale.
  std::uint64_t read_at = 0;
  FileWatch::Token watch;
  // Builds what it is asked for as it is asked, hence mutable in an entry that is otherwise fixed.
  mutable ini::IniReader reader;

  Cached(FileStamp stamp_, std::uint64_t read_at_, FileWatch::Token watch_, ini::IniTextReading& text)
      : stamp(stamp_), read_at(read_at_), watch(watch_), reader(text) {}
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
};

ProfilePosix::ProfilePosix(Files& files, ChangeCheck check, std::int64_t stamp_grain_ns)
    : files_(files), writer_(files), check_(check), stamp_grain_(std::max<std::int64_t>(1, stamp_grain_ns)) {}

ProfilePosix::~ProfilePosix() = default;

bool ProfilePosix::SameStamp(const Cached& cached, std::string_view path) const {
  // The view ends at the argument's NUL, so its data is a C string.
  struct stat st {};
  return ::stat(path.data(), &st) == 0 && S_ISREG(st.st_mode) && FileStamp(st, stamp_grain_) == cached.stamp;
}

bool ProfilePosix::Unchanged(const Cached& cached, std::string_view path) {
  if (cached.watch.valid()) {
    if (watch_.Changed(cached.watch)) return false;
    // The watch follows the file, not the link: a link pointed elsewhere shows only in the stamp.
    if (cached.watch.through_link && !SameStamp(cached, path)) return false;
  } else if (!SameStamp(cached, path)) {
    return false;
  }
  // A watch sees this process's writes too; the log is what sees them where only the stamp is asked
  // and the clock is too coarse to tell.
  return WriteSequence() == cached.read_at ||
         LatestWriteTo(cached.stamp.device, cached.stamp.inode) <= cached.read_at;
}

void ProfilePosix::Drop(std::string_view path) {
  const auto it = cache_.find(path);
  if (it == cache_.end()) return;
  if (recent_ == it->second.get()) recent_ = nullptr;
  watch_.Forget(it->second->watch);
  cache_.erase(it);
}

const ProfilePosix::Cached* ProfilePosix::Lookup(std::string_view path) {
  // A run reads one file, value after value.
  if (recent_ != nullptr && path == recent_path_ && Unchanged(*recent_, path)) return recent_;
  if (const auto it = cache_.find(path); it != cache_.end()) {
    if (Unchanged(*it->second, path)) {
      recent_ = it->second.get();
      recent_path_ = it->first;
      return recent_;
    }
    Drop(path);
  }
  const std::string name(path);
  // Only when the cache is filled: a killed in-place erase's journal puts the old bytes back first,
  // before the watch is set, so that putting them back is not taken for a change.
  RecoverInterruptedErase(files_, name);
  // Set before the read, so that a change while it reads is seen by the next look.
  const FileWatch::Token watch = check_ == ChangeCheck::kWatch ? watch_.Watch(name) : FileWatch::Token();
  // Taken before the read as well: a write logged later invalidates what is read.
  const std::uint64_t read_at = WriteSequence();
  TextSink sink;
  struct stat st {};
  // A file whose parse does not fit in memory reads like one that cannot be read.
  try {
    if (ReadShared(files_, name, sink, st)) {
      auto cached = std::make_unique<Cached>(FileStamp(st, stamp_grain_), read_at, watch, sink.text);
      return cache_.emplace(name, std::move(cached)).first->second.get();
    }
  } catch (const std::bad_alloc&) {
  }
  watch_.Forget(watch);
  return nullptr;
}

std::uint32_t ProfilePosix::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                         std::uint32_t size) {
  if (size == 0) return 0;  // nothing to read into: the file is not looked at
  const Cached* cached = Lookup(CutAtNul(file));
  ini::IniReader* reader = cached != nullptr ? &cached->reader : nullptr;
  return ini::KeyNamesInto(reader, CutAtNul(section), buffer, size);
}

std::uint32_t ProfilePosix::ReadValue(const std::string& file, const std::string& section,
                                      const std::string& key, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;  // as above
  const Cached* cached = Lookup(CutAtNul(file));
  ini::IniReader* reader = cached != nullptr ? &cached->reader : nullptr;
  return ini::ValueInto(reader, CutAtNul(section), CutAtNul(key), buffer, size);
}

bool ProfilePosix::EraseSection(const std::string& file, const std::string& section) {
  const std::string path(CutAtNul(file));
  const bool erased = writer_.Erase(path, CutAtNul(section));
  Drop(path);
  return erased;
}

// Every erase is written through at once; nothing is left to write out.
bool ProfilePosix::Flush(const std::string&) { return true; }

}  // namespace posix
}  // namespace kalmora::platform
