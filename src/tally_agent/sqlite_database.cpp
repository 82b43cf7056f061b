#include "tally_agent/sqlite_database.h"

#include "platform/platform.h"

#include <sqlite3.h>

namespace tally_agent {

namespace {

[[noreturn]] void _fail(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(message, code & 0xff);
}

// How long a statement waits for another connection's lock (a reader in
// another process) before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  if (code != SQLITE_OK) _fail(db, code);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::bind(int parameter, std::string_view text) {
  const int code =
      sqlite3_bind_text(statement_, parameter, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) _fail(db_, code);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int parameter, long long number) {
  const int code = sqlite3_bind_int64(statement_, parameter, number);
  if (code != SQLITE_OK) _fail(db_, code);
  return *this;
}

bool SqliteStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  sqlite3_reset(statement_);
  _fail(db_, code);
}

void SqliteStatement::run() {
  while (step()) {
  }
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::string SqliteStatement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

long long SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, Mode mode) {
  const int flags =
      mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The name is UTF-8 on every system, also on Windows.
  const int code =
      sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    throw SqliteError(message, code & 0xff);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
}

SqliteDatabase::~SqliteDatabase() {
  sqlite3_close(db_);
}

void SqliteDatabase::exec(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) _fail(db_, code);
}

std::optional<std::string> SqliteDatabase::single_text(std::string_view sql) {
  SqliteStatement statement = prepare(sql);
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
  // Takes the write lock at once: a save never finds it taken half-way.
  db_.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
  if (!open_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const SqliteError&) {
    // SQLite rolls back by itself after some errors; nothing is left open.
  }
}

void SqliteTransaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace tally_agent
