/*
 * Each override asks Faults() first and either returns its failure value or forwards to the
 * wrapped backend; Write and Close depart from this. Arm() chooses the methods and the failing
 * call, and one plan counts across the whole chosen set, so n numbers their calls in the order
 * they arrive, not per method.
 */
#include "tests/fakes/FaultyFiles.h"

namespace kalmora::testing {

using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::SeekFrom;

void FaultyFiles::Arm(std::uint64_t nth, const std::vector<FileMethod>& methods, bool persistent,
                      Fault fault) {
  // Clears the earlier selection, so sets from successive calls don't add up. The per-method
  // totals in calls_ are kept and run on across sweeps.
  armed_ = {};
  for (const FileMethod method : methods) armed_[static_cast<unsigned>(method)] = true;
  plan_.Arm(nth, persistent);
  fault_ = fault;
}

// Also resets the plan's counters, so read Fired() and ArmedCalls() before disarming.
void FaultyFiles::Disarm() { Arm(0, {}); }

bool FaultyFiles::Faults(FileMethod method) {
  const auto index = static_cast<unsigned>(method);
  ++calls_[index];
  // The plan advances only for armed methods. With n = 2 on reads and writes, the sequence Read,
  // Seek, Write fails the Write.
  return armed_[index] && plan_.Next();
}

bool FaultyFiles::ClearAttributes(const std::string& path) {
  if (Faults(FileMethod::kClearAttributes)) return false;
  return FilesWrapper::ClearAttributes(path);
}

bool FaultyFiles::RemoveFile(const std::string& path) {
  if (Faults(FileMethod::kRemoveFile)) return false;
  return FilesWrapper::RemoveFile(path);
}

FileHandle FaultyFiles::OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                                 Disposition disposition) {
  if (Faults(FileMethod::kOpenFile)) return FileHandle();
  return FilesWrapper::OpenFile(path, access, share_mode, disposition);
}

std::int64_t FaultyFiles::Seek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  if (Faults(FileMethod::kSeek)) return -1;
  return FilesWrapper::Seek(file, distance, origin);
}

std::int64_t FaultyFiles::Read(FileHandle file, void* buffer, std::uint32_t size) {
  if (Faults(FileMethod::kRead)) return -1;
  return FilesWrapper::Read(file, buffer, size);
}

std::int64_t FaultyFiles::Write(FileHandle file, const void* buffer, std::uint32_t size) {
  // A single byte cannot be written in part: it passes unharmed and is no call of a short-write sweep.
  if (fault_ == Fault::kShortWrite && size <= 1) {
    // Counted by hand because Faults() would also advance the plan.
    ++calls_[static_cast<unsigned>(FileMethod::kWrite)];
    return FilesWrapper::Write(file, buffer, size);
  }
  if (!Faults(FileMethod::kWrite)) return FilesWrapper::Write(file, buffer, size);
  if (fault_ == Fault::kFail) return -1;
  // Size is at least 2 here, so half is never zero: 5 bytes pass on 2.
  return FilesWrapper::Write(file, buffer, size / 2);
}

bool FaultyFiles::Truncate(FileHandle file) {
  if (Faults(FileMethod::kTruncate)) return false;
  return FilesWrapper::Truncate(file);
}

bool FaultyFiles::FlushToDisk(FileHandle file) {
  if (Faults(FileMethod::kFlushToDisk)) return false;
  return FilesWrapper::FlushToDisk(file);
}

bool FaultyFiles::Close(FileHandle file) {
  // Closing first keeps an injected failure from leaking the real handle.
  const bool closed = FilesWrapper::Close(file);
  if (Faults(FileMethod::kClose)) return false;
  return closed;
}

bool FaultyFiles::Rename(const std::string& from, const std::string& to) {
  if (Faults(FileMethod::kRename)) return false;
  return FilesWrapper::Rename(from, to);
}

}  // namespace kalmora::testing
