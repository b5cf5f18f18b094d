#include "platform/posix/FileWatch.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace kalmora::platform::posix {

namespace {

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kSelfEvents = IN_MOVE_SELF | IN_DELETE_SELF;
// The watch is gone: the file or folder no longer exists, or its file system was unmounted.
constexpr std::uint32_t kGone = IN_IGNORED | IN_UNMOUNT;

// File systems whose changes by other machines or by a user-space server inotify never hears of.
bool UnseenByInotify(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// path made absolute and cleaned of "." and empty components without looking at the disk; empty
// when it holds "..", whose meaning depends on links.
std::string LexicalAbsolute(const std::string& path) {
  std::string base;
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    base = cwd;
  }
  std::string out = base == "/" ? std::string() : base;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    out.append("/").append(part);
  }
  return out.empty() ? "/" : out;
}

// Counts the forks this process came through. A forked child shares its parent's inotify queue, so
// whichever of the two drains an event takes it from the other: a child's watches start anew.
unsigned g_forks = 0;

void CountFork() { ++g_forks; }

unsigned Forks() {
  static const bool counted = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  return counted ? g_forks : 0;
}

}  // namespace

FileWatch::FileWatch() : forks_(Forks()) { Open(); }

void FileWatch::Open() {
  inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  if (!inotify_.valid() || !epoll_.valid() ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inotify_.get(), &event) != 0) {
    inotify_.Reset();
    epoll_.Reset();
  }
}

void FileWatch::AfterFork() {
  forks_ = g_forks;
  // Every file counts as changed, and its watch is no longer this process's to release.
  for (Watched& watched : watched_) {
    watched.changed = true;
    watched.wds.clear();
  }
  uses_.clear();
  Open();
}

FileWatch::~FileWatch() = default;

int FileWatch::AddWatch(const std::string& path, std::uint32_t mask) {
  // Added to what the descriptor watches already for other files.
  const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return -1;
  const auto it = std::find_if(uses_.begin(), uses_.end(), [wd](const auto& use) { return use.first == wd; });
  if (it == uses_.end()) {
    uses_.emplace_back(wd, 1);
  } else {
    ++it->second;
  }
  return wd;
}

void FileWatch::Release(int wd) {
  const auto it = std::find_if(uses_.begin(), uses_.end(), [wd](const auto& use) { return use.first == wd; });
  if (it == uses_.end() || --it->second > 0) return;
  uses_.erase(it);
  // Fails harmlessly where the kernel has dropped the watch already.
  ::inotify_rm_watch(inotify_.get(), wd);
}

FileWatch::Token FileWatch::Watch(const std::string& path) {
  if (forks_ != g_forks) AfterFork();
  if (!inotify_.valid()) return {};
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const std::string resolved(real);
  std::free(real);
  struct statfs fs {};
  if (::statfs(resolved.c_str(), &fs) != 0 || UnseenByInotify(fs.f_type)) return {};

  Watched watched;
  const std::size_t cut = resolved.rfind('/');
  watched.name = resolved.substr(cut + 1);
  std::vector<std::string> above;  // the file's folder, then each folder above it but the root
  for (std::size_t at = cut; at != 0 && at != std::string::npos; at = resolved.rfind('/', at - 1))
    above.push_back(resolved.substr(0, at));
  const std::string folder = above.empty() ? std::string("/") : above.front();
  // Set from the outermost folder in and the file last, all before the file is read: whatever moves
  // while the watches are being set is seen by one set before it.
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    if (*it != folder) order.emplace_back(*it, kSelfEvents | IN_ONLYDIR);
  }
  order.emplace_back(folder, kNameEvents | kSelfEvents | IN_ONLYDIR);
  order.emplace_back(resolved, kFileEvents);
  std::vector<int> added;
  for (const auto& [at, mask] : order) {
    const int wd = AddWatch(at, mask);
    if (wd < 0) {
      for (const int set : added) Release(set);
      return {};
    }
    added.push_back(wd);
  }
  // Roles by position: the file, its folder, the folders above.
  watched.wds.assign(added.rbegin(), added.rend());
  watched.used = true;
  Token token;
  token.through_link = resolved != LexicalAbsolute(path);
  const auto free_slot =
      std::find_if(watched_.begin(), watched_.end(), [](const Watched& w) { return !w.used; });
  if (free_slot == watched_.end()) {
    watched_.push_back(std::move(watched));
    token.slot = watched_.size();
  } else {
    *free_slot = std::move(watched);
    token.slot = static_cast<std::size_t>(free_slot - watched_.begin()) + 1;
  }
  return token;
}

bool FileWatch::Changed(const Token& token) {
  if (forks_ != g_forks) AfterFork();
  Watched& watched = watched_[token.slot - 1];
  if (watched.changed) return true;
  epoll_event event{};
  const int ready = ::epoll_wait(epoll_.get(), &event, 1, 0);
  if (ready > 0) {
    Drain();
  } else if (ready < 0) {
    watched.changed = true;  // nothing known: read again
  }
  return watched.changed;
}

void FileWatch::Forget(const Token& token) {
  if (!token.valid()) return;
  Watched& watched = watched_[token.slot - 1];
  for (const int wd : watched.wds) Release(wd);
  watched = Watched();
}

void FileWatch::Drain() {
  alignas(inotify_event) char buffer[4096 + sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const bool lost = (event->mask & IN_Q_OVERFLOW) != 0;  // events were dropped: anything may have changed
      const std::string_view name = event->len != 0 ? std::string_view(event->name) : std::string_view();
      for (Watched& watched : watched_) {
        if (!watched.used) continue;
        if (lost) {
          watched.changed = true;
          continue;
        }
        for (std::size_t role = 0; role < watched.wds.size(); ++role) {
          if (watched.wds[role] != event->wd) continue;
          // One inode may be watched in two roles for two files; the role decides which events count.
          const bool counts = (event->mask & (kGone | kSelfEvents)) != 0 || role == 0 ||
                              (role == 1 && (event->mask & kNameEvents) != 0 && name == watched.name);
          watched.changed = watched.changed || counts;
        }
      }
    }
  }
}

}  // namespace kalmora::platform::posix
