#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace kalmora::platform::posix {

// Where the default registry keeps its store: $XDG_DATA_HOME/kalmora/registry.sqlite3 when XDG_DATA_HOME is
// an absolute path, otherwise under $HOME/.local/share (the passwd entry's home when HOME is unset).
// Empty when no home can be found; a store with an empty path refuses every call.
std::string DefaultRegistryPath();

// What the file at path is to the store, found as Use::kLookOnly reads it: without creating, changing or
// migrating anything, beside it neither. An empty database counts as missing: the store makes it its own
// on first write, as it would a missing file. A store of an older schema is Kalmora's; it is brought up
// to date on first use.
enum class StoreState { kMissing, kKalmora, kNotKalmora, kNewer, kUnreadable };
StoreState InspectStore(const std::string& path);

// The deepest key, in levels below its root, as on the platform.
inline constexpr std::size_t kMaxKeyDepth = 512;

// The store's path rule: an empty component (a leading, trailing or doubled backslash) is invalid, so
// that no path names its base by accident; the empty path is the base itself.
bool ValidKeyPath(std::string_view path);

class KeyStore;

// The registry in one SQLite database file. Key and value names compare without regard to ASCII case
// and may hold any byte but the backslash; subkeys enumerate in that case-insensitive order, ASCII
// letters folded to lower case as Wine's registry sorts them ('_' before the letters). Paths are
// backslash-separated names below a base (ValidKeyPath); the empty path is the base itself (to every call
// but DeleteKey: a root holds values, and CreateKey of it only makes the store). Reads, opens and
// deletions never create the store; CreateKey does, with its folders.
//
// A removal (BeginRemoval to EndRemoval) is one write transaction: a process killed during it leaves the
// tree as it was, and other connections see the tree or its absence. Its wait for another writer is one
// bounded wait at its start; refused, the removal deletes nothing and waits no more. Its first call asks
// WhyRemovalRefused's question and, refused, opens and deletes nothing. The connection is opened on first
// use and closed at the end of a pass, so nothing of the store stays open or locked between passes and its
// files may be replaced then.
class RegistryPosix final : public Registry, public RegistryAdmin {
 public:
  // kLookOnly never writes the file nor creates one beside it, not even to migrate (an older store is
  // read through a migrated copy in memory) or to set its log mode: it is read in place read-only or from
  // a snapshot in memory, and every call that would change the store refuses. A store this user may not
  // write is opened so by kChange too.
  enum class Use { kChange, kLookOnly };

  explicit RegistryPosix(std::string path, Use use = Use::kChange);
  ~RegistryPosix() override;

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
  // path as the removal's first call names it: the engine drops a single leading backslash before.
  RemovalRefusal WhyRemovalRefused(KeyHandle root, const std::string& path) override;

 private:
  class Keys;
  struct Target;

  KeyStore* Connect(bool create);
  void Disconnect();
  // base, path and the depth they reach, checked once for every call.
  Target Locate(KeyHandle base, const std::string& path);
  // The existing key at path below base (not created); nothing when there is none or no store.
  std::optional<std::int64_t> Find(KeyHandle base, const std::string& path);
  RemovalRefusal Refusal(const Target& target, KeyStore& store);
  // At a removal's first call, whether it may go ahead; refused, it deletes nothing. True at every other.
  bool AdmitRemoval(const Target& target, KeyStore& store);

  std::string path_;
  Use use_;
  std::unique_ptr<KeyStore> store_;
  std::unique_ptr<Keys> keys_;
};

// The one store DefaultRegistry() and DefaultRegistryAdmin() name.
RegistryPosix& DefaultStore();

}  // namespace kalmora::platform::posix
