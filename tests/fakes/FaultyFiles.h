#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "tests/fakes/FaultPlan.h"
#include "tests/fakes/RecordingFiles.h"

namespace kalmora::testing {

// The methods a fault can be armed on, named as RecordingFiles names them.
using FileMethod = FileCall::Kind;
inline constexpr unsigned kFileMethodCount = static_cast<unsigned>(FileMethod::kTruncate) + 1;

// Forwards to a real file backend, counts every call, and injects one armed fault: the n-th call
// (from 1) among a chosen set of methods fails, or, persistent, that call and every later one of
// the set. A failed call does not reach the backend (Close does, since its handle is gone either
// way) and returns the method's failure value. Sweeps arm n = 1, 2, ... until Fired() stays false.
class FaultyFiles final : public platform::FilesWrapper {
 public:
  enum class Fault {
    kFail,
    kShortWrite,  // a Write passes on only half of its bytes (at least one) and reports that count
  };

  explicit FaultyFiles(platform::Files& target) : FilesWrapper(target) {}

  void Arm(std::uint64_t nth, const std::vector<FileMethod>& methods, bool persistent = false,
           Fault fault = Fault::kFail);
  void Disarm();

  std::uint64_t Calls(FileMethod method) const { return calls_[static_cast<unsigned>(method)]; }
  // Calls of the armed methods since Arm.
  std::uint64_t ArmedCalls() const { return plan_.Calls(); }
  // Faults injected since Arm.
  std::uint64_t Fired() const { return plan_.Fired(); }

  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // As the two calls, so that a fault can be armed on either.
  bool ClearAttributesAndRemove(const std::string& path) override {
    return Files::ClearAttributesAndRemove(path);
  }
  platform::FileHandle OpenFile(const std::string& path, platform::Access access, std::uint32_t share_mode,
                                platform::Disposition disposition) override;
  std::int64_t Seek(platform::FileHandle file, std::int64_t distance, platform::SeekFrom origin) override;
  std::int64_t Read(platform::FileHandle file, void* buffer, std::uint32_t size) override;
  std::int64_t Write(platform::FileHandle file, const void* buffer, std::uint32_t size) override;
  bool Truncate(platform::FileHandle file) override;
  bool FlushToDisk(platform::FileHandle file) override;
  bool Close(platform::FileHandle file) override;
  bool Rename(const std::string& from, const std::string& to) override;

 private:
  // Counts the call; true when this call is to fault.
  bool Faults(FileMethod method);

  std::array<std::uint64_t, kFileMethodCount> calls_{};
  std::array<bool, kFileMethodCount> armed_{};
  FaultPlan plan_;
  Fault fault_ = Fault::kFail;
};

}  // namespace kalmora::testing
