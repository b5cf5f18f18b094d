#include "platform/posix/EraseWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/posix/FilesPosix.h"
#include "platform/posix/PosixFiles.h"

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
constexpr char kJournalSuffix[] = ".journal";
constexpr char kJournalMagic[8] = {'K', 'A', 'L', 'M', 'J', 'R', 'N', '1'};

// Whether the open file is still as st describes it: nothing has written it since.
bool Unchanged(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && SameStamp(now, st);
}

bool NoSpace(int error) { return error == ENOSPC || error == EDQUOT; }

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

// While held, no other descriptor is open on the file and every new open of it, this process's own
// included, waits until it is let go (or the system's lease-break-time passes): nothing can be written
// to the file between a last look at its size and the cut that follows. Granted only to the file's
// owner (or with CAP_LEASE) while no one else has the file open; where it is not, the cut follows the
// look as closely as the calls allow.
class WriteLease {
 public:
  explicit WriteLease(int fd) : fd_(fd) {
    // Its break is announced by a signal, SIGIO unless told otherwise, which ends the process: SIGURG,
    // ignored unless handled, until the owner is cleared, and from then on none.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return;
    // A writer that has the file open for a moment is waited for, briefly.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        held_ = true;
        ::fcntl(fd, F_SETOWN, 0);
        return;
      }
      if (errno != EAGAIN) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  ~WriteLease() { Release(); }

  void Release() {
    if (std::exchange(held_, false)) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

 private:
  int fd_;
  bool held_ = false;
};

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

// This host's name as it may stand in a file name.
const std::string& HostName() {
  static const std::string host = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::string("localhost");
    std::string name(buffer);
    for (char& c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
      if (!plain) c = '_';
    }
    return name.substr(0, 64);
  }();
  return host;
}

struct TemporaryOwner {
  std::string_view host;
  pid_t pid = 0;
};

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Who made a temporary name of ours; none when the name is not one of ours or names no host.
std::optional<TemporaryOwner> OwnerOf(std::string_view name) {
  const std::string_view prefix = kTemporaryPrefix;
  const std::string_view suffix = kTemporarySuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // host-pid-n, the host itself possibly holding dashes.
  const std::size_t last = name.rfind('-');
  if (last == std::string_view::npos || !AllDigits(name.substr(last + 1))) return std::nullopt;
  const std::size_t middle = name.rfind('-', last - 1);
  if (last == 0 || middle == std::string_view::npos || middle == 0) return std::nullopt;
  const std::string_view pid = name.substr(middle + 1, last - middle - 1);
  TemporaryOwner owner{name.substr(0, middle), 0};
  if (!AllDigits(pid)) return std::nullopt;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), owner.pid);
  if (error != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  return owner;
}

// A file's bytes as the erase reads them: one byte over the size it was found with, so that a file grown
// meanwhile fills the room and is seen without being read on; not filled first, as every byte used is read.
class SizedSink final : public ReadSink {
 public:
  bool Start(std::size_t size) override {
    try {
      buffer_ = std::make_unique_for_overwrite<char[]>(size + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    room_ = size + 1;
    return true;
  }
  char* Room(std::size_t& room) override {
    if (full()) return nullptr;
    room = room_ - have_;
    return buffer_.get() + have_;
  }
  void Took(std::size_t got) override { have_ += got; }
  bool full() const { return buffer_ != nullptr && have_ == room_; }
  std::string_view bytes() const { return {buffer_.get(), have_}; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t room_ = 0;
  std::size_t have_ = 0;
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

std::uint64_t Fnv(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

std::string JournalName(const struct stat& st) {
  return std::string(kTemporaryPrefix) + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) +
         kJournalSuffix;
}

// The journal's header: magic, then device, inode, first overwritten byte, old and new size, and the
// checksum of all of it and the bytes that follow (the old tail, then the new one).
struct JournalHeader {
  std::uint64_t device = 0, inode = 0, first = 0, old_size = 0, new_size = 0, checksum = 0;
  static constexpr std::size_t kSize = 8 + 6 * 8;

  std::string Encode() const {
    std::string out(kJournalMagic, sizeof kJournalMagic);
    for (const std::uint64_t field : {device, inode, first, old_size, new_size, checksum}) {
      out.append(reinterpret_cast<const char*>(&field), sizeof field);
    }
    return out;
  }
  static std::optional<JournalHeader> Decode(std::string_view in) {
    if (in.size() < kSize || std::memcmp(in.data(), kJournalMagic, sizeof kJournalMagic) != 0)
      return std::nullopt;
    JournalHeader h;
    std::uint64_t* fields[] = {&h.device, &h.inode, &h.first, &h.old_size, &h.new_size, &h.checksum};
    for (std::size_t i = 0; i < 6; ++i) std::memcpy(fields[i], in.data() + 8 + 8 * i, 8);
    return h;
  }
  std::uint64_t Seed() const {
    JournalHeader unsummed = *this;
    unsummed.checksum = 0;
    return Fnv(0xcbf29ce484222325ULL, unsummed.Encode());
  }
};

}  // namespace

int FolderCalls::OpenAnonymous(int folder) {
  return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool FolderCalls::Link(int file, int folder, const std::string& name) {
  if (::linkat(AT_FDCWD, ProcName(file).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  return ::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;  // without /proc
}

bool FolderCalls::Rename(int folder, const std::string& from, const std::string& to) {
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

bool FolderCalls::Sync(int fd) { return ::fsync(fd) == 0; }

FolderCalls& DefaultFolderCalls() {
  static FolderCalls calls;
  return calls;
}

struct HeldFolder {
  UniqueFd fd;  // O_PATH: search permission is all the folder must give
  std::string path;

  // A name in the folder for calls that take a path; through /proc it reaches the held folder itself.
  std::string Name(const std::string& name) const {
    return ProcReachesDescriptors() ? ProcName(fd.get()) + "/" + name : path + "/" + name;
  }
  bool Leads(const std::string& name, const struct stat& st) const {
    struct stat now {};
    return ::fstatat(fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           SameFile(now, st);
  }
};

namespace {

bool OpenFolder(const std::string& path, HeldFolder& folder) {
  folder.path = path;
  folder.fd = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder.fd.valid();
}

// Its entries on disk; the folder's O_PATH descriptor cannot be synced itself.
void SyncFolder(FolderCalls& calls, int folder) {
  const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) calls.Sync(readable.get());
}

// The user's own folder for journals of files whose folder they may not write: $XDG_STATE_HOME/kalmora
// (an absolute path), else ~/.local/state/kalmora. Empty when neither is set.
std::string StateFolderPath(bool create) {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
    if (create) ::mkdir(base.c_str(), 0700);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local";
    if (create) ::mkdir(base.c_str(), 0700);
    base += "/state";
    if (create) ::mkdir(base.c_str(), 0700);
  } else {
    return {};
  }
  const std::string path = base + "/kalmora";
  if (create) ::mkdir(path.c_str(), 0700);
  return path;
}

// The state folder, made 0700 when asked, used only when it is theirs, so no other user can plant or take
// away a journal there.
bool OpenStateFolder(bool create, HeldFolder& folder) {
  folder.path = StateFolderPath(create);
  if (folder.path.empty()) return false;
  folder.fd = UniqueFd(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return folder.fd.valid() && ::fstat(folder.fd.get(), &st) == 0 && st.st_uid == ::geteuid();
}

// Opens through files, for writing and held exclusively, the file own has just made in the folder
// under name: by its descriptor's /proc name, else by name, checked to be that file.
FileHandle OpenMade(Files& files, const HeldFolder& folder, const std::string& name, int own) {
  FileHandle handle = files.OpenFile(ProcName(own), Access::kWrite, kShareNone, Disposition::kOpenExisting);
  if (!handle.valid()) {
    handle = files.OpenFile(folder.Name(name), Access::kWrite, kShareNone, Disposition::kOpenExisting);
  }
  struct stat made {};
  struct stat opened {};
  if (handle.valid() &&
      (::fstat(own, &made) != 0 || ::fstat(static_cast<int>(handle.value()), &opened) != 0 ||
       !SameFile(made, opened))) {
    files.Close(handle);
    return {};
  }
  return handle;
}

// The journal of an in-place erase; left on disk unless removed, so that a kill leaves it.
class Journal {
 public:
  Journal() = default;
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  bool active() const { return !name_.empty(); }
  void Start(HeldFolder folder, std::string name) {
    folder_ = std::move(folder);
    name_ = std::move(name);
  }
  void Remove(FolderCalls& calls) {
    if (!active()) return;
    ::unlinkat(folder_.fd.get(), name_.c_str(), 0);
    SyncFolder(calls, folder_.fd.get());
    name_.clear();
  }

 private:
  HeldFolder folder_;
  std::string name_;
};

// Saves what an in-place erase overwrites (the file's bytes from first on) and what it writes there, so
// that a kill part-way can be undone: beside the file where its folder may be written, else in the
// user's state folder. Flushed before it counts. None where it cannot be written (a full disk): the
// erase then goes on without.
Journal WriteJournal(Files& files, FolderCalls& calls, const HeldFolder& beside, const struct stat& st,
                     std::size_t first, std::string_view old_tail, std::string_view source,
                     const std::vector<ByteRange>& rest, std::size_t new_size) {
  HeldFolder folder;
  if (::faccessat(beside.fd.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
    folder.fd = UniqueFd(::fcntl(beside.fd.get(), F_DUPFD_CLOEXEC, 0));
    folder.path = beside.path;
  } else if (!OpenStateFolder(true, folder)) {
    return {};
  }
  if (!folder.fd.valid()) return {};
  const std::string name = JournalName(st);
  UniqueFd own(
      ::openat(folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!own.valid()) return {};
  JournalHeader header;
  header.device = st.st_dev;
  header.inode = st.st_ino;
  header.first = first;
  header.old_size = static_cast<std::uint64_t>(st.st_size);
  header.new_size = new_size;
  std::uint64_t sum = Fnv(header.Seed(), old_tail);
  for (const auto& [begin, end] : rest) sum = Fnv(sum, source.substr(begin, end - begin));
  header.checksum = sum;
  const std::string head = header.Encode();

  const FileHandle handle = OpenMade(files, folder, name, own.get());
  bool written = handle.valid() &&
                 WriteWhole(files, handle, head.data(), static_cast<std::int64_t>(head.size())) &&
                 WriteWhole(files, handle, old_tail.data(), static_cast<std::int64_t>(old_tail.size())) &&
                 WriteRanges(files, handle, source, rest) && files.FlushToDisk(handle);
  if (handle.valid()) written = files.Close(handle) && written;
  if (!written) {
    ::unlinkat(folder.fd.get(), name.c_str(), 0);
    return {};
  }
  SyncFolder(calls, folder.fd.get());
  Journal journal;
  journal.Start(std::move(folder), name);
  return journal;
}

// Undoes an unfinished in-place erase of the open file (held under the erase's lock) from the journal
// name in the folder, if one is there. False only when a journal of this file shows it torn and the
// old bytes cannot be written back; the journal then stays for the next try.
bool RecoverFrom(Files& files, FolderCalls& calls, int folder, const std::string& name, FileHandle file,
                 const struct stat& st) {
  const UniqueFd journal(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!journal.valid()) return true;
  struct stat js {};
  // Only a journal its maker could have written counts: one planted by another user in a shared folder
  // is no journal of ours.
  if (::fstat(journal.get(), &js) != 0 || !S_ISREG(js.st_mode) || js.st_nlink != 1 ||
      (js.st_uid != ::geteuid() && js.st_uid != 0 && js.st_uid != st.st_uid)) {
    return true;
  }
  std::string text(static_cast<std::size_t>(js.st_size), '\0');
  text.resize(ReadFromStart(journal.get(), text.data(), text.size()));
  const auto drop = [&] {
    ::unlinkat(folder, name.c_str(), 0);
    SyncFolder(calls, folder);
    return true;
  };
  const std::optional<JournalHeader> header = JournalHeader::Decode(text);
  // A journal cut short was never complete, so the file was never touched on its account.
  if (!header || header->first > header->old_size || header->first > header->new_size ||
      text.size() !=
          JournalHeader::kSize + (header->old_size - header->first) + (header->new_size - header->first) ||
      header->device != static_cast<std::uint64_t>(st.st_dev) ||
      header->inode != static_cast<std::uint64_t>(st.st_ino)) {
    return drop();
  }
  const std::string_view body = std::string_view(text).substr(JournalHeader::kSize);
  const std::string_view old_tail = body.substr(0, header->old_size - header->first);
  const std::string_view new_tail = body.substr(old_tail.size());
  if (Fnv(Fnv(header->Seed(), old_tail), new_tail) != header->checksum) return drop();

  const auto first = static_cast<std::int64_t>(header->first);
  std::string now;
  if (files.Seek(file, first, SeekFrom::kBegin) != first ||
      !ReadToEnd(files, file, now, static_cast<std::size_t>(st.st_size))) {
    return false;
  }
  if (static_cast<std::int64_t>(st.st_size) < first) return drop();  // not the file the journal was made for
  // An erase is done when its journal is gone. Killed part-way, the file holds the new bytes up to some
  // point and the old ones after it (with whatever others appended past its old end), or all the new
  // ones, cut, but perhaps not flushed. Anything else was written by someone since: left alone.
  std::size_t restore = old_tail.size();
  if (now != new_tail) {
    if (now.size() < old_tail.size()) return drop();
    const std::string_view span = std::string_view(now).substr(0, old_tail.size());
    restore = static_cast<std::size_t>(
        std::mismatch(span.begin(), span.end(), new_tail.begin(), new_tail.end()).first - span.begin());
    if (span.substr(restore) != old_tail.substr(restore)) return drop();
  }
  if (restore > 0 && !(files.Seek(file, first, SeekFrom::kBegin) == first &&
                       WriteWhole(files, file, old_tail.data(), static_cast<std::int64_t>(restore)) &&
                       files.FlushToDisk(file))) {
    return false;
  }
  return drop();
}

// RecoverFrom for both places a journal of the file may stand.
bool Recover(Files& files, FolderCalls& calls, const HeldFolder& beside, FileHandle file,
             const struct stat& st) {
  const std::string name = JournalName(st);
  if (!RecoverFrom(files, calls, beside.fd.get(), name, file, st)) return false;
  HeldFolder state;
  return !OpenStateFolder(false, state) || RecoverFrom(files, calls, state.fd.get(), name, file, st);
}

bool JournalStands(const HeldFolder& beside, const struct stat& st) {
  const std::string name = JournalName(st);
  struct stat js {};
  if (::fstatat(beside.fd.get(), name.c_str(), &js, AT_SYMLINK_NOFOLLOW) == 0) return true;
  HeldFolder state;
  return OpenStateFolder(false, state) &&
         ::fstatat(state.fd.get(), name.c_str(), &js, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// What a replacement found written to the old file after its read: appended bytes that the next round
// adds to the file's own, or (another change) the old file's whole new bytes, which the next round
// erases instead of the new file, provided that one is still as this round left it.
struct EraseWriter::Carry {
  std::string tail;
  std::optional<std::string> whole;
  struct stat left {};  // the new file as renamed in, for whole
  bool empty() const { return tail.empty() && !whole; }
};

void RemoveStaleTemporaries(int folder) {
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(readable.get()), ::closedir);
  if (!dir) return;
  readable.Release();  // the stream closes it now
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::optional<TemporaryOwner> owner = OwnerOf(entry->d_name);
    // Only this host's processes can be asked whether they are alive.
    if (!owner || owner->host != HostName() || owner->pid <= 0 || owner->pid == self) continue;
    if (::kill(owner->pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

void RecoverInterruptedErase(Files& files, const std::string& path) {
  const std::optional<std::string> target = FollowLinks(path);
  if (!target) return;
  // Readers call this each time they read a file anew: a look by name first, as a journal is rare. What
  // it finds is looked at again, and acted on, through the held folder.
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string name = JournalName(st);
  const std::string state = StateFolderPath(false);
  struct stat js {};
  const bool beside = ::lstat((DirectoryOf(*target) + "/" + name).c_str(), &js) == 0 || errno == ENAMETOOLONG;
  if (!beside && (state.empty() || ::lstat((state + "/" + name).c_str(), &js) != 0)) return;

  HeldFolder folder;
  if (!OpenFolder(DirectoryOf(*target), folder)) return;
  const std::string base = BaseOf(*target);
  if (::fstatat(folder.fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!JournalStands(folder, st)) return;
  const FileHandle file =
      files.OpenFile(folder.Name(base), kEraseAccess, kEraseSharing, Disposition::kOpenExisting);
  if (!file.valid()) return;
  const HandleCloser closer(files, file);
  struct stat held {};
  if (!LockExclusively(static_cast<int>(file.value())) ||
      ::fstat(static_cast<int>(file.value()), &held) != 0 || !SameFile(held, st)) {
    return;
  }
  try {
    Recover(files, DefaultFolderCalls(), folder, file, held);
  } catch (const std::bad_alloc&) {
    // Left for a later read or erase with the memory to hold the journal.
  }
}

std::string EraseWriter::TemporaryName(const HeldFolder& folder) {
  // Short and independent of the target's name, which may itself be close to the longest name allowed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = kTemporaryPrefix + HostName() + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++temp_counter_) + kTemporarySuffix;
    struct stat st {};
    if (::fstatat(folder.fd.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return candidate;
    }
  }
  return {};
}

bool EraseWriter::Erase(const std::string& path, std::string_view name) {
  const EraseStart start = EraseDecision(path);
  if (start.refusal != Refusal::kNone) return false;
  if (!start.present) return true;
  // Memory for a journal or a late write that is not to be had refuses the erase, as a file too large
  // to read does.
  try {
    Carry carry;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // A symbolic link stays; the file it leads to is the one rewritten. Followed again on each try,
      // since the link itself may have changed; its folder is then held for the whole try.
      const std::optional<std::string> target = FollowLinks(path);
      if (!target) return false;
      HeldFolder folder;
      if (!OpenFolder(DirectoryOf(*target), folder)) return false;
      const Outcome outcome = EraseOnce(folder, BaseOf(*target), carry, name);
      if (outcome != Outcome::kChanged && outcome != Outcome::kAgain) return outcome == Outcome::kDone;
    }
  } catch (const std::bad_alloc&) {
  }
  return false;
}

EraseWriter::Outcome EraseWriter::EraseOnce(const HeldFolder& folder, const std::string& base, Carry& carry,
                                            std::string_view name) {
  // Write access to the file itself is what the erase needs, on either route; the read-only mark and
  // another handle's exclusive hold refuse it here, as on the platform.
  const FileHandle original =
      files_.OpenFile(folder.Name(base), kEraseAccess, kEraseSharing, Disposition::kOpenExisting);
  if (!original.valid()) return Outcome::kFailed;
  const HandleCloser closer(files_, original);
  const int fd = static_cast<int>(original.value());
  if (!LockExclusively(fd)) return Outcome::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Outcome::kFailed;
  // Replaced between the open and the lock: the name now leads to another file.
  if (!folder.Leads(base, st)) return Outcome::kChanged;
  // A killed in-place erase is undone before anything is read.
  if (!Recover(files_, calls_, folder, original, st)) return Outcome::kFailed;
  if (!Unchanged(fd, st)) return Outcome::kChanged;

  // Taken before the read: a write this process makes to the file later shows in the write log.
  const std::uint64_t read_at = WriteSequence();
  const auto size = static_cast<std::size_t>(st.st_size);
  SizedSink sink;
  // A full sink is a file grown meanwhile; anything else that stops the read refuses the erase.
  if (!ReadInto(files_, original, sink, size) && !sink.full()) return Outcome::kFailed;
  const std::string_view bytes = sink.bytes();
  if (bytes.size() != size || !Unchanged(fd, st)) return Outcome::kChanged;

  // What this round erases from: the file, with what a late write left in the file it replaced.
  Carry taken = std::move(carry);
  carry = Carry();
  std::string joined;
  std::string_view source = bytes;
  if (taken.whole) {
    // Both files were written after the last read: no way to tell what each writer meant.
    if (!SameStamp(st, taken.left)) return Outcome::kFailed;
    source = *taken.whole;
  } else if (!taken.tail.empty()) {
    try {
      joined.reserve(bytes.size() + taken.tail.size());
    } catch (const std::bad_alloc&) {
      return Outcome::kFailed;
    }
    joined.append(bytes).append(taken.tail);
    source = joined;
  }
  std::optional<std::vector<ByteRange>> kept = ini::RangesWithoutSections(source, name);
  if (!kept) {
    if (taken.empty()) return Outcome::kDone;
    kept = std::vector<ByteRange>{{0, source.size()}};
  }
  Outcome outcome = Outcome::kWriteInPlace;
  if (ReplaceKeepsEverything(folder, st)) {
    outcome =
        Replace(folder, base, original, st, bytes, source, *kept, read_at, taken.whole.has_value(), carry);
  }
  if (outcome == Outcome::kWriteInPlace) {
    outcome = WriteInPlace(folder, original, st, bytes, source, *kept, taken.whole.has_value());
  }
  // The same late write is still to be carried when the round starts over.
  if (outcome == Outcome::kChanged && carry.empty()) carry = std::move(taken);
  return outcome;
}

bool EraseWriter::ReplaceKeepsEverything(const HeldFolder& folder, const struct stat& st) {
  if (st.st_nlink != 1) return false;
  if (::faccessat(folder.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  const uid_t user = ::geteuid();
  return user == 0 || (st.st_uid == user && InGroup(st.st_gid));
}

EraseWriter::Outcome EraseWriter::Replace(const HeldFolder& folder, const std::string& base,
                                          FileHandle original, const struct stat& st, std::string_view bytes,
                                          std::string_view source, const std::vector<ByteRange>& kept,
                                          std::uint64_t read_at, bool from_whole, Carry& carry) {
  const int original_fd = static_cast<int>(original.value());
  // The temporary's name, taken away again unless it was renamed over the target.
  std::string temp_name;
  FileHandle temp;
  const struct Cleanup {
    Files& files;
    const HeldFolder& folder;
    std::string& name;
    FileHandle& handle;
    ~Cleanup() {
      if (handle.valid()) files.Close(handle);
      if (!name.empty()) ::unlinkat(folder.fd.get(), name.c_str(), 0);
    }
  } cleanup{files_, folder, temp_name, temp};

  // Best an anonymous file, named only once complete, so that a killed erase leaves nothing; its
  // handle is opened again by the /proc name so that the bytes go through files like every other.
  UniqueFd own(calls_.OpenAnonymous(folder.fd.get()));
  if (!own.valid() && NoSpace(errno)) return Outcome::kWriteInPlace;
  if (own.valid()) {
    temp = files_.OpenFile(ProcName(own.get()), Access::kWrite, kShareNone, Disposition::kOpenExisting);
    if (!temp.valid()) own.Reset();
  }
  const bool anonymous = own.valid();
  if (!anonymous) {
    RemoveStaleTemporaries(folder.fd.get());
    std::string name = TemporaryName(folder);
    if (name.empty()) return Outcome::kFailed;
    // Made exclusively in the held folder, so never through a link planted at the name.
    own = UniqueFd(
        ::openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!own.valid()) return NoSpace(errno) ? Outcome::kWriteInPlace : Outcome::kFailed;
    temp_name = std::move(name);
    temp = OpenMade(files_, folder, temp_name, own.get());
    if (!temp.valid()) return Outcome::kFailed;
  }

  // Every change through the descriptor: a name can be swapped for a link meanwhile, a descriptor
  // cannot. Owner first, since changing it clears set-user-ID bits, which the mode then restores;
  // both before any byte is written, so the content is never readable more widely than the original.
  // What cannot be carried over leaves the in-place route, which keeps it all.
  if (::fchown(own.get(), st.st_uid, st.st_gid) != 0) return Outcome::kWriteInPlace;
  if (::fchmod(own.get(), st.st_mode & 07777) != 0) return Outcome::kWriteInPlace;
  if (!CopyExtendedAttributes(original_fd, own.get())) return Outcome::kWriteInPlace;
  struct stat written {};
  if (::fstat(own.get(), &written) != 0) return Outcome::kFailed;

  // A disk without room for a second copy still takes the in-place erase, which needs none.
  if (!WriteRanges(files_, temp, source, kept))
    return NoSpace(errno) ? Outcome::kWriteInPlace : Outcome::kFailed;
  if (!files_.FlushToDisk(temp)) return NoSpace(errno) ? Outcome::kWriteInPlace : Outcome::kFailed;
  if (!files_.Close(std::exchange(temp, FileHandle()))) return Outcome::kFailed;
  if (anonymous) {
    for (int attempt = 0; attempt < 100 && temp_name.empty(); ++attempt) {
      std::string name = TemporaryName(folder);
      if (name.empty()) return Outcome::kFailed;
      if (calls_.Link(own.get(), folder.fd.get(), name)) {
        temp_name = std::move(name);
      } else if (errno != EEXIST) {
        return NoSpace(errno) ? Outcome::kWriteInPlace : Outcome::kFailed;
      }
    }
    if (temp_name.empty()) return Outcome::kFailed;
  }

  // The original must still be the file that was read, at its name; otherwise read it again.
  if (!Unchanged(original_fd, st) || !folder.Leads(base, st)) return Outcome::kChanged;
  // And the temporary name must still lead to the file written.
  if (!folder.Leads(temp_name, written)) return Outcome::kFailed;
  if (!calls_.Rename(folder.fd.get(), temp_name, base)) return Outcome::kFailed;
  temp_name.clear();
  // The rename itself lasts once the folder is on disk too; the erase has happened either way.
  // The name is not looked at again: another erase may already have replaced the file from there.
  SyncFolder(calls_, folder.fd.get());

  // A writer that opened the old file before the rename may have written to it since the read: that
  // write is carried into the next round, which replaces the new file again. Its change time moved
  // with the rename; its size, modification time and the write log did not.
  struct stat after {};
  if (::fstat(original_fd, &after) != 0) return Outcome::kFailed;
  if (after.st_size == st.st_size && SameTime(after.st_mtim, st.st_mtim) &&
      LatestWriteTo(st.st_dev, st.st_ino) <= read_at) {
    return Outcome::kDone;
  }
  std::string now;
  if (files_.Seek(original, 0, SeekFrom::kBegin) != 0 ||
      !ReadToEnd(files_, original, now, static_cast<std::size_t>(after.st_size))) {
    return Outcome::kFailed;
  }
  if (now.size() >= bytes.size() && std::string_view(now).substr(0, bytes.size()) == bytes) {
    carry.tail = now.substr(bytes.size());
    return Outcome::kAgain;
  }
  if (from_whole || ::fstat(own.get(), &carry.left) != 0) return Outcome::kFailed;
  // What this round carried itself went into the new file only, which the next round sets aside.
  carry.whole = std::move(now);
  carry.whole->append(source.substr(bytes.size()));
  return Outcome::kAgain;
}

EraseWriter::Outcome EraseWriter::WriteInPlace(const HeldFolder& folder, FileHandle original,
                                               const struct stat& st, std::string_view bytes,
                                               std::string_view source, const std::vector<ByteRange>& kept,
                                               bool whole) {
  // Everything before the first erased byte stays where it is.
  std::size_t first = (kept.empty() || kept.front().first != 0) ? 0 : kept.front().second;
  first = whole ? 0 : std::min(first, bytes.size());
  std::vector<ByteRange> rest;
  std::size_t new_size = first;
  for (const ByteRange& range : kept) {
    if (range.second > first) {
      rest.emplace_back(std::max(range.first, first), range.second);
      new_size += rest.back().second - rest.back().first;
    }
  }
  const int fd = static_cast<int>(original.value());
  if (!Unchanged(fd, st)) return Outcome::kChanged;
  const std::string_view tail = bytes.substr(first);
  Journal journal = WriteJournal(files_, calls_, folder, st, first, tail, source, rest, new_size);
  const auto at = static_cast<std::int64_t>(first);
  bool ok = files_.Seek(original, at, SeekFrom::kBegin) == at && WriteRanges(files_, original, source, rest);
  // What another program appended meanwhile stands past the old end, which the new bytes never reach:
  // moved down to follow them before the file is cut, with no one let in between the last look and
  // the cut.
  WriteLease lease(fd);
  auto end = static_cast<std::int64_t>(new_size);
  auto known = static_cast<std::int64_t>(bytes.size());
  for (int round = 0; ok && end <= known && round < kAttempts; ++round) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
      ok = false;
      break;
    }
    if (now.st_size <= known) break;
    std::string late;
    ok = files_.Seek(original, known, SeekFrom::kBegin) == known &&
         ReadToEnd(files_, original, late, static_cast<std::size_t>(now.st_size - known)) &&
         files_.Seek(original, end, SeekFrom::kBegin) == end &&
         WriteWhole(files_, original, late.data(), static_cast<std::int64_t>(late.size()));
    end += static_cast<std::int64_t>(late.size());
    known += static_cast<std::int64_t>(late.size());
  }
  ok = ok && files_.Seek(original, end, SeekFrom::kBegin) == end && files_.Truncate(original);
  lease.Release();
  if (ok && files_.FlushToDisk(original)) {
    journal.Remove(calls_);
    return Outcome::kDone;
  }
  // The old bytes from there on, which also gives the file its old length again. Failing that, the
  // journal stays for the next read or erase.
  if (files_.Seek(original, at, SeekFrom::kBegin) == at &&
      WriteWhole(files_, original, tail.data(), static_cast<std::int64_t>(tail.size())) &&
      files_.FlushToDisk(original)) {
    journal.Remove(calls_);
  }
  return Outcome::kFailed;
}

}  // namespace kalmora::platform::posix
