#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "platform/posix/EraseWriter.h"
#include "tests/fakes/FaultPlan.h"

namespace kalmora::testing {

// The erase's folder calls, made for real unless armed: the n-th call of the armed kind fails with the
// given errno (once, or from then on) without reaching the file system. around_rename, when set, runs
// the real rename itself, so a test can act just before and just after it.
class FaultyFolderCalls final : public platform::posix::FolderCalls {
 public:
  enum class Call { kOpenAnonymous, kLink, kRename, kSync };

  void Arm(Call call, std::uint64_t nth, int error = EIO, bool persistent = false) {
    call_ = call;
    error_ = error;
    plan_.Arm(nth, persistent);
  }
  std::uint64_t Fired() const { return plan_.Fired(); }

  std::function<bool(const std::function<bool()>& rename)> around_rename;

  int OpenAnonymous(int folder) override {
    if (Faults(Call::kOpenAnonymous)) return -1;
    return FolderCalls::OpenAnonymous(folder);
  }
  bool Link(int file, int folder, const std::string& name) override {
    return !Faults(Call::kLink) && FolderCalls::Link(file, folder, name);
  }
  bool Rename(int folder, const std::string& from, const std::string& to) override {
    if (Faults(Call::kRename)) return false;
    const auto rename = [&] { return FolderCalls::Rename(folder, from, to); };
    return around_rename ? around_rename(rename) : rename();
  }
  bool Sync(int fd) override { return !Faults(Call::kSync) && FolderCalls::Sync(fd); }

 private:
  bool Faults(Call call) {
    if (call != call_ || !plan_.Next()) return false;
    errno = error_;
    return true;
  }

  Call call_ = Call::kSync;
  int error_ = EIO;
  FaultPlan plan_;
};

}  // namespace kalmora::testing
