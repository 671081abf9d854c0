#pragma once
// The engine's own files (the database, its rollback journal, its write-ahead log and the WAL's
// shared memory, and any other file or folder the engine opens) are opened only when each is a
// regular file (or, for the folder syncs, a folder) of the folder that holds it, on that folder's
// mount: a symbolic link, a FIFO, a socket, a device or a mount point at any of those names is
// refused, never followed, read or waited on; the engine answers "unable to open database file"
// and the refusal names the file. The engine's open is replaced by this guarded one for the whole
// process.

#include <string>

namespace quorin::db {

// Puts the guarded open in place of the engine's, once per process, before the first database;
// whether it is in place (a database is opened only then).
[[nodiscard]] bool guard_engine_files();

// Why the last open of the engine's in this thread was refused, naming the file, and forgets
// it; empty when it was not refused.
[[nodiscard]] std::string take_refusal();

}  // namespace quorin::db
