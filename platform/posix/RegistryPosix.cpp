#include "platform/posix/RegistryPosix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/AsciiCase.h"
#include "platform/posix/Sqlite.h"
#include "platform/registry_roots.h"

namespace kalmora::platform {

namespace posix {

namespace {

using base::AsciiEqualNoCase;
using base::AsciiFold;
using base::AsciiLessNoCase;

// The one wait for another writer, at the start of a removal or of an admin change.
constexpr int kBusyTimeoutMs = 5000;
// 1: values were text. 2: values are typed bytes.
constexpr std::int64_t kSchemaVersion = 2;

// The roots are rows with fixed ids, one more than their place in the table, so a root handle needs no
// look-up.
constexpr std::int64_t RootId(std::size_t index) { return static_cast<std::int64_t>(index) + 1; }

// AUTOINCREMENT: an id is never reused, so a handle on a deleted key cannot come to name a new one.
// Names are kept as given; fold is the comparison form and carries the uniqueness and the order.
constexpr const char* kKeysTable = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  fold BLOB NOT NULL);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);
)sql";

constexpr const char* kValuesTable = R"sql(
CREATE TABLE key_values(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
)sql";

// From text values to typed ones: each string becomes a REG_SZ value, its terminating NUL added.
constexpr const char* kMoveTextValues = "ALTER TABLE key_values RENAME TO key_values_text;";
constexpr const char* kTypeTextValues = R"sql(
INSERT INTO key_values(key, name, fold, type, data)
  SELECT key, name, fold, 1, CAST(CAST(data AS BLOB) || X'00' AS BLOB) FROM key_values_text;
DROP TABLE key_values_text;
PRAGMA user_version = 2;
)sql";

std::string Fold(std::string_view name) { return AsciiFold(name); }

// The names of a path; nothing when a component is empty. The empty path is no component at all.
std::optional<std::vector<std::string>> SplitPath(const std::string& path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::size_t stop = end == std::string::npos ? path.size() : end;
    if (stop == start) return std::nullopt;
    names.push_back(path.substr(start, stop - start));
    if (end == std::string::npos) return names;
    start = end + 1;
  }
}

// A path of one name, what a removal's every call but its first passes: taken as it is, not split.
bool OneName(const std::string& path) { return !path.empty() && path.find('\\') == std::string::npos; }

struct SchemaInfo {
  std::int64_t version = -1;
  // How many of the store's two tables the file holds.
  std::int64_t tables = -1;
  // Tables, indexes, views and triggers of any name.
  std::int64_t objects = -1;
};

std::optional<SchemaInfo> ReadSchema(sqlite3* db) {
  const auto version = QueryInt(db, "PRAGMA user_version");
  const auto tables = QueryInt(
      db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('keys', 'key_values')");
  const auto objects = QueryInt(db, "SELECT count(*) FROM sqlite_schema");
  if (!version || !tables || !objects) return std::nullopt;
  return SchemaInfo{*version, *tables, *objects};
}

// Only a database with nothing in it becomes a store: another program's database is never added to.
bool Empty(const SchemaInfo& schema) { return schema.version == 0 && schema.objects == 0; }
bool Ours(const SchemaInfo& schema) {
  return schema.version >= 1 && schema.version <= kSchemaVersion && schema.tables == 2;
}

bool CreateSchema(sqlite3* db) {
  Transaction transaction(db);
  if (!transaction.open()) return false;
  // Looked at again under the write lock: another process may have made the store meanwhile.
  const auto schema = ReadSchema(db);
  if (!schema) return false;
  if (!Empty(*schema)) return Ours(*schema) && transaction.Commit();
  if (!Execute(db, kKeysTable) || !Execute(db, kValuesTable)) return false;
  const Statement insert_root =
      Prepare(db, "INSERT INTO keys(id, parent, name, fold) VALUES (?1, NULL, ?2, X'')", false);
  if (!insert_root) return false;
  for (std::size_t i = 0; i < kRegistryRoots.size(); ++i) {
    Binding use(insert_root);
    if (!use.Bind(RootId(i)).BindText(kRegistryRoots[i].name).Run()) return false;
  }
  return Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()) &&
         transaction.Commit();
}

// Once, in one transaction: a store killed mid-way keeps its old schema and every value.
bool Migrate(sqlite3* db) {
  Transaction transaction(db);
  if (!transaction.open()) return false;
  const auto schema = ReadSchema(db);
  if (!schema || !Ours(*schema)) return false;
  if (schema->version == 1 &&
      !(Execute(db, kMoveTextValues) && Execute(db, kValuesTable) && Execute(db, kTypeTextValues))) {
    return false;
  }
  return transaction.Commit();
}

// The store in memory, in the current schema, for a connection that may not write the file.
Database MigratedCopy(sqlite3* from) {
  int rc = SQLITE_OK;
  Database copy = OpenDatabase(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, rc);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", from, "main");
  if (backup == nullptr) return nullptr;
  const int step = sqlite3_backup_step(backup, -1);
  if (sqlite3_backup_finish(backup) != SQLITE_OK || step != SQLITE_DONE || !Migrate(copy.get())) {
    return nullptr;
  }
  return copy;
}

}  // namespace

struct RegistryPosix::Store {
  // Declared first, destroyed last: the statements go before their connection.
  Database db;
  Statement find_child;
  Statement key_exists;
  Statement list_children;
  Statement delete_child;
  Statement delete_by_id;
  Statement delete_leaf;
  Statement delete_key_values;
  Statement list_tree;
  Statement insert_key;
  Statement set_value;
  Statement delete_value;
  Statement list_values;
  Statement data_version;

  bool Prepare() {
    const std::pair<Statement*, const char*> statements[] = {
        {&find_child, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2"},
        {&key_exists, "SELECT 1 FROM keys WHERE id = ?1"},
        {&list_children, "SELECT name, id FROM keys WHERE parent = ?1 ORDER BY fold"},
        // A key with subkeys stays. The check is the statement's own, not the foreign key's: a removal
        // runs with foreign keys off.
        {&delete_child,
         "DELETE FROM keys WHERE parent = ?1 AND fold = ?2 AND "
         "NOT EXISTS (SELECT 1 FROM keys AS sub WHERE sub.parent = keys.id) RETURNING id"},
        {&delete_by_id,
         "DELETE FROM keys WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM keys AS sub WHERE sub.parent = ?1)"},
        // For a key the removal's own reading found without subkeys: under its write lock nothing else
        // can have added one, and this object forgets that reading when it adds one itself.
        {&delete_leaf, "DELETE FROM keys WHERE id = ?1"},
        // What the cascade does when foreign keys are on; with them off, the only deletion of the values.
        {&delete_key_values, "DELETE FROM key_values WHERE key = ?1"},
        // The recursion carries ids alone, the names are joined to them once: carrying the names through
        // the recursion's queue costs more than the join.
        {&list_tree,
         "WITH RECURSIVE below(id) AS ("
         "SELECT id FROM keys WHERE parent = ?1 UNION ALL "
         "SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) "
         "SELECT keys.parent, keys.name, keys.id FROM below JOIN keys ON keys.id = below.id"},
        {&insert_key, "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)"},
        {&set_value,
         "INSERT INTO key_values(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, type = excluded.type, data = "
         "excluded.data"},
        {&delete_value, "DELETE FROM key_values WHERE key = ?1 AND fold = ?2"},
        {&list_values, "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY fold"},
        {&data_version, "PRAGMA data_version"},
    };
    for (const auto& [statement, sql] : statements) {
      *statement = posix::Prepare(db.get(), sql, true);
      if (!*statement) return false;
    }
    return true;
  }

  std::optional<std::int64_t> Child(std::int64_t parent, const std::string& name) {
    Binding use(find_child);
    use.Bind(parent).BindBlob(Fold(name));
    if (use.Step() != SQLITE_ROW) return std::nullopt;
    return use.Int(0);
  }

  bool Exists(std::int64_t id) {
    Binding use(key_exists);
    use.Bind(id);
    return use.Step() == SQLITE_ROW;
  }

  // The key at names below base, which must itself exist when names is empty.
  std::optional<std::int64_t> Resolve(std::int64_t base, const std::vector<std::string>& names,
                                      std::size_t count) {
    if (count == 0) return Exists(base) ? std::optional<std::int64_t>(base) : std::nullopt;
    std::optional<std::int64_t> id = base;
    for (std::size_t i = 0; i < count && id; ++i) id = Child(*id, names[i]);
    return id;
  }

  std::optional<std::int64_t> DataVersion() {
    Binding use(data_version);
    if (use.Step() != SQLITE_ROW) return std::nullopt;
    return use.Int(0);
  }

  // The id of the deleted key; nothing when there is no such key or it has subkeys.
  std::optional<std::int64_t> Deleted(Binding& use) {
    if (use.Step() != SQLITE_ROW) return std::nullopt;
    const std::int64_t id = use.Int(0);
    // The statement's change is made only when it runs to its end.
    if (!use.Run() || !DeleteValuesOf(id)) return std::nullopt;
    return id;
  }

  // A key is never left deleted without its values: if they cannot go, the open transaction goes back
  // whole.
  bool DeleteValuesOf(std::int64_t id) {
    Binding use(delete_key_values);
    if (use.Bind(id).Run()) return true;
    if (!sqlite3_get_autocommit(db.get())) Execute(db.get(), "ROLLBACK");
    return false;
  }

  std::optional<std::int64_t> DeleteChild(std::int64_t parent, const std::string& name) {
    Binding use(delete_child);
    use.Bind(parent).BindBlob(Fold(name));
    return Deleted(use);
  }

  bool DeleteById(std::int64_t id, bool leaf) {
    Binding use(leaf ? delete_leaf : delete_by_id);
    return use.Bind(id).Run() && sqlite3_changes(db.get()) == 1 && DeleteValuesOf(id);
  }
};

bool ValidKeyPath(const std::string& path) { return SplitPath(path).has_value(); }

StoreState InspectStore(const std::string& path) {
  if (path.empty()) return StoreState::kMissing;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return errno == ENOENT ? StoreState::kMissing : StoreState::kUnreadable;
  if (!S_ISREG(status.st_mode)) return StoreState::kNotKalmora;
  int rc = SQLITE_OK;
  const Database db = OpenDatabase(path, SQLITE_OPEN_READONLY, rc);
  if (rc != SQLITE_OK) return StoreState::kUnreadable;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  const auto schema = ReadSchema(db.get());
  if (!schema)
    return sqlite3_errcode(db.get()) == SQLITE_NOTADB ? StoreState::kNotKalmora : StoreState::kUnreadable;
  if (Ours(*schema)) return StoreState::kKalmora;
  if (schema->version > kSchemaVersion) return StoreState::kNewer;
  if (Empty(*schema)) return StoreState::kMissing;
  return StoreState::kNotKalmora;
}

std::string DefaultRegistryPath() {
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data_home = xdg;
  } else {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] != '\0') {
      home = env;
    } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] != '\0') {
      home = entry->pw_dir;
    }
    if (home.empty()) return {};
    data_home = std::filesystem::path(home) / ".local" / "share";
  }
  return (data_home / "kalmora" / "registry.sqlite3").string();
}

RegistryPosix& DefaultStore() {
  // The path is taken on first use, from the environment of that moment.
  static RegistryPosix registry(DefaultRegistryPath());
  return registry;
}

RegistryPosix::RegistryPosix(std::string path, Use use)
    : path_(std::move(path)), use_(use), next_handle_(0x100) {
  for (std::size_t i = 0; i < kRegistryRoots.size(); ++i) {
    OpenKeyState root;
    root.id = RootId(i);
    root.root = true;
    keys_[kRegistryRoots[i].handle.value()] = std::move(root);
  }
}

RegistryPosix::~RegistryPosix() {
  EndRemoval();
  Disconnect();
}

RegistryPosix::Store* RegistryPosix::Connect(bool create) {
  if (store_) return store_.get();
  const bool look_only = use_ == Use::kLookOnly;
  if (look_only && create) return nullptr;
  if (create) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    if (!path_.empty() && !directory.empty()) std::filesystem::create_directories(directory, ec);
  }
  int rc = SQLITE_OK;
  auto store = std::make_unique<Store>();
  // Opened for writing even to look, which kLookingPragmas then forbids: only such a connection may
  // remove the write-ahead log's files when it closes; a read-only one would leave them beside the store.
  store->db = OpenDatabase(path_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), rc);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(store->db.get(), kBusyTimeoutMs);
  const auto schema = ReadSchema(store->db.get());
  // A file that holds something else, or a store newer than this program, is never written to.
  if (!schema) return nullptr;
  if (Empty(*schema)) {
    if (!create || !CreateSchema(store->db.get())) return nullptr;
  } else if (!Ours(*schema)) {
    return nullptr;
  } else if (schema->version != kSchemaVersion) {
    if (look_only) {
      store->db = MigratedCopy(store->db.get());
      if (!store->db) return nullptr;
    } else if (!Migrate(store->db.get())) {
      return nullptr;
    }
  }
  sqlite3* db = store->db.get();
  if (!Execute(db, look_only ? kLookingPragmas : kConnectionPragmas) ||
      QueryInt(db, "PRAGMA foreign_keys") != 1 || !store->Prepare()) {
    return nullptr;
  }
  store_ = std::move(store);
  return store_.get();
}

void RegistryPosix::Disconnect() {
  if (!store_) return;
  // The last connection's close checkpoints the write-ahead log into the database file and removes it,
  // so that a copy over the file afterwards is not undone by a log left beside it.
  store_.reset();
  // Data versions are the connection's own: the next one's cannot vouch for these.
  ForgetAll();
}

RegistryPosix::OpenKeyState* RegistryPosix::State(KeyHandle key) {
  const auto found = keys_.find(key.value());
  return found == keys_.end() ? nullptr : &found->second;
}

bool RegistryPosix::ReadSnapshot(Store& store, OpenKeyState& state, std::int64_t data_version) {
  if (removal_ == Removal::kOpen) {
    if (state.leaf) {
      state.snapshot = Snapshot{data_version, {}};
      return true;
    }
    // A removal visits every key below the one it starts from: their subkeys are read in one statement
    // when the first of them is asked for, not in one statement per key.
    if (!below_.contains(state.id) && !ReadTree(store, state.id)) return false;
    auto found = below_.find(state.id);
    state.snapshot = Snapshot{data_version, std::move(found->second)};
    below_.erase(found);
    return true;
  }
  Snapshot fresh{data_version, {}};
  Binding use(store.list_children);
  use.Bind(state.id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) fresh.subkeys.push_back({use.Bytes(0), use.Int(1)});
  if (rc != SQLITE_DONE) return false;
  state.snapshot = std::move(fresh);
  return true;
}

bool RegistryPosix::ReadTree(Store& store, std::int64_t top) {
  std::unordered_map<std::int64_t, std::vector<SubKey>> read;
  Binding use(store.list_tree);
  use.Bind(top);
  // SQLite's recursive query takes one key at a time off its queue and reads that key's subkeys from the
  // index by parent, so each key's subkeys come together and in enumeration order (the index's order of
  // the folded names as bytes, AsciiLessNoCase's). That is checked as they come; only rows that break it
  // are sorted.
  std::vector<SubKey>* group = nullptr;
  std::int64_t current = 0;
  bool ordered = true;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    const std::int64_t parent = use.Int(0);
    if (!group || parent != current) {
      const auto [at, fresh] = read.try_emplace(parent);
      ordered = ordered && fresh;
      group = &at->second;
      current = parent;
    }
    SubKey subkey{use.Bytes(1), use.Int(2)};
    ordered = ordered && (group->empty() || AsciiLessNoCase(group->back().name, subkey.name));
    group->push_back(std::move(subkey));
  }
  if (rc != SQLITE_DONE) return false;
  for (auto& [parent, subkeys] : read) {
    if (!ordered) {
      std::sort(subkeys.begin(), subkeys.end(),
                [](const SubKey& a, const SubKey& b) { return AsciiLessNoCase(a.name, b.name); });
    }
    // A key no row names as its parent has no subkeys: it is marked so, and needs no list of its own.
    for (SubKey& subkey : subkeys) subkey.leaf = !read.contains(subkey.id);
  }
  // What is read now replaces what an earlier reading of a key above left of the same keys.
  below_[top].clear();
  for (auto& [parent, subkeys] : read) below_[parent] = std::move(subkeys);
  return true;
}

const RegistryPosix::Snapshot* RegistryPosix::CurrentSnapshot(Store& store, OpenKeyState& state) {
  if (state.gone) return nullptr;
  if (Trusted(state)) {
    // The key exists and nothing but this object changes the store: only its subkeys may be unread.
    if (!state.snapshot && !ReadSnapshot(store, state, removal_data_version_)) return nullptr;
    return &*state.snapshot;
  }
  // The version is read first: a commit between the two reads costs one more reading, never a stale list.
  const std::optional<std::int64_t> version = store.DataVersion();
  if (!version) return nullptr;
  if (!state.snapshot || state.snapshot->data_version != *version) {
    if (!store.Exists(state.id) || !ReadSnapshot(store, state, *version)) return nullptr;
  }
  if (removal_ == Removal::kOpen) state.removal = removals_;
  return &*state.snapshot;
}

void RegistryPosix::ForgetSnapshots(std::int64_t parent) {
  below_.erase(parent);
  for (auto& [value, state] : keys_) {
    if (state.id == parent) state.snapshot.reset();
  }
}

void RegistryPosix::ForgetAll() {
  below_.clear();
  for (auto& [value, state] : keys_) {
    state.snapshot.reset();
    state.leaf = false;
    state.removal = 0;
  }
}

template <typename SubKeys>
auto RegistryPosix::FindSubKey(SubKeys& subkeys, std::string_view name) -> decltype(subkeys.begin()) {
  const auto at =
      std::lower_bound(subkeys.begin(), subkeys.end(), name,
                       [](const SubKey& subkey, std::string_view n) { return AsciiLessNoCase(subkey.name, n); });
  return at != subkeys.end() && AsciiEqualNoCase(at->name, name) ? at : subkeys.end();
}

void RegistryPosix::DropDeleted(std::int64_t parent, std::string_view name, std::int64_t id) {
  below_.erase(id);
  if (const auto found = below_.find(parent); found != below_.end()) {
    std::erase_if(found->second, [id](const SubKey& subkey) { return subkey.id == id; });
  }
  for (auto& [value, state] : keys_) {
    if (state.id == id) {
      state.gone = true;
      state.snapshot.reset();
    }
    if (state.id != parent || !state.snapshot) continue;
    auto& subkeys = state.snapshot->subkeys;
    if (const auto at = FindSubKey(subkeys, name); at != subkeys.end()) {
      subkeys.erase(at);
    } else {
      state.snapshot.reset();
    }
  }
}

void RegistryPosix::BeginRemoval() {
  if (removal_ != Removal::kNone) return;
  Store* store = Connect(false);
  if (!store) return;
  // The one bounded wait: held, the store refuses this removal's deletions at once instead of waiting
  // again for each key.
  std::optional<std::int64_t> version;
  // Foreign keys off for the removal (they cannot change inside a transaction): the deletions make their
  // checks and delete the values themselves, and the foreign-key actions run per key would cost about as
  // much as the deletion itself.
  if (Execute(store->db.get(), "PRAGMA foreign_keys = OFF") && Execute(store->db.get(), "BEGIN IMMEDIATE"))
    version = store->DataVersion();
  if (!version) {
    if (!sqlite3_get_autocommit(store->db.get())) Execute(store->db.get(), "ROLLBACK");
    Execute(store->db.get(), "PRAGMA foreign_keys = ON");
    removal_ = Removal::kRefused;
    return;
  }
  removal_data_version_ = *version;
  removal_ = Removal::kOpen;
  ++removals_;
}

void RegistryPosix::EndRemoval() {
  const Removal ending = std::exchange(removal_, Removal::kNone);
  below_.clear();
  if (ending == Removal::kNone || !store_) return;
  sqlite3* db = store_->db.get();
  if (ending == Removal::kOpen && !sqlite3_get_autocommit(db) && !Execute(db, "COMMIT")) {
    Execute(db, "ROLLBACK");
    // Deleted keys are back: nothing this object remembers of them holds.
    for (auto& [value, state] : keys_) state.gone = false;
    ForgetAll();
  }
  // Also after a removal SQLite or a failed deletion rolled back.
  Execute(db, "PRAGMA foreign_keys = ON");
}

void RegistryPosix::EndPass() {
  EndRemoval();
  Disconnect();
}

KeyHandle RegistryPosix::OpenKey(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  if (!state || state->gone) return {};
  const bool one = OneName(path);
  std::optional<std::vector<std::string>> names;
  if (!one && !(names = SplitPath(path))) return {};
  const std::size_t depth = state->depth + (one ? 1 : names->size());
  if (depth > kMaxKeyDepth) return {};
  Store* store = Connect(false);
  if (!store) return {};
  std::optional<std::int64_t> id;
  bool leaf = false;
  if (one && Trusted(*state) && state->snapshot) {
    // The base's current subkeys name the key: no statement at all.
    const auto& subkeys = state->snapshot->subkeys;
    const auto at = FindSubKey(subkeys, path);
    if (at == subkeys.end()) return {};
    id = at->id;
    leaf = at->leaf;
  } else {
    if (one) names.emplace(1, path);
    id = store->Resolve(state->id, *names, names->size());
  }
  if (!id) return {};
  decltype(keys_)::iterator slot;
  for (bool fresh = false; !fresh;) {
    const std::uintptr_t value = next_handle_++;
    if (value != 0) std::tie(slot, fresh) = keys_.try_emplace(value);
  }
  OpenKeyState& opened = slot->second;
  opened.id = *id;
  opened.depth = depth;
  opened.removal = removal_ == Removal::kOpen ? removals_ : 0;
  opened.leaf = leaf;
  return KeyHandle(slot->first);
}

std::optional<KeyInfo> RegistryPosix::QueryKeyInfo(KeyHandle key) {
  OpenKeyState* state = State(key);
  if (!state) return std::nullopt;
  Store* store = Connect(false);
  if (!store) return std::nullopt;
  const Snapshot* snapshot = CurrentSnapshot(*store, *state);
  if (!snapshot) return std::nullopt;
  KeyInfo info;
  info.subkey_count = static_cast<std::uint32_t>(snapshot->subkeys.size());
  for (const SubKey& subkey : snapshot->subkeys) {
    info.max_subkey_length = std::max(info.max_subkey_length, static_cast<std::uint32_t>(subkey.name.size()));
  }
  return info;
}

bool RegistryPosix::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  OpenKeyState* state = State(key);
  if (!state || !name) return false;
  Store* store = Connect(false);
  if (!store) return false;
  const Snapshot* snapshot = CurrentSnapshot(*store, *state);
  if (!snapshot || index >= snapshot->subkeys.size()) return false;
  const std::string& found = snapshot->subkeys[index].name;
  if (found.size() >= length) return false;
  std::memcpy(name, found.data(), found.size());
  name[found.size()] = '\0';
  length = static_cast<std::uint32_t>(found.size());
  return true;
}

bool RegistryPosix::DeleteKey(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  if (!state || state->gone || removal_ == Removal::kRefused) return false;
  const bool one = OneName(path);
  std::optional<std::vector<std::string>> names;
  if (!one && !(names = SplitPath(path))) return false;
  const std::size_t count = one ? 1 : names->size();
  if (count == 0 || state->depth + count > kMaxKeyDepth) return false;
  const std::int64_t base_id = state->id;
  Store* store = Connect(false);
  if (!store) return false;
  const std::string& last = one ? path : names->back();
  std::optional<std::int64_t> parent = base_id;
  // Ids start at 1: 0 is no deletion.
  std::int64_t deleted = 0;
  if (count == 1 && Trusted(*state) && state->snapshot) {
    // The base's snapshot already holds the key's id: no look-up by name.
    const auto& subkeys = state->snapshot->subkeys;
    const auto at = FindSubKey(subkeys, last);
    if (at == subkeys.end()) return false;
    if (store->DeleteById(at->id, at->leaf)) deleted = at->id;
  } else if (count == 1) {
    // A key below a base that no longer exists is no key: the statement finds nothing.
    deleted = store->DeleteChild(base_id, last).value_or(0);
  } else {
    // The look-up and the delete see the same store.
    Transaction transaction(store->db.get());
    if (!transaction.open()) return false;
    parent = store->Resolve(base_id, *names, count - 1);
    if (parent) deleted = store->DeleteChild(*parent, last).value_or(0);
    if (deleted != 0 && !transaction.Commit()) deleted = 0;
  }
  if (removal_ == Removal::kOpen && sqlite3_get_autocommit(store->db.get())) {
    // SQLite rolled the removal back on an error: every deletion of it is undone, and what follows must
    // not land on its own.
    removal_ = Removal::kRefused;
    for (auto& [value, key] : keys_) key.gone = false;
    ForgetAll();
    return false;
  }
  if (deleted == 0 || !parent) return false;
  DropDeleted(*parent, last, deleted);
  return true;
}

bool RegistryPosix::CloseKey(KeyHandle key) {
  const auto found = keys_.find(key.value());
  if (found == keys_.end()) return false;
  if (found->second.root) return true;
  keys_.erase(found);
  return true;
}

std::optional<std::int64_t> RegistryPosix::Find(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  const auto names = SplitPath(path);
  // The empty path is the base itself: a root holds values as any key does.
  if (!state || !names || state->gone) return std::nullopt;
  if (state->depth + names->size() > kMaxKeyDepth) return std::nullopt;
  Store* store = Connect(false);
  if (!store) return std::nullopt;
  return store->Resolve(state->id, *names, names->size());
}

bool RegistryPosix::CreateKey(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  const auto names = SplitPath(path);
  if (!state || !names || state->gone) return false;
  if (state->depth + names->size() > kMaxKeyDepth) return false;
  const std::int64_t base_id = state->id;
  Store* store = Connect(true);
  if (!store) return false;
  Transaction transaction(store->db.get());
  if (!transaction.open() || !store->Exists(base_id)) return false;
  std::vector<std::int64_t> grown;
  std::int64_t id = base_id;
  for (const std::string& name : *names) {
    if (const auto child = store->Child(id, name)) {
      id = *child;
      continue;
    }
    Binding use(store->insert_key);
    if (!use.Bind(id).BindText(name).BindBlob(Fold(name)).Run()) return false;
    grown.push_back(id);
    id = sqlite3_last_insert_rowid(store->db.get());
  }
  if (!transaction.Commit()) return false;
  if (removal_ == Removal::kOpen && !grown.empty()) {
    // A key read as having no subkeys may have one now.
    ForgetAll();
  } else {
    for (const std::int64_t parent : grown) ForgetSnapshots(parent);
  }
  return true;
}

bool RegistryPosix::KeyExists(KeyHandle base, const std::string& path) {
  return Find(base, path).has_value();
}

bool RegistryPosix::SetValue(KeyHandle base, const std::string& path, const std::string& name,
                             std::uint32_t type, std::string_view data) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return false;
  Binding use(store_->set_value);
  return use.Bind(*id).BindText(name).BindBlob(Fold(name)).Bind(type).BindBlob(data).Run();
}

bool RegistryPosix::DeleteValue(KeyHandle base, const std::string& path, const std::string& name) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return false;
  Binding use(store_->delete_value);
  return use.Bind(*id).BindBlob(Fold(name)).Run() && sqlite3_changes(store_->db.get()) == 1;
}

std::optional<std::vector<std::string>> RegistryPosix::SubKeyNames(KeyHandle base, const std::string& path) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return std::nullopt;
  std::vector<std::string> names;
  Binding use(store_->list_children);
  use.Bind(*id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) names.push_back(use.Bytes(0));
  if (rc != SQLITE_DONE) return std::nullopt;
  return names;
}

std::optional<std::vector<RegistryValue>> RegistryPosix::Values(KeyHandle base, const std::string& path) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return std::nullopt;
  std::vector<RegistryValue> values;
  Binding use(store_->list_values);
  use.Bind(*id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    values.push_back({use.Bytes(0), static_cast<std::uint32_t>(use.Int(1)), use.Bytes(2)});
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return values;
}

}  // namespace posix

Registry& DefaultRegistry() { return posix::DefaultStore(); }

RegistryAdmin& DefaultRegistryAdmin() { return posix::DefaultStore(); }

RegistryAdmin& LookingRegistryAdmin() {
  static posix::RegistryPosix registry(posix::DefaultRegistryPath(), posix::RegistryPosix::Use::kLookOnly);
  return registry;
}

}  // namespace kalmora::platform
