#include "database/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "database/guarded_files.hpp"

namespace quorin::db {

namespace errors {
Error record_not_found(std::string_view what) {
  return err(std::string(kRecordNotFound) + std::string(what));
}
Error custom(std::string_view what) { return err(std::string(kCustom) + std::string(what)); }
Error record_not_updated() { return err("None of the records are updated"); }
}  // namespace errors

namespace {

constexpr std::size_t kStatementCacheSize = 100;

// The process id of another process that holds a lock of the database file, as the system's
// lock table shows it (the engine's locks are the system's record locks on the file): one that
// writes first, else one that reads; 0 when there is none. Read from /proc/locks rather than
// asked of the file, since any descriptor of the file that this process closed would give up the
// engine's own locks.
pid_t other_lock_holder(sqlite3* handle) {
  const char* file = sqlite3_db_filename(handle, "main");
  struct stat info {};
  if (file == nullptr || *file == '\0' || ::stat(file, &info) != 0) return 0;
  std::ifstream locks("/proc/locks");
  pid_t reader = 0;
  for (std::string line; std::getline(locks, line);) {
    // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 1073741824 1073741825"
    std::istringstream fields(line);
    std::string id, kind, mode, access, device;
    pid_t pid = 0;
    if (!(fields >> id >> kind >> mode >> access >> pid >> device) || kind != "POSIX") continue;
    const auto inode_at = device.rfind(':');
    if (inode_at == std::string::npos || pid == ::getpid() ||
        device.substr(inode_at + 1) != std::to_string(info.st_ino))
      continue;
    if (access == "WRITE") return pid;
    if (reader == 0) reader = pid;
  }
  return reader;
}

// "error returned from database: (code: N) message", with the engine's extended code; a
// database that stayed locked for the whole busy time-out names the other process that holds it.
std::string engine_text(sqlite3* handle) {
  std::string text = "error returned from database: (code: ";
  text += std::to_string(sqlite3_extended_errcode(handle));
  text += ") ";
  text += sqlite3_errmsg(handle);
  if ((sqlite3_extended_errcode(handle) & 0xFF) == SQLITE_BUSY) {
    if (const pid_t holder = other_lock_holder(handle); holder > 0) {
      text += ": another Quorin Studio process (pid " + std::to_string(holder) +
              ") holds the database; try again once it has finished";
    }
  }
  return text;
}

Error engine_error(std::string_view kind, sqlite3* handle) {
  std::string text = std::string(kind) + engine_text(handle);
  // A file of the engine's refused by the guard says which and why.
  std::string refused = take_refusal();
  if (!refused.empty() && (sqlite3_extended_errcode(handle) & 0xff) == SQLITE_CANTOPEN)
    text += ": " + refused;
  return err(std::move(text));
}

bool only_blank(const char* text) {
  for (; text != nullptr && *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') return false;
  }
  return true;
}

}  // namespace

struct Connection::Impl {
  sqlite3* handle = nullptr;
  // Most recently used first; the least recently used goes when the cache is full.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index;

  ~Impl() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (handle != nullptr) sqlite3_close_v2(handle);
  }

  // A prepared statement for the text, from the cache or freshly prepared. nullptr on error
  // (the engine's message is on the handle).
  sqlite3_stmt* prepare(std::string_view sql, bool& trailing) {
    trailing = false;
    if (auto it = index.find(sql); it != index.end()) {
      cache.splice(cache.begin(), cache, it->second);
      return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    if (tail != nullptr && !only_blank(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
      sqlite3_finalize(stmt);
      trailing = true;
      return nullptr;
    }
    if (stmt == nullptr) return nullptr;  // an empty text
    cache.emplace_front(std::string(sql), stmt);
    index.emplace(cache.front().first, cache.begin());
    if (cache.size() > kStatementCacheSize) {
      index.erase(cache.back().first);
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
    return stmt;
  }
};

namespace {

// Resets a cached statement after use, whatever way the use ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

bool bind_all(sqlite3_stmt* stmt, const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const SqlValue& v = params[i];
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case SqlValue::Kind::Null:
        rc = sqlite3_bind_null(stmt, at);
        break;
      case SqlValue::Kind::Integer:
        rc = sqlite3_bind_int64(stmt, at, v.as_integer());
        break;
      case SqlValue::Kind::Real:
        rc = sqlite3_bind_double(stmt, at, v.as_real());
        break;
      case SqlValue::Kind::Text:
        rc = sqlite3_bind_text64(stmt, at, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_NULL:
      return SqlValue();
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      return SqlValue(std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size)));
    }
  }
}

// Runs one statement; rows are collected when `rows` is given. `kind` names the error.
Status run(Connection::Impl& impl, std::string_view kind, std::string_view sql, const Params& params,
           std::vector<Row>* rows, std::size_t max_rows, std::uint64_t* changes) {
  bool trailing = false;
  sqlite3_stmt* stmt = impl.prepare(sql, trailing);
  if (stmt == nullptr) {
    if (trailing) return err(std::string(kind) + "one call runs one statement; the text holds more");
    if (sqlite3_errcode(impl.handle) == SQLITE_OK)
      return err(std::string(kind) + "the statement text is empty");
    return engine_error(kind, impl.handle);
  }
  StatementUse use(stmt);
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) {
    return err(std::string(kind) + "the statement has " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
               " parameters but " + std::to_string(params.size()) + " values were given");
  }
  if (!bind_all(stmt, params)) return engine_error(kind, impl.handle);
  std::vector<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return engine_error(kind, impl.handle);
    if (rows == nullptr) continue;
    const int count = sqlite3_column_count(stmt);
    if (names.empty()) {
      names.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column_value(stmt, i));
    rows->emplace_back(names, std::move(values));
    if (rows->size() >= max_rows) break;
  }
  if (changes != nullptr) *changes = static_cast<std::uint64_t>(sqlite3_changes64(impl.handle));
  return {};
}

}  // namespace

// ---- Session ----

Session::Session(Session&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Session::~Session() {
  if (owner_ != nullptr) owner_->release();
}

sqlite3* Session::handle() const { return owner_->impl_->handle; }

Expected<std::uint64_t> Session::execute(std::string_view sql, const Params& params) {
  std::uint64_t changes = 0;
  if (Status done = run(*owner_->impl_, errors::kExecution, sql, params, nullptr, 0, &changes); !done) {
    return std::move(done).take_error();
  }
  return changes;
}

Expected<std::vector<Row>> Session::query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  if (Status done = run(*owner_->impl_, errors::kQuery, sql, params, &rows, SIZE_MAX, nullptr); !done) {
    return std::move(done).take_error();
  }
  return rows;
}

Expected<std::optional<Row>> Session::query_one(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  if (Status done = run(*owner_->impl_, errors::kQuery, sql, params, &rows, 1, nullptr); !done) {
    return std::move(done).take_error();
  }
  if (rows.empty()) return std::optional<Row>{};
  return std::optional<Row>{std::move(rows.front())};
}

Status Session::begin() {
  auto done = execute("BEGIN IMMEDIATE");
  if (!done) return std::move(done).take_error();
  return {};
}

Status Session::commit() {
  auto done = execute("COMMIT");
  if (!done) return std::move(done).take_error();
  return {};
}

void Session::rollback() {
  // Only when a transaction is still open: the engine may have rolled it back itself.
  if (sqlite3_get_autocommit(handle()) == 0) (void)execute("ROLLBACK");
}

// ---- Connection ----

Connection::Connection(ConnectionOptions options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

Connection::~Connection() = default;

Expected<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                       ConnectionOptions options) {
  // An absolute path never reads as a "file:" URI, whatever the engine's build settings.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(file, ec);
  if (ec) path = file;
  // The folder that holds the database is named by its real path (it may itself be a link, a
  // user's choice); the engine then meets no link but one at the database's own name, which it
  // refuses.
  if (std::filesystem::path folder = std::filesystem::canonical(path.parent_path(), ec); !ec) {
    path = folder / path.filename();
  }
  // Without the guard a FIFO in the journal's place would hold every command: nothing is opened.
  if (!guard_engine_files()) {
    return err(std::string(errors::kConnection) + "the engine's file opening cannot be guarded");
  }
  (void)take_refusal();
  auto impl = std::make_unique<Impl>();
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (sqlite3_open_v2(path.c_str(), &impl->handle, flags, nullptr) != SQLITE_OK) {
    if (impl->handle == nullptr) return err(std::string(errors::kConnection) + "out of memory");
    sqlite3_extended_result_codes(impl->handle, 1);
    return engine_error(errors::kConnection, impl->handle);
  }
  sqlite3_extended_result_codes(impl->handle, 1);
  sqlite3_busy_timeout(impl->handle, static_cast<int>(options.busy_timeout.count()));
  if (sqlite3_exec(impl->handle, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return engine_error(errors::kConnection, impl->handle);
  }
  return std::shared_ptr<Connection>(new Connection(options, std::move(impl)));
}

Expected<Session> Connection::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  const bool served = cv_.wait_until(lock, deadline, [&] { return !busy_ && waiting_.front() == ticket; });
  if (!served) {
    std::erase(waiting_, ticket);
    cv_.notify_all();  // the caller behind this one may be first now
    return err(std::string(errors::kAcquireTimeout));
  }
  waiting_.pop_front();
  busy_ = true;
  return Session(this);
}

void Connection::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  cv_.notify_all();
}

std::size_t Connection::waiting_count() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

Expected<std::uint64_t> Connection::execute(std::string_view sql, const Params& params) {
  auto session = acquire();
  if (!session) return std::move(session).take_error();
  return session->execute(sql, params);
}

Expected<std::vector<Row>> Connection::query(std::string_view sql, const Params& params) {
  auto session = acquire();
  if (!session) return std::move(session).take_error();
  return session->query(sql, params);
}

Expected<std::optional<Row>> Connection::query_one(std::string_view sql, const Params& params) {
  auto session = acquire();
  if (!session) return std::move(session).take_error();
  return session->query_one(sql, params);
}

// ---- DatabaseManager ----

Expected<std::filesystem::path> DatabaseManager::data_folder() {
  auto folder = platform::app_data_dir();
  if (!folder) {
    return err("Failed to get app data directory: neither XDG_DATA_HOME nor HOME names an absolute folder");
  }
  return *std::move(folder);
}

Expected<DatabaseManager> DatabaseManager::open_in(const Expected<std::filesystem::path>& folder,
                                                   const Prepare& prepare, ConnectionOptions options) {
  if (!folder) return err(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (!ec && !std::filesystem::is_directory(*folder, ec))
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return err("Failed to create app data directory: " + platform::os_error(ec.value()));
  return open_at(*folder / kFileName, prepare, options);
}

namespace {

// A file that does not exist yet is made whole beside its name and then given it: prepared
// there without waiting for the disk at each statement (the schema's first creation is some
// fifty of them, each its own commit), then flushed to the disk once. A start cut short leaves
// no half-made database under the name. The preparation's outcome, or none when the file was
// not made here (it was there meanwhile, or could not be made beside it: the open then goes the
// usual way and gives the usual errors).
std::optional<Status> make_new_database(const std::filesystem::path& file,
                                        const DatabaseManager::Prepare& prepare,
                                        const ConnectionOptions& options) {
  std::optional<Status> prepared;
  const int made = platform::create_file_whole(file, [&](const std::string& temp) {
    auto connection = Connection::open(temp, options);
    if (!connection) return false;
    // Nothing in this file is worth a wait for the disk before the whole of it is written.
    if (!(*connection)->execute("PRAGMA journal_mode = MEMORY") ||
        !(*connection)->execute("PRAGMA synchronous = OFF"))
      return false;
    prepared = prepare(**connection);
    return true;
  });
  if (made != 0) return std::nullopt;
  return prepared;
}

}  // namespace

Expected<DatabaseManager> DatabaseManager::open_at(const std::filesystem::path& file, const Prepare& prepare,
                                                   ConnectionOptions options) {
  std::error_code ec;
  std::optional<Status> made;
  if (!std::filesystem::exists(file, ec) && !ec) made = make_new_database(file, prepare, options);
  auto connection = Connection::open(file, options);
  if (!connection) return std::move(connection).take_error();
  // A preparation that failed on the new file ended there, as it would have here: what it did
  // before its error stays, and the open fails with its error.
  if (made && !*made) return std::move(*made).take_error();
  if (Status prepared = prepare(**connection); !prepared) return std::move(prepared).take_error();
  return DatabaseManager(std::move(*connection));
}

std::optional<SharedConnection> open_connection(const std::shared_ptr<DatabaseManager>& manager) {
  if (!manager || !manager->connection()) return std::nullopt;
  return manager->connection();
}

Expected<SharedConnection> required_connection(const std::shared_ptr<DatabaseManager>& manager) {
  if (auto connection = open_connection(manager)) return std::move(*connection);
  return err("Database not initialized");
}

}  // namespace quorin::db
