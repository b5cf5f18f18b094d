#include "platform/posix/RegistryStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/AsciiCase.h"
#include "platform/posix/PosixFiles.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/registry_roots.h"

namespace kalmora::platform::posix {

namespace {

using base::AsciiFold;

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

bool ReadFully(int fd, char* into, std::size_t size) { return ReadFromStart(fd, into, size) == size; }

bool Present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The file as it is now, in memory, read as a rollback-journal database: a reader in write-ahead mode
// makes the log and its index beside the file when they are not there (owned by the reader, so that the
// owner's next change fails), and cannot read where it may not write the folder. Taken only while no log
// is there, whose frames the file would lack; a file changed during the read is read again. Nothing
// when a log appears meanwhile.
Database Snapshot(int fd, const std::string& path, int& rc, struct stat& taken) {
  for (int attempt = 0; attempt < 3 && !Present(path + "-wal"); ++attempt) {
    struct stat before {};
    struct stat after {};
    if (::fstat(fd, &before) != 0) break;
    const auto size = static_cast<std::size_t>(before.st_size);
    auto* bytes = static_cast<char*>(sqlite3_malloc64(size));
    if (!bytes) break;
    if (!ReadFully(fd, bytes, size) || ::fstat(fd, &after) != 0 || !SameStamp(before, after) ||
        Present(path + "-wal")) {
      sqlite3_free(bytes);
      continue;
    }
    // The header's write and read versions: 1 is the rollback journal, 2 write-ahead logging.
    if (size >= 20 && std::memcmp(bytes, "SQLite format 3", 16) == 0) bytes[18] = bytes[19] = 1;
    Database db = OpenDatabase(":memory:", SQLITE_OPEN_READWRITE, rc);
    if (rc != SQLITE_OK) {
      sqlite3_free(bytes);
      return nullptr;
    }
    rc = sqlite3_deserialize(db.get(), "main", reinterpret_cast<unsigned char*>(bytes),
                             static_cast<sqlite3_int64>(size), static_cast<sqlite3_int64>(size),
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) return nullptr;
    taken = before;
    return db;
  }
  return nullptr;
}

// A connection that reads the file and creates nothing beside it. A store in rollback-journal mode is
// read in place (its readers create nothing); one in write-ahead mode through a snapshot, or, while a
// writer has it open, in place through that writer's log and index. snapshot: the file's status when
// it was taken, if it is one.
Database OpenToLook(const std::string& path, int& rc, std::optional<struct stat>& snapshot) {
  snapshot.reset();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    rc = SQLITE_CANTOPEN;
    return nullptr;
  }
  // In place only what SQLite reads there without a log: an empty file or a whole header of the
  // rollback journal. Anything else, a header cut short included, would have it make the log's files.
  char header[100];
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    rc = SQLITE_CANTOPEN;
    return nullptr;
  }
  const bool in_place = status.st_size == 0 || (static_cast<std::size_t>(status.st_size) >= sizeof header &&
                                                ReadFully(fd.get(), header, sizeof header) &&
                                                std::memcmp(header, "SQLite format 3", 16) == 0 &&
                                                header[18] == 1 && header[19] == 1);
  if (in_place) return OpenDatabase(path, SQLITE_OPEN_READONLY, rc);
  struct stat taken {};
  if (Database db = Snapshot(fd.get(), path, rc, taken)) {
    snapshot = taken;
    return db;
  }
  // A log without its index is left by no writer that still runs, and reading would make the index.
  if (!Present(path + "-wal") || !Present(path + "-shm")) {
    rc = SQLITE_BUSY;
    return nullptr;
  }
  return OpenDatabase(path, SQLITE_OPEN_READONLY, rc);
}

// The folders of path it lacks, each made 0700: the registry is the user's alone (the XDG base
// directory rules ask that of folders made under the data home).
void MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty() || Present(folder.string())) return;
  MakeFolders(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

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

StoreState InspectStore(const std::string& path) {
  if (path.empty()) return StoreState::kMissing;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return errno == ENOENT ? StoreState::kMissing : StoreState::kUnreadable;
  if (!S_ISREG(status.st_mode)) return StoreState::kNotKalmora;
  int rc = SQLITE_OK;
  std::optional<struct stat> snapshot;
  const Database db = OpenToLook(path, rc, snapshot);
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

bool KeyStore::Current(const std::string& path) const {
  if (!snapshot_of_) return true;
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && SameStamp(*snapshot_of_, now) && !Present(path + "-wal");
}

bool KeyStore::Writable(const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.parent_path();
  // The folder and the file checked through one descriptor, as this user (not the real ids).
  const UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) == 0 &&
         ::faccessat(dir.get(), file.filename().c_str(), W_OK, AT_EACCESS) == 0;
}

std::unique_ptr<KeyStore> KeyStore::Open(const std::string& path, bool create, bool look_only) {
  if (path.empty() || (look_only && create)) return nullptr;
  // A store this user may not change is only looked at: a connection that may write would make the
  // log's files beside it, this user's, where the folder lets it, and no change could land anyway.
  if (!look_only && Present(path) && !Writable(path)) {
    look_only = true;
    create = false;
  }
  std::unique_ptr<KeyStore> store(new KeyStore());
  int rc = SQLITE_OK;
  std::optional<struct stat>& snapshot = store->snapshot_of_;
  if (look_only) {
    store->db_ = OpenToLook(path, rc, snapshot);
  } else {
    if (create) {
      MakeFolders(std::filesystem::path(path).parent_path());
      // Made here, not by SQLite, so that it is the user's alone from the start; the log's files take
      // its mode. An existing file is left as it is.
      const UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    store->db_ = OpenDatabase(path, SQLITE_OPEN_READWRITE, rc);
  }
  if (rc != SQLITE_OK) return nullptr;
  sqlite3* db = store->db_.get();
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  const auto schema = ReadSchema(db);
  // A file that holds something else, or a store newer than this program, is never written to.
  if (!schema) return nullptr;
  if (Empty(*schema)) {
    if (!create || !CreateSchema(db)) return nullptr;
  } else if (!Ours(*schema)) {
    return nullptr;
  } else if (schema->version != kSchemaVersion) {
    if (snapshot) {
      if (!Migrate(db)) return nullptr;
    } else if (look_only) {
      store->db_ = MigratedCopy(db);
      db = store->db_.get();
      if (!db) return nullptr;
    } else if (!Migrate(db)) {
      return nullptr;
    }
  }
  if (!Execute(db, look_only ? kLookingPragmas : kConnectionPragmas) ||
      QueryInt(db, "PRAGMA foreign_keys") != 1 || !store->Prepare()) {
    return nullptr;
  }
  return store;
}

bool KeyStore::Prepare() {
  const std::pair<Statement*, const char*> statements[] = {
      {&find_child_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2"},
      {&key_exists_, "SELECT 1 FROM keys WHERE id = ?1"},
      {&list_children_, "SELECT name, id FROM keys WHERE parent = ?1 ORDER BY fold"},
      // A key with subkeys stays. The check is the statement's own, not the foreign key's: a removal
      // runs with foreign keys off.
      {&delete_child_,
       "DELETE FROM keys WHERE parent = ?1 AND fold = ?2 AND "
       "NOT EXISTS (SELECT 1 FROM keys AS sub WHERE sub.parent = keys.id) RETURNING id"},
      {&delete_by_id_,
       "DELETE FROM keys WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM keys AS sub WHERE sub.parent = ?1)"},
      // For a key the removal's own reading found without subkeys: under its write lock nothing else
      // can have added one, and the store object forgets that reading when it adds one itself.
      {&delete_leaf_, "DELETE FROM keys WHERE id = ?1"},
      // What the cascade does when foreign keys are on; with them off, the only deletion of the values.
      {&delete_key_values_, "DELETE FROM key_values WHERE key = ?1"},
      // The recursion carries ids alone, the names are joined to them once: carrying the names (or the
      // levels) through the recursion's queue costs more than the join.
      {&list_tree_,
       "WITH RECURSIVE below(id) AS ("
       "SELECT id FROM keys WHERE parent = ?1 UNION ALL "
       "SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) "
       "SELECT keys.parent, keys.name, keys.id FROM below JOIN keys ON keys.id = below.id"},
      {&insert_key_, "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)"},
      {&set_value_,
       "INSERT INTO key_values(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
       "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, type = excluded.type, data = "
       "excluded.data"},
      {&delete_value_, "DELETE FROM key_values WHERE key = ?1 AND fold = ?2"},
      {&list_values_, "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY fold"},
      {&data_version_, "PRAGMA data_version"},
  };
  for (const auto& [statement, sql] : statements) {
    *statement = posix::Prepare(db_.get(), sql, true);
    if (!*statement) return false;
  }
  return true;
}

std::optional<std::int64_t> KeyStore::DataVersion() {
  Binding use(data_version_);
  if (use.Step() != SQLITE_ROW) return std::nullopt;
  return use.Int(0);
}

bool KeyStore::Exists(std::int64_t id) {
  Binding use(key_exists_);
  use.Bind(id);
  return use.Step() == SQLITE_ROW;
}

std::optional<std::int64_t> KeyStore::Child(std::int64_t parent, std::string_view name) {
  Binding use(find_child_);
  use.Bind(parent).BindBlob(Fold(name));
  if (use.Step() != SQLITE_ROW) return std::nullopt;
  return use.Int(0);
}

std::optional<std::int64_t> KeyStore::Resolve(std::int64_t base, std::string_view path) {
  if (path.empty()) return Exists(base) ? std::optional<std::int64_t>(base) : std::nullopt;
  std::optional<std::int64_t> id = base;
  while (id) {
    const std::size_t end = path.find('\\');
    id = Child(*id, path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return id;
}

bool KeyStore::Children(std::int64_t id, std::vector<std::pair<std::string, std::int64_t>>& out) {
  Binding use(list_children_);
  use.Bind(id);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) out.emplace_back(use.Bytes(0), use.Int(1));
  return rc == SQLITE_DONE;
}

bool KeyStore::DeleteValuesOf(std::int64_t id) {
  Binding use(delete_key_values_);
  if (use.Bind(id).Run()) return true;
  if (InTransaction()) Execute(db_.get(), "ROLLBACK");
  return false;
}

std::optional<std::int64_t> KeyStore::DeleteChild(std::int64_t parent, std::string_view name) {
  Binding use(delete_child_);
  use.Bind(parent).BindBlob(Fold(name));
  if (use.Step() != SQLITE_ROW) return std::nullopt;
  const std::int64_t id = use.Int(0);
  // The statement's change is made only when it runs to its end.
  if (!use.Run() || !DeleteValuesOf(id)) return std::nullopt;
  return id;
}

bool KeyStore::DeleteById(std::int64_t id, bool leaf) {
  Binding use(leaf ? delete_leaf_ : delete_by_id_);
  return use.Bind(id).Run() && sqlite3_changes(db_.get()) == 1 && DeleteValuesOf(id);
}

std::optional<std::int64_t> KeyStore::InsertKey(std::int64_t parent, std::string_view name) {
  Binding use(insert_key_);
  if (!use.Bind(parent).BindText(name).BindBlob(Fold(name)).Run()) return std::nullopt;
  return sqlite3_last_insert_rowid(db_.get());
}

bool KeyStore::SetValue(std::int64_t key, std::string_view name, std::uint32_t type, std::string_view data) {
  Binding use(set_value_);
  return use.Bind(key).BindText(name).BindBlob(Fold(name)).Bind(type).BindBlob(data).Run();
}

bool KeyStore::DeleteValue(std::int64_t key, std::string_view name) {
  Binding use(delete_value_);
  return use.Bind(key).BindBlob(Fold(name)).Run() && sqlite3_changes(db_.get()) == 1;
}

std::optional<std::vector<RegistryValue>> KeyStore::Values(std::int64_t key) {
  std::vector<RegistryValue> values;
  Binding use(list_values_);
  use.Bind(key);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    values.push_back({use.Bytes(0), static_cast<std::uint32_t>(use.Int(1)), use.Bytes(2)});
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return values;
}

std::optional<std::int64_t> KeyStore::BeginRemoval() {
  sqlite3* db = db_.get();
  // Foreign keys off for the removal (they cannot change inside a transaction): the deletions make their
  // checks and delete the values themselves, and the foreign-key actions run per key would cost about as
  // much as the deletion itself. BEGIN IMMEDIATE is the one bounded wait.
  std::optional<std::int64_t> version;
  if (Execute(db, "PRAGMA foreign_keys = OFF") && Execute(db, "BEGIN IMMEDIATE")) version = DataVersion();
  if (!version) {
    if (InTransaction()) Execute(db, "ROLLBACK");
    Execute(db, "PRAGMA foreign_keys = ON");
  }
  return version;
}

bool KeyStore::EndRemoval(bool commit) {
  sqlite3* db = db_.get();
  bool committed = true;
  if (InTransaction() && !(commit && Execute(db, "COMMIT"))) {
    Execute(db, "ROLLBACK");
    committed = false;
  }
  // Also after a removal SQLite or a failed deletion rolled back.
  Execute(db, "PRAGMA foreign_keys = ON");
  return committed;
}

}  // namespace kalmora::platform::posix
