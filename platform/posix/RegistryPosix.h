#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace kalmora::platform::posix {

// Where the default registry keeps its store: $XDG_DATA_HOME/kalmora/registry.sqlite3 when XDG_DATA_HOME is
// an absolute path, otherwise under $HOME/.local/share (the passwd entry's home when HOME is unset).
// Empty when no home can be found; a store with an empty path refuses every call.
std::string DefaultRegistryPath();

// What the file at path is to the store, found without creating, changing or migrating anything. An empty
// database counts as missing: the store makes it its own on first write, as it would a missing file. A
// store of an older schema is Kalmora's; it is brought up to date on first use.
enum class StoreState { kMissing, kKalmora, kNotKalmora, kNewer, kUnreadable };
StoreState InspectStore(const std::string& path);

// Whether the store takes path as a key's path below a base: no empty component ("" is the base itself).
bool ValidKeyPath(const std::string& path);

// The deepest key, in levels below its root, as on the platform.
inline constexpr std::size_t kMaxKeyDepth = 512;

// The registry in one SQLite database file. Key and value names compare without regard to ASCII case
// and may hold any byte but the backslash; subkeys enumerate in that case-insensitive order, ASCII
// letters folded to lower case as Wine's registry sorts them ('_' before the letters). Paths are
// backslash-separated names below a base; an empty component is invalid, and the empty path is the base
// itself (to every call but DeleteKey: a root holds values, and CreateKey of it only makes the store).
// Reads, opens and deletions never create the store; CreateKey does, with its directory.
//
// A removal (BeginRemoval to EndRemoval) is one write transaction: a process killed during it leaves the
// tree as it was, and other connections see the tree or its absence. Its wait for another writer is one
// bounded wait at its start; refused, the removal deletes nothing and waits no more. The connection is
// opened on first use and closed at the end of a pass, so nothing of the store stays open or locked between
// passes and its files may be replaced then.
class RegistryPosix final : public Registry, public RegistryAdmin {
 public:
  // kLookOnly never writes the file, not even to migrate (an older store is read through a migrated copy
  // in memory) or to set its log mode: SQLite refuses the connection every write, and every call that
  // would change the store refuses.
  enum class Use { kChange, kLookOnly };

  explicit RegistryPosix(std::string path, Use use = Use::kChange);
  ~RegistryPosix() override;

  const std::string& path() const { return path_; }

  KeyHandle OpenKey(KeyHandle base, const std::string& path) override;
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override;
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(KeyHandle base, const std::string& path) override;
  bool CloseKey(KeyHandle key) override;
  void BeginRemoval() override;
  void EndRemoval() override;
  void EndPass() override;

  bool CreateKey(KeyHandle root, const std::string& path) override;
  bool KeyExists(KeyHandle root, const std::string& path) override;
  bool SetValue(KeyHandle root, const std::string& path, const std::string& name, std::uint32_t type,
                std::string_view data) override;
  bool DeleteValue(KeyHandle root, const std::string& path, const std::string& name) override;
  std::optional<std::vector<std::string>> SubKeyNames(KeyHandle root, const std::string& path) override;
  std::optional<std::vector<RegistryValue>> Values(KeyHandle root, const std::string& path) override;

 private:
  struct Store;
  // Compared by their names under the case rule, in the order the store's index keeps them.
  struct SubKey {
    std::string name;
    std::int64_t id = 0;
    // Read during a removal and found to have no subkeys.
    bool leaf = false;
  };
  // The direct subkeys of a key in enumeration order, as last read; kept in step with this object's own
  // changes so that a removal enumerates each key once, and read again when another connection has
  // committed since.
  struct Snapshot {
    std::int64_t data_version = 0;
    std::vector<SubKey> subkeys;
  };
  struct OpenKeyState {
    std::int64_t id = 0;
    bool root = false;
    // Deleted through this object; ids are never reused, so it stays dead.
    bool gone = false;
    // Levels below the root.
    std::size_t depth = 0;
    // The removal during which the key was last seen to exist and its snapshot (if any) to be current;
    // within it no other connection can commit, so neither needs reading again.
    std::uint64_t removal = 0;
    // Opened from a removal's snapshot that found it without subkeys: trusted like the snapshot.
    bool leaf = false;
    std::optional<Snapshot> snapshot;
  };
  enum class Removal { kNone, kOpen, kRefused };

  Store* Connect(bool create);
  void Disconnect();
  OpenKeyState* State(KeyHandle key);
  // The existing key at path below base (not created); nothing when there is none or no store.
  std::optional<std::int64_t> Find(KeyHandle base, const std::string& path);
  bool Trusted(const OpenKeyState& state) const {
    return removal_ == Removal::kOpen && state.removal == removals_;
  }
  const Snapshot* CurrentSnapshot(Store& store, OpenKeyState& state);
  bool ReadSnapshot(Store& store, OpenKeyState& state, std::int64_t data_version);
  bool ReadTree(Store& store, std::int64_t top);
  void ForgetSnapshots(std::int64_t parent);
  void ForgetAll();
  // The subkey of that name (any case) in a snapshot's list, or its end.
  template <typename SubKeys>
  static auto FindSubKey(SubKeys& subkeys, std::string_view name) -> decltype(subkeys.begin());
  void DropDeleted(std::int64_t parent, std::string_view name, std::int64_t id);

  std::string path_;
  Use use_;
  std::unique_ptr<Store> store_;
  std::unordered_map<std::uintptr_t, OpenKeyState> keys_;
  std::uintptr_t next_handle_;
  Removal removal_ = Removal::kNone;
  // Counts removals begun, so that a key's trust lasts one removal.
  std::uint64_t removals_ = 0;
  std::int64_t removal_data_version_ = 0;
  // During a removal: the subkeys, in enumeration order, of every key below the one it started from that
  // has not been enumerated yet.
  std::unordered_map<std::int64_t, std::vector<SubKey>> below_;
};

// The one store DefaultRegistry() and DefaultRegistryAdmin() name.
RegistryPosix& DefaultStore();

}  // namespace kalmora::platform::posix
