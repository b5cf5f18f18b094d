#include "platform/posix/Sqlite.h"

namespace kalmora::platform::posix {

Database OpenDatabase(const std::string& path, int flags, int& rc) {
  if (path.empty()) {
    rc = SQLITE_CANTOPEN;
    return nullptr;
  }
  sqlite3* raw = nullptr;
  // A connection is used from one thread only, so it takes no lock of its own around every call: in a
  // removal those locks cost more than the deletions' own work in C++.
  rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  return Database(raw);
}

Statement Prepare(sqlite3* db, const char* sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

bool Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<std::int64_t> QueryInt(sqlite3* db, const char* sql) {
  const Statement statement = Prepare(db, sql, false);
  if (!statement) return std::nullopt;
  Binding use(statement);
  if (use.Step() != SQLITE_ROW) return std::nullopt;
  return use.Int(0);
}

Transaction::Transaction(sqlite3* db)
    : db_(db),
      nested_(sqlite3_get_autocommit(db) == 0),
      open_(Execute(db, nested_ ? "SAVEPOINT step" : "BEGIN IMMEDIATE")) {}

Transaction::~Transaction() {
  if (!open_) return;
  if (!nested_) {
    Execute(db_, "ROLLBACK");
  } else if (Execute(db_, "ROLLBACK TO step")) {
    Execute(db_, "RELEASE step");
  }
}

bool Transaction::Commit() {
  if (!open_ || !Execute(db_, nested_ ? "RELEASE step" : "COMMIT")) return false;
  open_ = false;
  return true;
}

}  // namespace kalmora::platform::posix
