#include "platform/posix/RegistryPosix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/AsciiCase.h"

namespace kalmora::platform {

namespace posix {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

struct RootRow {
  KeyHandle handle;
  std::int64_t id;
  const char* name;
};

// The roots are rows with fixed ids, so a root handle needs no look-up.
constexpr std::array<RootRow, 6> kRoots{{
    {kClassesRoot, 1, "HKEY_CLASSES_ROOT"},
    {kCurrentUser, 2, "HKEY_CURRENT_USER"},
    {kLocalMachine, 3, "HKEY_LOCAL_MACHINE"},
    {kUsers, 4, "HKEY_USERS"},
    {kCurrentConfig, 5, "HKEY_CURRENT_CONFIG"},
    {kDynData, 6, "HKEY_DYN_DATA"},
}};

// AUTOINCREMENT: an id is never reused, so a handle on a deleted key cannot come to name a new one.
// Names are kept as given; fold is the comparison form and carries the uniqueness and the order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  fold BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS key_values(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold BLOB NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
)sql";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One use of a cached statement; reset on leaving, so that no read stays open between two calls.
class Use {
 public:
  explicit Use(const Statement& statement) : statement_(statement.get()) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  Use& Bind(std::int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(statement_, ++bound_, value) == SQLITE_OK;
    return *this;
  }
  Use& BindText(const std::string& value) {
    ok_ = ok_ && sqlite3_bind_text(statement_, ++bound_, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Use& BindBlob(const std::string& value) {
    // Never a null pointer: that would bind NULL instead of an empty blob.
    ok_ = ok_ && sqlite3_bind_blob(statement_, ++bound_, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  int Step() { return ok_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string Bytes(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }

 private:
  sqlite3_stmt* statement_;
  int bound_ = 0;
  bool ok_ = true;
};

bool Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Fold(const std::string& name) { return AsciiFold(name); }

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

}  // namespace

struct RegistryPosix::Store {
  // Declared first, destroyed last: the statements go before their connection.
  Database db;
  Statement find_child;
  Statement key_exists;
  Statement list_children;
  Statement delete_child;
  Statement insert_key;
  Statement set_value;
  Statement delete_value;
  Statement list_values;
  Statement data_version;
  Statement begin;
  Statement commit;
  Statement rollback;

  bool Prepare() {
    const std::pair<Statement*, const char*> statements[] = {
        {&find_child, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2"},
        {&key_exists, "SELECT 1 FROM keys WHERE id = ?1"},
        {&list_children, "SELECT name, fold, id FROM keys WHERE parent = ?1 ORDER BY fold"},
        // One statement, so one transaction of its own without BEGIN and COMMIT: a key with subkeys
        // stays; its values go with it through the cascade.
        {&delete_child,
         "DELETE FROM keys WHERE parent = ?1 AND fold = ?2 AND "
         "NOT EXISTS (SELECT 1 FROM keys AS sub WHERE sub.parent = keys.id) RETURNING id"},
        {&insert_key, "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)"},
        {&set_value,
         "INSERT INTO key_values(key, name, fold, data) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, data = excluded.data"},
        {&delete_value, "DELETE FROM key_values WHERE key = ?1 AND fold = ?2"},
        {&list_values, "SELECT name, data FROM key_values WHERE key = ?1 ORDER BY fold"},
        {&data_version, "PRAGMA data_version"},
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
    };
    for (const auto& [statement, sql] : statements) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
      }
      statement->reset(raw);
    }
    return true;
  }

  std::optional<std::int64_t> Child(std::int64_t parent, const std::string& name) {
    Use use(find_child);
    use.Bind(parent).BindBlob(Fold(name));
    if (use.Step() != SQLITE_ROW) return std::nullopt;
    return use.Int(0);
  }

  bool Exists(std::int64_t id) {
    Use use(key_exists);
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
    Use use(data_version);
    if (use.Step() != SQLITE_ROW) return std::nullopt;
    return use.Int(0);
  }

  bool Run(const Statement& statement) {
    Use use(statement);
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
  }

  // The id of the deleted key, nothing when there is no such key or it has subkeys.
  std::optional<std::int64_t> DeleteChild(std::int64_t parent, const std::string& name) {
    Use use(delete_child);
    use.Bind(parent).BindBlob(Fold(name));
    int rc = use.Step();
    if (rc != SQLITE_ROW) return std::nullopt;
    const std::int64_t id = use.Int(0);
    // The statement's transaction commits when it runs to its end; only then is the key gone.
    while ((rc = use.Step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return id;
  }

  // Rolls back unless committed: a failed step leaves no half-made chain of keys.
  class Transaction {
   public:
    explicit Transaction(Store& store) : store_(store), open_(store.Run(store.begin)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (open_) store_.Run(store_.rollback);
    }
    bool open() const { return open_; }
    bool Commit() {
      if (!open_ || !store_.Run(store_.commit)) return false;
      open_ = false;
      return true;
    }

   private:
    Store& store_;
    bool open_;
  };
};

namespace {

// The schema version and how many of the store's tables the file holds; false when it cannot be read.
bool ReadSchema(sqlite3* db, int& version, int& tables) {
  const auto read_int = [](void* out, int, char** values, char**) {
    *static_cast<int*>(out) = values[0] ? std::atoi(values[0]) : -1;
    return 0;
  };
  version = -1;
  tables = -1;
  return sqlite3_exec(db, "PRAGMA user_version", read_int, &version, nullptr) == SQLITE_OK &&
         sqlite3_exec(db,
                      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('keys', 'key_values')",
                      read_int, &tables, nullptr) == SQLITE_OK;
}

bool HasSchema(sqlite3* db, bool& empty) {
  int version = -1;
  int tables = -1;
  ReadSchema(db, version, tables);
  empty = version == 0 && tables == 0;
  return version == kSchemaVersion && tables == 2;
}

bool CreateSchema(sqlite3* db) {
  if (!Execute(db, "BEGIN IMMEDIATE")) return false;
  bool ok = Execute(db, kSchema);
  sqlite3_stmt* raw = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES (?1, NULL, ?2, X'')",
                          -1, &raw, nullptr) == SQLITE_OK;
  const Statement insert_root(raw);
  for (const RootRow& root : kRoots) {
    if (!ok) break;
    Use use(insert_root);
    use.Bind(root.id).BindText(root.name);
    ok = use.Step() == SQLITE_DONE;
  }
  ok = ok && Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  ok = ok && Execute(db, "COMMIT");
  if (!ok) Execute(db, "ROLLBACK");
  return ok;
}

}  // namespace

// WAL: every deletion commits on its own, so a process that dies mid-run leaves a consistent store with
// all deletions made so far. NORMAL syncs at checkpoints, not at every commit: still atomic and
// consistent; a power loss may forget the last deletions, never corrupt the store.
const char kRegistryConnectionPragmas[] =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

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

RegistryPosix::RegistryPosix(std::string path) : path_(std::move(path)), next_handle_(0x100) {
  for (const RootRow& root : kRoots) keys_[root.handle.value()] = OpenKeyState{root.id, true, false, 0, std::nullopt};
}

RegistryPosix::~RegistryPosix() = default;

RegistryPosix::Store* RegistryPosix::Connect(bool create) {
  if (store_) return store_.get();
  // An empty name would make SQLite open a private temporary database.
  if (path_.empty()) return nullptr;
  if (create) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    if (!directory.empty()) std::filesystem::create_directories(directory, ec);
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  auto store = std::make_unique<Store>();
  store->db.reset(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3* db = store->db.get();
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  bool empty = false;
  if (!HasSchema(db, empty)) {
    // A file that holds something else is never written over.
    if (!create || !empty || !CreateSchema(db)) return nullptr;
  }
  if (!Execute(db, kRegistryConnectionPragmas) || !store->Prepare()) return nullptr;
  store_ = std::move(store);
  return store_.get();
}

RegistryPosix::OpenKeyState* RegistryPosix::State(KeyHandle key) {
  const auto found = keys_.find(key.value());
  return found == keys_.end() ? nullptr : &found->second;
}

bool RegistryPosix::ReadSnapshot(Store& store, OpenKeyState& state, std::int64_t data_version) {
  Snapshot fresh{data_version, {}};
  Use use(store.list_children);
  use.Bind(state.id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) fresh.subkeys.push_back({use.Bytes(1), use.Bytes(0), use.Int(2)});
  if (rc != SQLITE_DONE) return false;
  state.snapshot = std::move(fresh);
  return true;
}

const RegistryPosix::Snapshot* RegistryPosix::CurrentSnapshot(Store& store, OpenKeyState& state) {
  if (state.gone) return nullptr;
  if (Trusted(state)) {
    // The key exists; only its subkeys may still be unread.
    if (!state.snapshot && !ReadSnapshot(store, state, hold_data_version_)) return nullptr;
    return &*state.snapshot;
  }
  // The version is read first: a commit between the two reads costs one more reading, never a stale list.
  const std::optional<std::int64_t> version = store.DataVersion();
  if (!version) return nullptr;
  if (!state.snapshot || state.snapshot->data_version != *version) {
    if (!store.Exists(state.id) || !ReadSnapshot(store, state, *version)) return nullptr;
  }
  if (holding_) state.hold = hold_;
  return &*state.snapshot;
}

void RegistryPosix::ForgetSnapshots(std::int64_t parent) {
  for (auto& [value, state] : keys_) {
    if (state.id == parent) state.snapshot.reset();
  }
}

void RegistryPosix::DropDeleted(std::int64_t parent, const std::string& fold, std::int64_t id) {
  for (auto& [value, state] : keys_) {
    if (state.id == id) {
      state.gone = true;
      state.snapshot.reset();
    }
    if (state.id != parent || !state.snapshot) continue;
    auto& subkeys = state.snapshot->subkeys;
    const auto at =
        std::lower_bound(subkeys.begin(), subkeys.end(), fold,
                         [](const SubKey& subkey, const std::string& f) { return subkey.fold < f; });
    if (at != subkeys.end() && at->fold == fold) {
      subkeys.erase(at);
    } else {
      state.snapshot.reset();
    }
  }
}

// A removal costs a handful of statements per key, and in the store's shared locking each statement
// takes and drops its locks with fcntl calls that cost more than the statement itself. So the first
// deletion made while keys are open takes the store's exclusive lock and keeps it until the last key is
// closed: no lock calls in between, and since no other connection can commit meanwhile, open keys need
// no re-reading to stay current. Each deletion still commits on its own, so durability is unchanged. The
// price: another process or connection waits (up to its busy timeout) while a removal runs, never while
// keys are only read. In WAL mode every open connection keeps a shared lock on the file, so the lock is
// only to be had while no other connection is open; then the removal goes on without it, at once.
bool RegistryPosix::BeginHold(Store& store) {
  sqlite3* db = store.db.get();
  hold_refused_ = true;
  // This pragma acts when compiled, so it is never a prepared statement kept for reuse.
  if (!Execute(db, "PRAGMA locking_mode = EXCLUSIVE")) return false;
  // A write transaction takes the lock (and, in WAL mode, the wal-index to itself) and keeps it.
  sqlite3_busy_timeout(db, 0);
  std::optional<std::int64_t> version;
  {
    Store::Transaction transaction(store);
    if (transaction.open() && transaction.Commit()) version = store.DataVersion();
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (!version) return false;
  hold_refused_ = false;
  holding_ = true;
  ++hold_;
  hold_data_version_ = *version;
  return true;
}

void RegistryPosix::Disconnect() {
  store_.reset();
  // Data versions are the connection's own: the next one's cannot vouch for these.
  for (auto& [value, state] : keys_) {
    state.snapshot.reset();
    state.hold = 0;
  }
}

void RegistryPosix::EndHold() {
  holding_ = false;
  if (!store_) return;
  // Setting the mode back releases nothing by itself; the end of the next transaction does.
  Execute(store_->db.get(), "PRAGMA locking_mode = NORMAL");
  Store::Transaction transaction(*store_);
  if (transaction.open()) transaction.Commit();
}

KeyHandle RegistryPosix::OpenKey(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  const auto names = SplitPath(path);
  if (!state || !names || state->gone) return {};
  Store* store = Connect(false);
  if (!store) return {};
  std::optional<std::int64_t> id;
  std::uint64_t hold = 0;
  if (names->size() == 1 && Trusted(*state) && state->snapshot) {
    // The base's current subkeys name the key: no statement at all.
    const auto& subkeys = state->snapshot->subkeys;
    const std::string fold = Fold(names->front());
    const auto at =
        std::lower_bound(subkeys.begin(), subkeys.end(), fold,
                         [](const SubKey& subkey, const std::string& f) { return subkey.fold < f; });
    if (at == subkeys.end() || at->fold != fold) return {};
    id = at->id;
    hold = hold_;
  } else {
    id = store->Resolve(state->id, *names, names->size());
    if (holding_) hold = hold_;
  }
  if (!id) return {};
  std::uintptr_t value;
  do {
    value = next_handle_++;
  } while (value == 0 || keys_.contains(value));
  keys_[value] = OpenKeyState{*id, false, false, hold, std::nullopt};
  return KeyHandle(value);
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
  const auto names = SplitPath(path);
  if (!state || !names || names->empty() || state->gone) return false;
  const std::int64_t base_id = state->id;
  Store* store = Connect(false);
  if (!store) return false;
  if (!holding_ && !hold_refused_ && keys_.size() > kRoots.size() && !BeginHold(*store)) {
    // A refused exclusive lock leaves a pending one behind, which keeps new readers out until the
    // connection is closed; in WAL mode no transaction gives it back.
    Disconnect();
    store = Connect(false);
    if (!store) return false;
  }
  std::optional<std::int64_t> parent = base_id;
  std::optional<std::int64_t> deleted;
  if (names->size() == 1) {
    // A key below a base that no longer exists is no key: the statement finds nothing.
    deleted = store->DeleteChild(base_id, names->back());
  } else {
    // The look-up and the delete see the same store.
    Store::Transaction transaction(*store);
    if (!transaction.open()) return false;
    parent = store->Resolve(base_id, *names, names->size() - 1);
    if (!parent) return false;
    deleted = store->DeleteChild(*parent, names->back());
    if (!deleted || !transaction.Commit()) return false;
  }
  if (!deleted) return false;
  DropDeleted(*parent, Fold(names->back()), *deleted);
  return true;
}

bool RegistryPosix::CloseKey(KeyHandle key) {
  const auto found = keys_.find(key.value());
  if (found == keys_.end()) return false;
  if (found->second.root) return true;
  keys_.erase(found);
  if (keys_.size() == kRoots.size()) {
    if (holding_) EndHold();
    hold_refused_ = false;
  }
  return true;
}

bool RegistryPosix::CreateKey(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  const auto names = SplitPath(path);
  if (!state || !names || names->empty()) return false;
  const std::int64_t base_id = state->id;
  Store* store = Connect(true);
  if (!store) return false;
  Store::Transaction transaction(*store);
  if (!transaction.open() || !store->Exists(base_id)) return false;
  std::vector<std::int64_t> grown;
  std::int64_t id = base_id;
  for (const std::string& name : *names) {
    if (const auto child = store->Child(id, name)) {
      id = *child;
      continue;
    }
    Use use(store->insert_key);
    use.Bind(id).BindText(name).BindBlob(Fold(name));
    if (use.Step() != SQLITE_DONE) return false;
    grown.push_back(id);
    id = sqlite3_last_insert_rowid(store->db.get());
  }
  if (!transaction.Commit()) return false;
  for (const std::int64_t parent : grown) ForgetSnapshots(parent);
  return true;
}

std::optional<std::int64_t> RegistryPosix::Find(KeyHandle base, const std::string& path) {
  const OpenKeyState* state = State(base);
  const auto names = SplitPath(path);
  if (!state || !names || names->empty()) return std::nullopt;
  Store* store = Connect(false);
  if (!store) return std::nullopt;
  return store->Resolve(state->id, *names, names->size());
}

bool RegistryPosix::KeyExists(KeyHandle base, const std::string& path) { return Find(base, path).has_value(); }

bool RegistryPosix::SetValue(KeyHandle base, const std::string& path, const std::string& name, std::uint32_t type,
                             std::string_view data) {
  // The store holds text only: a REG_SZ value, its terminating NUL dropped.
  if (type != kRegSz || data.empty() || data.back() != '\0') return false;
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return false;
  Use use(store_->set_value);
  use.Bind(*id).BindText(name).BindBlob(Fold(name)).BindText(std::string(data.substr(0, data.size() - 1)));
  return use.Step() == SQLITE_DONE;
}

bool RegistryPosix::DeleteValue(KeyHandle base, const std::string& path, const std::string& name) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return false;
  Use use(store_->delete_value);
  use.Bind(*id).BindBlob(Fold(name));
  return use.Step() == SQLITE_DONE && sqlite3_changes(store_->db.get()) == 1;
}

std::optional<std::vector<std::string>> RegistryPosix::SubKeyNames(KeyHandle base, const std::string& path) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return std::nullopt;
  std::vector<std::string> names;
  Use use(store_->list_children);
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
  Use use(store_->list_values);
  use.Bind(*id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) values.push_back({use.Bytes(0), kRegSz, use.Bytes(1) + '\0'});
  if (rc != SQLITE_DONE) return std::nullopt;
  return values;
}

StoreState InspectStore(const std::string& path) {
  if (path.empty()) return StoreState::kMissing;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? StoreState::kMissing : StoreState::kUnreadable;
  if (!S_ISREG(status.st_mode)) return StoreState::kNotKalmora;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const Database db(raw);
  if (rc != SQLITE_OK) return StoreState::kUnreadable;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  int version = -1;
  int tables = -1;
  const bool read = ReadSchema(db.get(), version, tables);
  if (!read) {
    // Not a database at all reads as a file of something else.
    const int error = sqlite3_errcode(db.get());
    return error == SQLITE_NOTADB ? StoreState::kNotKalmora : StoreState::kUnreadable;
  }
  if (version == kSchemaVersion && tables == 2) return StoreState::kKalmora;
  if (version > kSchemaVersion && tables == 2) return StoreState::kNewer;
  // An empty database is what the store makes its own on first write.
  if (version == 0 && tables == 0) return StoreState::kMissing;
  return StoreState::kNotKalmora;
}

}  // namespace posix

Registry& DefaultRegistry() { return posix::DefaultStore(); }

RegistryAdmin& DefaultRegistryAdmin() { return posix::DefaultStore(); }

}  // namespace kalmora::platform
