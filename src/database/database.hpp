#pragma once
// The local database: its one connection, shared by the whole process, and the manager that
// opens it and has its schema brought up to date (migration::open_database_in gives both).
//
// Use:
//   auto manager = migration::open_database_in(db::DatabaseManager::data_folder());  // migrated
//   auto conn = manager->connection();                        // cheap copy, same connection
//   auto rows = conn->query("SELECT ... WHERE id = ?", {id}); // one statement
//   auto done = conn->transaction([&](db::Session& s) -> Status { ...; return {}; });
//
// Every statement waits for the connection first come, first served; a wait longer than the
// acquire time-out (30 s) fails with "Failed to acquire connection from pool: Connection pool
// timed out". A thread that holds a Session must run its statements through that Session:
// asking the Connection again from the same thread waits for itself.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/value.hpp"

struct sqlite3;

namespace quorin::db {

// The error texts of the database layer, each a fixed kind prefix and the cause.
namespace errors {
inline constexpr std::string_view kConnection = "Connection Error: ";
inline constexpr std::string_view kExecution = "Execution Error: ";
inline constexpr std::string_view kQuery = "Query Error: ";
inline constexpr std::string_view kType = "Type Error: ";
inline constexpr std::string_view kRecordNotFound = "RecordNotFound Error: ";
inline constexpr std::string_view kCustom = "Custom Error: ";
inline constexpr std::string_view kAcquireTimeout =
    "Failed to acquire connection from pool: Connection pool timed out";

[[nodiscard]] Error record_not_found(std::string_view what);
[[nodiscard]] Error custom(std::string_view what);
// "None of the records are updated": an update whose id matched no row.
[[nodiscard]] Error record_not_updated();
}  // namespace errors

struct ConnectionOptions {
  std::chrono::milliseconds acquire_timeout{30'000};
  // How long a statement waits for another process's lock of the file: as long as a user waits
  // for a save, not as long as the acquire time-out, so that the callers behind it still get
  // their turn.
  std::chrono::milliseconds busy_timeout{15'000};
};

class Connection;
// A shared handle to the one database connection.
using SharedConnection = std::shared_ptr<Connection>;

// Exclusive use of the connection, from acquire until destruction. Movable, not copyable.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // A statement that returns no rows; the result is the number of rows it changed.
  // Failures read "Execution Error: error returned from database: (code: N) message".
  [[nodiscard]] Expected<std::uint64_t> execute(std::string_view sql, const Params& params = {});
  // A statement that returns rows. Failures read "Query Error: ..." with the same engine text.
  [[nodiscard]] Expected<std::vector<Row>> query(std::string_view sql, const Params& params = {});
  // The first row, or none.
  [[nodiscard]] Expected<std::optional<Row>> query_one(std::string_view sql, const Params& params = {});

  // BEGIN; body(*this); COMMIT when it succeeded, ROLLBACK otherwise. The body's error is
  // the result; a failed COMMIT is rolled back and reported.
  template <class F>
  [[nodiscard]] auto transaction(F&& body) -> std::invoke_result_t<F, Session&>;

  // The raw handle, for the few places that need the engine itself (pragmas, tests).
  [[nodiscard]] sqlite3* handle() const;

 private:
  friend class Connection;
  explicit Session(Connection* owner) : owner_(owner) {}
  [[nodiscard]] Status begin();
  [[nodiscard]] Status commit();
  void rollback();

  Connection* owner_ = nullptr;
};

// The one SQLite connection: foreign keys on, extended result codes on, busy time-out 15 s,
// opened by its plain path (never a URI), up to 100 prepared statements kept.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens (creating when missing) the file. Failures read "Connection Error: error returned
  // from database: (code: N) message".
  [[nodiscard]] static Expected<std::shared_ptr<Connection>> open(const std::filesystem::path& file,
                                                                  ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the connection (first come, first served, at most the acquire time-out).
  [[nodiscard]] Expected<Session> acquire();

  // One statement each: acquire, run, release.
  [[nodiscard]] Expected<std::uint64_t> execute(std::string_view sql, const Params& params = {});
  [[nodiscard]] Expected<std::vector<Row>> query(std::string_view sql, const Params& params = {});
  [[nodiscard]] Expected<std::optional<Row>> query_one(std::string_view sql, const Params& params = {});

  // Acquire, then Session::transaction.
  template <class F>
  [[nodiscard]] auto transaction(F&& body) -> std::invoke_result_t<F, Session&>;

  // How many callers are waiting in acquire right now.
  [[nodiscard]] std::size_t waiting_count() const;

  struct Impl;

 private:
  friend class Session;
  Connection(ConnectionOptions options, std::unique_ptr<Impl> impl);
  void release();

  ConnectionOptions options_;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool busy_ = false;
};

// Holder of the connection; registered as application state once the database is open and
// prepared (every pending migration applied).
class DatabaseManager {
 public:
  static constexpr std::string_view kFileName = "quorin-studio.db";
  // Brings a freshly opened connection to the schema its users expect; its error fails the open.
  using Prepare = std::function<Status(Connection&)>;

  // The application data folder, as the environment names it now: "Failed to get app data
  // directory: ..." where it names none.
  [[nodiscard]] static Expected<std::filesystem::path> data_folder();
  // The file quorin-studio.db in the data folder `folder` (read beforehand, so that a thread of
  // its own reads no environment), the folder created with its missing parents. Errors: the
  // folder's own, "Failed to create app data directory: ...", the connection's errors, the
  // errors of `prepare`.
  [[nodiscard]] static Expected<DatabaseManager> open_in(const Expected<std::filesystem::path>& folder,
                                                         const Prepare& prepare,
                                                         ConnectionOptions options = {});
  // The same at an explicit file (its folder must exist).
  [[nodiscard]] static Expected<DatabaseManager> open_at(const std::filesystem::path& file,
                                                         const Prepare& prepare,
                                                         ConnectionOptions options = {});

  // Copies of the handle all reach the same connection.
  [[nodiscard]] const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  explicit DatabaseManager(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::shared_ptr<Connection> connection_;
};

// The connection of a manager that is registered once the database opened (null before, or
// when it did not open): none then.
[[nodiscard]] std::optional<SharedConnection> open_connection(
    const std::shared_ptr<DatabaseManager>& manager);
// The same, or the error "Database not initialized".
[[nodiscard]] Expected<SharedConnection> required_connection(const std::shared_ptr<DatabaseManager>& manager);

template <class F>
auto Session::transaction(F&& body) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  if (Status started = begin(); !started) return R(std::move(started).take_error());
  R result = std::invoke(std::forward<F>(body), *this);
  if (!result.ok()) {
    rollback();
    return result;
  }
  if (Status committed = commit(); !committed) {
    rollback();
    return R(std::move(committed).take_error());
  }
  return result;
}

template <class F>
auto Connection::transaction(F&& body) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  auto session = acquire();
  if (!session) return R(std::move(session).take_error());
  return session->transaction(std::forward<F>(body));
}

}  // namespace quorin::db
