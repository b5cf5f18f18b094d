#pragma once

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
// database counts as missing: the store makes it its own on first write, as it would a missing file.
enum class StoreState { kMissing, kKalmora, kNotKalmora, kNewer, kUnreadable };
StoreState InspectStore(const std::string& path);

// The settings the store gives each connection it opens, also for a benchmark's connection of its own to
// the same file, which has to pay what the store pays.
extern const char kRegistryConnectionPragmas[];

// The registry in one SQLite database file. Key and value names compare without regard to ASCII case
// and may hold any byte but the backslash; subkeys enumerate in that case-insensitive order, ASCII
// letters folded to lower case as Wine's registry sorts them ('_' before the letters). Paths are
// backslash-separated names below a base; an empty component is invalid, and only OpenKey accepts the empty
// path, as the base itself. Reads, opens and deletions never create the store; CreateKey does, with its
// directory.
class RegistryPosix final : public Registry, public RegistryAdmin {
 public:
  explicit RegistryPosix(std::string path);
  ~RegistryPosix() override;

  const std::string& path() const { return path_; }

  KeyHandle OpenKey(KeyHandle base, const std::string& path) override;
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override;
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(KeyHandle base, const std::string& path) override;
  bool CloseKey(KeyHandle key) override;

  bool CreateKey(KeyHandle root, const std::string& path) override;
  bool KeyExists(KeyHandle root, const std::string& path) override;
  bool SetValue(KeyHandle root, const std::string& path, const std::string& name, std::uint32_t type,
                std::string_view data) override;
  bool DeleteValue(KeyHandle root, const std::string& path, const std::string& name) override;
  std::optional<std::vector<std::string>> SubKeyNames(KeyHandle root, const std::string& path) override;
  std::optional<std::vector<RegistryValue>> Values(KeyHandle root, const std::string& path) override;

 private:
  struct Store;
  struct SubKey {
    std::string fold;
    std::string name;
    std::int64_t id = 0;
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
    // The hold during which the key was last seen to exist and its snapshot (if any) to be current;
    // within that hold nothing but this object changes the store, so neither needs reading again.
    std::uint64_t hold = 0;
    std::optional<Snapshot> snapshot;
  };

  Store* Connect(bool create);
  // The existing key at path below base (not created); nothing when there is none or no store.
  std::optional<std::int64_t> Find(KeyHandle base, const std::string& path);
  OpenKeyState* State(KeyHandle key);
  bool Trusted(const OpenKeyState& state) const { return holding_ && state.hold == hold_; }
  const Snapshot* CurrentSnapshot(Store& store, OpenKeyState& state);
  bool ReadSnapshot(Store& store, OpenKeyState& state, std::int64_t data_version);
  void ForgetSnapshots(std::int64_t parent);
  void DropDeleted(std::int64_t parent, const std::string& fold, std::int64_t id);
  bool BeginHold(Store& store);
  void Disconnect();
  void EndHold();

  std::string path_;
  std::unique_ptr<Store> store_;
  std::unordered_map<std::uintptr_t, OpenKeyState> keys_;
  std::uintptr_t next_handle_;
  // The connection's exclusive lock on the store, taken by a deletion while keys are open (a removal
  // under way) and given back when the last open key is closed.
  bool holding_ = false;
  // Tried and not had for the keys open now: not tried again until they are all closed.
  bool hold_refused_ = false;
  std::uint64_t hold_ = 0;
  std::int64_t hold_data_version_ = 0;
};

// The one store DefaultRegistry() and DefaultRegistryAdmin() name.
RegistryPosix& DefaultStore();

}  // namespace kalmora::platform::posix
