#include "reset/FileActions.h"

namespace kalmora::reset {

using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::SeekFrom;

void DeleteOneFile(platform::Files& files, const std::string& path) { files.ClearAttributesAndRemove(path); }

void CopyOneFile(platform::Files& files, const std::string& source, const std::string& destination) {
  const FileHandle from =
      files.OpenFile(source, Access::kReadWrite, platform::kShareNone, Disposition::kOpenExisting);
  if (!from.valid()) return;
  // 64-bit: a source of 2 GiB or more is copied whole.
  std::int64_t remaining = files.Seek(from, 0, SeekFrom::kEnd);
  const bool measured = remaining >= 0 && files.Seek(from, 0, SeekFrom::kBegin) == 0;
  // Held exclusively, the source refuses this open when the destination is the same file.
  const FileHandle to = measured ? files.OpenFile(destination, Access::kReadWrite, platform::kShareNone,
                                                  Disposition::kCreateAlways)
                                 : FileHandle{};
  if (to.valid()) {
    char buffer[kCopyPieceSize];
    while (remaining > 0) {
      const std::int64_t read = files.Read(from, buffer, kCopyPieceSize);
      // A failed or empty read before the measured end would otherwise spin for ever.
      if (read <= 0) break;
      remaining -= read;
      if (!platform::WriteWhole(files, to, buffer, read)) break;
    }
  }
  files.Close(from);
  if (to.valid()) files.Close(to);
}

}  // namespace kalmora::reset
