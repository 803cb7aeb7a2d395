#pragma once
// The SQLite file holds private keys and the bot token, so only its owner may read it. SQLite
// gives the -wal, -shm and -journal files it makes later the database file's own mode, so
// protecting that file protects them too.

#include <string>

namespace quorvane::db {

// Creates `path` empty with mode 0600 when it does not exist. Takes group and other access
// away from it and from companions left by an earlier run, with a start-up line for each
// file changed. A file that cannot be changed is named in a start-up line; opening it is
// left to SQLite, which reports its own errors.
void ProtectSQLiteFiles(const std::string& path);

}  // namespace quorvane::db
