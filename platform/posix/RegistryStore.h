#pragma once

// The Linux registry's SQLite file: where it is, its schema and migration, how it is opened to change or
// only to look, and the typed statements the store object issues. Used from one thread.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/Sqlite.h"
#include "platform/registry_admin.h"

namespace kalmora::platform::posix {

class KeyStore {
 public:
  // The store at path, nothing when it is missing (and create is false), not Kalmora's, newer or
  // unreadable. create makes the file (0600) and the folders it lacks (0700), and an empty database a
  // store. look_only never writes the file nor creates one beside it: an older store is read through a
  // copy migrated in memory, one in write-ahead mode through a snapshot of its file.
  static std::unique_ptr<KeyStore> Open(const std::string& path, bool create, bool look_only);

  // Whether this user may change the store at path: SQLite writes the file and its log beside it.
  static bool Writable(const std::string& path);

  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  sqlite3* db() const { return db_.get(); }
  // Whether what this connection reads is the store at path as it is now: a connection in place is;
  // a snapshot only while the file keeps the status it had when taken and no writer's log stands
  // beside it.
  bool Current(const std::string& path) const;

  std::optional<std::int64_t> DataVersion();
  bool Exists(std::int64_t id);
  std::optional<std::int64_t> Child(std::int64_t parent, std::string_view name);
  // The key at path (valid, backslash-separated) below base; base itself, if it exists, for "".
  std::optional<std::int64_t> Resolve(std::int64_t base, std::string_view path);
  // The direct subkeys of a key in enumeration order, as (name, id).
  bool Children(std::int64_t id, std::vector<std::pair<std::string, std::int64_t>>& out);
  // Every key below top as (parent, name, id), in the order SQLite's recursion yields them: breadth
  // first, each key's subkeys together and in enumeration order.
  template <typename Each>
  bool ForEachBelow(std::int64_t top, Each each) {
    Binding use(list_tree_);
    use.Bind(top);
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) each(use.Int(0), use.Bytes(1), use.Int(2));
    return rc == SQLITE_DONE;
  }

  // The id of the deleted subkey; nothing when there is none or it has subkeys.
  std::optional<std::int64_t> DeleteChild(std::int64_t parent, std::string_view name);
  // leaf: read under this transaction's write lock as having no subkeys, so not checked again.
  bool DeleteById(std::int64_t id, bool leaf);
  std::optional<std::int64_t> InsertKey(std::int64_t parent, std::string_view name);
  bool SetValue(std::int64_t key, std::string_view name, std::uint32_t type, std::string_view data);
  bool DeleteValue(std::int64_t key, std::string_view name);
  std::optional<std::vector<RegistryValue>> Values(std::int64_t key);

  // A removal's one write transaction, with foreign keys off; its data version, or nothing when the
  // store refuses it (another writer past the one bounded wait, a looking connection).
  std::optional<std::int64_t> BeginRemoval();
  // Commits what is open, or rolls it back; false when it was rolled back.
  bool EndRemoval(bool commit);
  // False once SQLite or a failed deletion has rolled the open transaction back.
  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  KeyStore() = default;
  bool Prepare();
  // A key is never left deleted without its values: if they cannot go, the open transaction goes back
  // whole.
  bool DeleteValuesOf(std::int64_t id);

  // The file's status when this connection's snapshot of it was taken; nothing for one in place.
  std::optional<struct stat> snapshot_of_;
  // Declared first, destroyed last: the statements go before their connection.
  Database db_;
  Statement find_child_;
  Statement key_exists_;
  Statement list_children_;
  Statement delete_child_;
  Statement delete_by_id_;
  Statement delete_leaf_;
  Statement delete_key_values_;
  Statement list_tree_;
  Statement insert_key_;
  Statement set_value_;
  Statement delete_value_;
  Statement list_values_;
  Statement data_version_;
};

}  // namespace kalmora::platform::posix
