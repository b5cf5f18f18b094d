#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/PosixFiles.h"

namespace kalmora::platform::posix {

// Whether a file may have changed since it was watched, asked with one non-blocking system call
// (epoll_wait with no timeout on an inotify descriptor). The kernel queues an event inside the call
// that changes the file, so a question right after a change sees it. What is watched: the file where
// the path leads (a write, through any link, a change of mode, times or links, its removal), its
// folder for the file's name (a rename over it, a delete, a create) and for the folder's own move or
// removal, and each folder above for its own move or removal. inotify sees nothing of a network or
// FUSE file system, nor of a write through a shared mapping. A relative path is watched where it leads
// from the current folder at Watch: a process that changes its folder and reads the same relative name
// again reads the old folder's file until that changes (the programs never change their folder). Used
// from one thread; a forked child starts a queue of its own, counting every file as changed.
class FileWatch {
 public:
  FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  struct Token {
    std::size_t slot = 0;  // 0: no watch
    // The path reaches the file through a symbolic link: the watch sees the file, not which file the
    // path names, so the caller still checks the path itself.
    bool through_link = false;
    bool valid() const { return slot != 0; }
  };

  // Starts watching what path leads to, before it is read, so that no change falls between; no
  // token where no watch can be had (inotify limits, a file system inotify cannot see, an error).
  Token Watch(const std::string& path);
  // Whether anything happened to it since Watch; true for good once it did.
  bool Changed(const Token& token);
  void Forget(const Token& token);

 private:
  struct Watched {
    std::string name;      // the file's name in its folder
    std::vector<int> wds;  // the file, its folder, the folders above
    bool changed = false;
    bool used = false;
  };

  void Open();
  void AfterFork();
  int AddWatch(const std::string& path, std::uint32_t mask);
  void Release(int wd);
  void Drain();

  unsigned forks_;  // the process's forks when the queue was opened
  UniqueFd inotify_;
  UniqueFd epoll_;
  std::vector<Watched> watched_;           // by slot - 1
  std::vector<std::pair<int, int>> uses_;  // watch descriptor, how many slots hold it
};

}  // namespace kalmora::platform::posix
