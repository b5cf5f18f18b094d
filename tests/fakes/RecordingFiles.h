#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kalmora::testing {

// One call through a RecordingFiles, with its arguments and its result.
struct FileCall {
  enum class Kind {
    kClearAttributes,
    kRemoveFile,
    kOpenFile,
    kSeek,
    kRead,
    kWrite,
    kFlushToDisk,
    kClose,
    kRename,
    kTruncate
  };

  Kind kind = Kind::kOpenFile;
  std::string path;  // ClearAttributes, RemoveFile, OpenFile; Rename's source
  std::string to;    // Rename's destination
  platform::Access access = platform::Access::kRead;
  std::uint32_t share_mode = 0;
  platform::Disposition disposition = platform::Disposition::kOpenExisting;
  platform::FileHandle file;  // the handle passed in; OpenFile: the handle returned
  std::int64_t distance = 0;
  platform::SeekFrom origin = platform::SeekFrom::kBegin;
  std::uint32_t size = 0;   // Read, Write: the count asked for
  std::int64_t result = 0;  // Seek: position; Read, Write: count; others: 1 for success, 0 for failure
};

// Forwards to its target and records every call in order.
class RecordingFiles : public platform::FilesWrapper {
 public:
  explicit RecordingFiles(platform::Files& target) : FilesWrapper(target) {}

  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // As the two calls, so that both are recorded.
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

  const std::vector<FileCall>& calls() const { return calls_; }
  // The calls of one kind, in order.
  std::vector<FileCall> CallsOf(FileCall::Kind kind) const;
  // The results of the calls of one kind, in order: read and write counts, for instance.
  std::vector<std::int64_t> ResultsOf(FileCall::Kind kind) const;
  std::vector<FileCall::Kind> Kinds() const;
  void Clear() { calls_.clear(); }

 private:
  FileCall& Record(FileCall::Kind kind);

  std::vector<FileCall> calls_;
};

}  // namespace kalmora::testing
