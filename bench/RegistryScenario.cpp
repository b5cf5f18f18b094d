#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/Scenarios.h"
#include "platform/posix/RegistryStore.h"
#include "platform/registry.h"
#include "reset/Registry.h"

namespace kalmora::bench {

namespace {

constexpr const char* kParent = "Software\\KalmoraBench";
// The store keeps its roots as rows of fixed ids; HKEY_CURRENT_USER is 2.
constexpr std::int64_t kCurrentUserRow = 2;

// A second connection to the store's file, for what the engine does not do: building the fixture in
// one transaction and issuing the floor's bare deletions. It sets the connection up as the store does.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Fail("open " + path);
    Exec(platform::kRegistryConnectionPragmas);
    sqlite3_busy_timeout(db_, 5000);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    sqlite3_finalize(remove_);
    sqlite3_close_v2(db_);
  }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(std::string("sql: ") + sqlite3_errmsg(db_));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) Fail(std::string("sql: ") + sqlite3_errmsg(db_));
    return statement;
  }
  sqlite3* db() { return db_; }

  // The floor's deletion: one statement, so one transaction of its own, as the store's; values go by
  // the schema's cascade.
  void DeleteById(std::int64_t id) {
    if (!remove_) remove_ = Prepare("DELETE FROM keys WHERE id = ?1");
    sqlite3_bind_int64(remove_, 1, id);
    if (sqlite3_step(remove_) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
      Fail(std::string("floor delete: ") + sqlite3_errmsg(db_));
    }
    sqlite3_reset(remove_);
  }

  // The id of the child of parent with the given (already upper-case) name, or 0.
  std::int64_t Child(std::int64_t parent, const std::string& fold) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_blob(s, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    const std::int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return id;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

// The store's comparison form of a name: ASCII case folded one way, found out from a key the store wrote.
bool fold_to_lower = false;
std::string Upper(std::string text) {
  for (char& c : text) {
    if (fold_to_lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!fold_to_lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Key i > 0 of the tree is child number (i - 1) % fan_out of key (i - 1) / fan_out; key 0 is the top.
void BuildTree(Connection& connection, std::int64_t parent, const std::string& top, int count, int fan_out) {
  connection.Exec("BEGIN IMMEDIATE");
  sqlite3_stmt* insert = connection.Prepare("INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)");
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char numbered[16];
    std::snprintf(numbered, sizeof numbered, "K%d", (i - 1) % fan_out);
    const std::string name = i == 0 ? top : numbered;
    const std::string fold = Upper(name);
    sqlite3_bind_int64(insert, 1, i == 0 ? parent : ids[static_cast<std::size_t>((i - 1) / fan_out)]);
    sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) Fail(std::string("insert: ") + sqlite3_errmsg(connection.db()));
    sqlite3_reset(insert);
    ids[static_cast<std::size_t>(i)] = sqlite3_last_insert_rowid(connection.db());
  }
  sqlite3_finalize(insert);
  connection.Exec("COMMIT");
}

// The ids below and including top in the order the engine deletes them: depth first, each key's
// subkeys from the last in enumeration order down, a key after its subkeys.
void PostOrder(Connection& connection, std::int64_t top, std::vector<std::int64_t>& order) {
  sqlite3_stmt* children = connection.Prepare("SELECT id FROM keys WHERE parent = ?1 ORDER BY fold DESC");
  std::function<void(std::int64_t)> visit = [&](std::int64_t id) {
    std::vector<std::int64_t> below;
    sqlite3_bind_int64(children, 1, id);
    while (sqlite3_step(children) == SQLITE_ROW) below.push_back(sqlite3_column_int64(children, 0));
    sqlite3_reset(children);
    for (const std::int64_t child : below) visit(child);
    order.push_back(id);
  };
  visit(top);
  sqlite3_finalize(children);
}

struct Case {
  std::string label;
  std::string top;
  int count;
  int fan_out;
};

}  // namespace

void RegistryRemoval(const Options& options, const Scratch&, std::vector<Row>& rows) {
  // The store holds its file's exclusive lock while a removal runs, which it can only have while no other
  // connection is open (in WAL mode each keeps a shared lock on the file). So the engine runs on a store
  // object of its own, closed before the floor's connection opens, and the floor's connection, which
  // builds the fixtures, is closed before the engine runs.
  const std::string store_path = platform::DefaultRegistryPath();
  std::optional<platform::SqliteRegistry> store(std::in_place, store_path);
  if (!store->CreateKey(platform::kCurrentUser, kParent)) Fail("cannot create the benchmark key in the store");
  store.reset();
  std::optional<Connection> connection(std::in_place, store_path);
  fold_to_lower = connection->Child(kCurrentUserRow, "software") != 0;
  const std::int64_t parent =
      connection->Child(connection->Child(kCurrentUserRow, Upper("Software")), Upper("KalmoraBench"));
  if (parent == 0) Fail("benchmark key not found in the store");

  const int tree = options.smoke ? 500 : 50000;
  const int flat = options.smoke ? 200 : 10000;
  const std::vector<Case> cases{
      {"4a registry: remove a tree of " + std::to_string(tree) + " keys (fan-out 10)", "Tree", tree, 10},
      {"4b registry: remove a key with " + std::to_string(flat) + " direct subkeys", "Flat", flat + 1, flat},
  };
  const int reps = std::max(1, options.reps / 2);
  std::vector<double> engine_times;
  for (const Case& c : cases) {
    const std::string path = std::string(kParent) + "\\" + c.top;
    std::vector<std::int64_t> order;
    const auto setup_engine = [&] {
      store.reset();
      if (!connection) connection.emplace(store_path);
      BuildTree(*connection, parent, c.top, c.count, c.fan_out);
      connection.reset();
      store.emplace(store_path);
    };
    const auto engine = [&] { reset::RemoveKeyTree(*store, platform::kCurrentUser, path); };
    const auto setup_floor = [&] {
      store.reset();
      if (!connection) connection.emplace(store_path);
      BuildTree(*connection, parent, c.top, c.count, c.fan_out);
      order.clear();
      PostOrder(*connection, connection->Child(parent, Upper(c.top)), order);
    };
    // Held as the store holds it during a removal, and given back afterwards.
    const auto floor = [&] {
      connection->Exec("PRAGMA locking_mode = EXCLUSIVE");
      connection->Exec("BEGIN IMMEDIATE; COMMIT");
      for (const std::int64_t id : order) connection->DeleteById(id);
      connection->Exec("PRAGMA locking_mode = NORMAL");
      connection->Exec("BEGIN IMMEDIATE; COMMIT");
    };
    const Measured m = MeasurePair(reps, setup_engine, engine, setup_floor, floor);
    store.reset();
    if (!connection) connection.emplace(store_path);
    if (connection->Child(parent, Upper(c.top)) != 0) Fail("tree not removed: " + path);
    char per[64];
    std::snprintf(per, sizeof per, "(%.1f us/key)", m.engine / c.count * 1e6);
    rows.push_back(PairRow(c.label, m, "<= 1.5", 1.5, per, Judged::kWall, "SQLite"));
    engine_times.push_back(m.engine);
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string note;
    const double wine = RunWineDriver(options, {"regtree", std::to_string(c.count), std::to_string(c.fan_out)}, note);
    std::string label = c.label.substr(0, 2) + "-wine: same removal vs the Windows build under Wine";
    if (wine < 0) {
      rows.push_back({label, FormatSeconds(engine_times[i]), "-", -1, "<= 0.05 (20x)", 0.05, note});
    } else {
      char per[64];
      std::snprintf(per, sizeof per, "(Wine %.0f us/key)", wine / c.count * 1e6);
      rows.push_back({label, FormatSeconds(engine_times[i]), FormatSeconds(wine) + " (Wine)", engine_times[i] / wine,
                      "<= 0.05 (20x)", 0.05, per});
    }
  }
}

}  // namespace kalmora::bench
