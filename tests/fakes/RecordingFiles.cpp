/*
 * Wraps a file seam so that a test can check afterwards which calls were made, in which order and
 * with what outcome. Each override forwards to the target first, then appends one FileCall through
 * Record and returns the target's answer unchanged. The query methods filter that one list, so
 * their results keep the call order.
 */
#include "tests/fakes/RecordingFiles.h"

namespace kalmora::testing {

using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::SeekFrom;

// The reference points into calls_ and may dangle once another call is recorded, so callers fill
// it at once. Fields that a kind does not use keep their FileCall defaults.
FileCall& RecordingFiles::Record(FileCall::Kind kind) {
  FileCall& call = calls_.emplace_back();
  call.kind = kind;
  return call;
}

bool RecordingFiles::ClearAttributes(const std::string& path) {
  // The target goes first because the result belongs in the record; if it throws, nothing is
  // recorded.
  const bool ok = FilesWrapper::ClearAttributes(path);
  FileCall& call = Record(FileCall::Kind::kClearAttributes);
  call.path = path;
  // The bool is widened to 1 or 0, so that all kinds share one result field.
  call.result = ok;
  return ok;
}

bool RecordingFiles::RemoveFile(const std::string& path) {
  const bool ok = FilesWrapper::RemoveFile(path);
  FileCall& call = Record(FileCall::Kind::kRemoveFile);
  call.path = path;
  call.result = ok;
  return ok;
}

FileHandle RecordingFiles::OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                                    Disposition disposition) {
  const FileHandle file = FilesWrapper::OpenFile(path, access, share_mode, disposition);
  FileCall& call = Record(FileCall::Kind::kOpenFile);
  call.path = path;
  call.access = access;
  call.share_mode = share_mode;
  call.disposition = disposition;
  // For an open that failed this is the invalid handle the caller also gets, and result is 0.
  call.file = file;
  call.result = file.valid();
  return file;
}

std::int64_t RecordingFiles::Seek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  const std::int64_t position = FilesWrapper::Seek(file, distance, origin);
  FileCall& call = Record(FileCall::Kind::kSeek);
  call.file = file;
  call.distance = distance;
  call.origin = origin;
  // The target's answer is stored as it is, failure values included.
  call.result = position;
  return position;
}

std::int64_t RecordingFiles::Read(FileHandle file, void* buffer, std::uint32_t size) {
  const std::int64_t count = FilesWrapper::Read(file, buffer, size);
  FileCall& call = Record(FileCall::Kind::kRead);
  call.file = file;
  // Size and result are both kept so that a short read shows: 512 asked for and 100 delivered
  // gives size 512, result 100. The bytes themselves are not kept.
  call.size = size;
  call.result = count;
  return count;
}

std::int64_t RecordingFiles::Write(FileHandle file, const void* buffer, std::uint32_t size) {
  const std::int64_t count = FilesWrapper::Write(file, buffer, size);
  FileCall& call = Record(FileCall::Kind::kWrite);
  call.file = file;
  // As for Read, only the counts are recorded, not the data.
  call.size = size;
  call.result = count;
  return count;
}

bool RecordingFiles::Truncate(FileHandle file) {
  const bool ok = FilesWrapper::Truncate(file);
  FileCall& call = Record(FileCall::Kind::kTruncate);
  call.file = file;
  call.result = ok;
  return ok;
}

bool RecordingFiles::FlushToDisk(FileHandle file) {
  const bool ok = FilesWrapper::FlushToDisk(file);
  FileCall& call = Record(FileCall::Kind::kFlushToDisk);
  call.file = file;
  call.result = ok;
  return ok;
}

bool RecordingFiles::Close(FileHandle file) {
  const bool ok = FilesWrapper::Close(file);
  FileCall& call = Record(FileCall::Kind::kClose);
  call.file = file;
  call.result = ok;
  return ok;
}

bool RecordingFiles::Rename(const std::string& from, const std::string& to) {
  const bool ok = FilesWrapper::Rename(from, to);
  FileCall& call = Record(FileCall::Kind::kRename);
  call.path = from;
  call.to = to;
  // A failed rename is recorded too, with both names.
  call.result = ok;
  return ok;
}

// Returns copies, so the list stays usable after Clear or further calls; it is empty when there
// was no such call.
std::vector<FileCall> RecordingFiles::CallsOf(FileCall::Kind kind) const {
  std::vector<FileCall> matching;
  for (const FileCall& call : calls_) {
    if (call.kind == kind) matching.push_back(call);
  }
  return matching;
}

// Failed calls are included, so positions match those in CallsOf for the same kind.
std::vector<std::int64_t> RecordingFiles::ResultsOf(FileCall::Kind kind) const {
  std::vector<std::int64_t> results;
  for (const FileCall& call : calls_) {
    if (call.kind == kind) results.push_back(call.result);
  }
  return results;
}

// One entry per recorded call, so a whole sequence can be compared at once.
std::vector<FileCall::Kind> RecordingFiles::Kinds() const {
  std::vector<FileCall::Kind> kinds;
  for (const FileCall& call : calls_) kinds.push_back(call.kind);
  return kinds;
}

}  // namespace kalmora::testing
