#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_look.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/profile_look.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace kalmora::plan {

// One call of the run through the look-only seams, in call order: what it asked for and what the real
// call would have met.
struct Step {
  enum class Kind { kKeyList, kValue, kClear, kRemove, kOpen, kClose, kOpenKey, kDeleteKey, kErase, kFlush };
  Kind kind = Kind::kKeyList;
  std::string file;          // profile calls: the file as the run names it; file calls: the path
  std::string section;       // kKeyList, kValue, kErase
  std::string key;           // kValue; kDeleteKey: the path as the removal passes it
  std::string text;          // kKeyList: the returned bytes; kValue: the value; kErase, kOpen: the finding
  platform::KeyHandle root;  // kOpenKey, kDeleteKey: the root the full path lies under
  std::string full;          // kOpenKey, kDeleteKey: the path below that root
  platform::Disposition disposition = platform::Disposition::kOpenExisting;  // kOpen
  // kKeyList, kValue: returned count; kOpen: size; kClose: bytes moved; kErase: sections erased;
  // kOpenKey: the key's subkeys, -1 when there is no such key
  std::int64_t count = 0;
  bool ok = false;            // what the real call would have returned
  platform::FileFacts facts;  // file calls, kErase: what stood at the path when the call came
  platform::Refusal refusal = platform::Refusal::kNone;  // file calls, kErase: why the backend refuses
  platform::RemovalRefusal key_refusal = platform::RemovalRefusal::kNone;  // kOpenKey, kDeleteKey
};

using Steps = std::vector<Step>;

// The subkey names of a key, looked up without opening it for change; nothing when it does not exist.
using SubKeyLister =
    std::function<std::optional<std::vector<std::string>>(platform::KeyHandle root, const std::string& path)>;
// Why the registry would refuse a removal of the key's tree as a whole (RegistryAdmin::WhyRemovalRefused).
using RemovalJudge =
    std::function<platform::RemovalRefusal(platform::KeyHandle root, const std::string& path)>;

// What the run's earlier actions would have changed by now, laid over what stands there: files
// deleted or written, key trees removed, sections erased. A path names a changed file when it is
// spelt the same or reaches the same file on disk; a file an earlier copy created is known by its
// spelling only.
class Scene {
 public:
  Scene(platform::FileLook& look, platform::ProfileLook& profile_look, SubKeyLister lister,
        RemovalJudge judge)
      : look_(look), profile_look_(profile_look), lister_(std::move(lister)), judge_(std::move(judge)) {}

  platform::FileLook& look() { return look_; }
  platform::ProfileLook& profile_look() { return profile_look_; }
  Steps TakeSteps() { return std::move(steps_); }
  // A new step of the run, about file (or nothing).
  Step& Record(Step::Kind kind, std::string file);

  platform::FileFacts Inspect(const std::string& path);
  // What the backend is to presume of path when it decides: an earlier action may have deleted or made it.
  platform::Presumed Presume(const std::string& path) const;
  void Deleted(const std::string& path);
  // A delete cleared the marks of path's file, for all its names.
  void MarksCleared(const std::string& path) { cleared_.push_back(path); }
  // The copy wrote size bytes of from's content over path; created: path was not there before.
  void Written(const std::string& path, std::int64_t size, const std::string& from, bool created);
  // Where path's bytes can be read now: path itself, or the file an earlier copy took them from.
  std::string ContentOf(const std::string& path) const;
  // The file a profile read of section in file goes to now; nothing when it would find nothing
  // (the file deleted or the section erased by an earlier action).
  std::optional<std::string> ProfileSource(const std::string& file, const std::string& section) const;
  std::optional<std::vector<std::string>> SubKeyNames(platform::KeyHandle root, const std::string& path);
  void Removed(platform::KeyHandle root, const std::string& path);
  platform::RemovalRefusal WhyRemovalRefused(platform::KeyHandle root, const std::string& path) const {
    return judge_ ? judge_(root, path) : platform::RemovalRefusal::kNone;
  }
  bool Erased(const std::string& file, const std::string& section) const;
  void Erase(const std::string& file, const std::string& section);

 private:
  bool RemovedKey(platform::KeyHandle root, const std::string& folded) const;
  // Whether path is a symbolic link that stands though an earlier action deleted what it leads to.
  bool LinkLeft(const std::string& path) const;
  // Whether path is a link whose chain passes a name an earlier action deleted.
  bool ChainBroken(const std::string& path) const;
  // Whether an earlier delete cleared the marks of the file path names.
  bool Cleared(const std::string& path) const;
  struct Copied {
    std::int64_t size = 0;
    std::string from;
    bool created = false;
  };
  // Two names of one file: the same spelling, or the same file on disk.
  bool Same(const std::string& a, const std::string& b) const;
  // Whether path is changed as the entry name with state says.
  bool Reaches(const std::string& name, const std::optional<Copied>& state, const std::string& path) const;
  const std::optional<Copied>* Find(const std::string& path) const;
  void Set(const std::string& path, std::optional<Copied> state);

  platform::FileLook& look_;
  platform::ProfileLook& profile_look_;
  SubKeyLister lister_;
  RemovalJudge judge_;
  Steps steps_;
  std::map<std::string, std::optional<Copied>> files_;  // nothing: deleted
  std::vector<std::string> removed_links_;              // links deleted, known by their spelling
  std::vector<std::string> cleared_;                    // files whose marks a delete cleared
  std::vector<std::pair<std::uintptr_t, std::string>> removed_keys_;  // root, folded path
  std::vector<std::pair<std::string, std::string>> erased_;           // file, folded section
};

// Files that look but do not act: opens, reads and writes are answered from what stands on disk now,
// and no byte is moved. A copy's reads count the source's bytes without reading them.
class LookOnlyFiles final : public platform::Files {
 public:
  explicit LookOnlyFiles(Scene& scene) : scene_(scene) {}

  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // The delete as the run makes it, one decision of the backend.
  bool ClearAttributesAndRemove(const std::string& path) override;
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
  struct Open {
    std::string path;
    std::int64_t size = 0;
    std::int64_t position = 0;
    std::int64_t moved = 0;
    platform::Access access = platform::Access::kRead;
    std::uint32_t share_mode = platform::kShareNone;
    bool written = false;  // created or emptied: what it holds at its close is what the run leaves
    bool created = false;  // written, and nothing stood there before
    std::string from;      // written: the source held while it was opened
  };
  bool Remove(const std::string& path, bool clear);
  Open* Find(platform::FileHandle file);

  Scene& scene_;
  std::map<std::intptr_t, Open> open_;
  std::intptr_t next_ = 1;
};

// Reads go to the real profile; an erase is only judged, a flush only noted.
class LookOnlyProfile final : public platform::Profile {
 public:
  LookOnlyProfile(platform::Profile& real, Scene& scene) : real_(real), scene_(scene) {}

  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override;
  bool EraseSection(const std::string& file, const std::string& section) override;
  bool Flush(const std::string& file) override;

 private:
  platform::Profile& real_;
  Scene& scene_;
};

// Keys are opened and enumerated through the lister; a deletion is only noted. A removal the registry
// would refuse as a whole (asked through the scene's judge at its top key) opens and deletes nothing.
class LookOnlyRegistry final : public platform::Registry {
 public:
  explicit LookOnlyRegistry(Scene& scene) : scene_(scene) {}

  platform::KeyHandle OpenKey(platform::KeyHandle base, const std::string& path) override;
  std::optional<platform::KeyInfo> QueryKeyInfo(platform::KeyHandle key) override;
  bool EnumSubKey(platform::KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override;
  bool CloseKey(platform::KeyHandle key) override;
  void BeginRemoval() override { top_ = true; }
  void EndRemoval() override { top_ = false, refused_ = platform::RemovalRefusal::kNone; }

 private:
  // Asked once per removal, at its first call (which names the top key).
  void Judge(platform::KeyHandle root, const std::string& full);
  struct Key {
    platform::KeyHandle root;
    std::string full;
    std::vector<std::string> names;
  };
  // The root and the full path of path below base; nothing when base is not a key handed out here.
  std::optional<std::pair<platform::KeyHandle, std::string>> Resolve(platform::KeyHandle base,
                                                                     const std::string& path) const;

  Scene& scene_;
  std::map<std::uintptr_t, Key> open_;
  std::uintptr_t next_ = 0x1000;
  bool top_ = false;
  platform::RemovalRefusal refused_ = platform::RemovalRefusal::kNone;
};

}  // namespace kalmora::plan
