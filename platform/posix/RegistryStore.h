#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"

namespace kalmora::platform {

// Where DefaultRegistry() keeps its store: $XDG_DATA_HOME/kalmora/registry.sqlite3 when XDG_DATA_HOME is
// an absolute path, otherwise under $HOME/.local/share (the passwd entry's home when HOME is unset).
// Empty when no home can be found; a store with an empty path refuses every call.
std::string DefaultRegistryPath();

// The registry in one SQLite database file. Key and value names compare without regard to ASCII case
// and may hold any byte but the backslash; subkeys enumerate in that case-insensitive order, ASCII
// letters folded to lower case as Wine's registry sorts them ('_' before the letters). Paths are
// backslash-separated names below a base; an empty component is invalid, and only OpenKey accepts the empty
// path, as the base itself. Reads, opens and deletions never create the store; CreateKey does, with its
// directory.
class SqliteRegistry final : public Registry {
 public:
  explicit SqliteRegistry(std::string path);
  ~SqliteRegistry() override;

  const std::string& path() const { return path_; }

  KeyHandle OpenKey(KeyHandle base, const std::string& path) override;
  std::optional<KeyInfo> QueryKeyInfo(KeyHandle key) override;
  bool EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(KeyHandle base, const std::string& path) override;
  bool CloseKey(KeyHandle key) override;
  bool CreateKey(KeyHandle base, const std::string& path) override;
  bool SetValue(KeyHandle base, const std::string& path, const std::string& name,
                const std::string& data) override;
  bool KeyExists(KeyHandle base, const std::string& path) override;

 private:
  struct Store;
  struct SubKey {
    std::string fold;
    std::string name;
  };
  // The direct subkeys of a key in enumeration order, as last read; kept in step with this object's own
  // deletions so that a removal enumerates each key once, and read again when another connection has
  // committed since.
  struct Snapshot {
    std::int64_t data_version = 0;
    std::vector<SubKey> subkeys;
  };
  struct OpenKeyState {
    std::int64_t id = 0;
    bool root = false;
    std::optional<Snapshot> snapshot;
  };

  Store* Connect(bool create);
  OpenKeyState* State(KeyHandle key);
  const Snapshot* CurrentSnapshot(Store& store, OpenKeyState& state);
  void ForgetSnapshots(std::int64_t parent);
  void DropFromSnapshots(std::int64_t parent, const std::string& fold);

  std::string path_;
  std::unique_ptr<Store> store_;
  std::unordered_map<std::uintptr_t, OpenKeyState> keys_;
  std::uintptr_t next_handle_;
};

}  // namespace kalmora::platform
