#pragma once
// Opening the configuration database at start-up: the choice of PostgreSQL or the SQLite file,
// the schema, and the first administrator.

#include <memory>
#include <string>

#include "internal/orm/db.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::db {

// The SQLite file in the working directory, used for every DSN that names no PostgreSQL server.
inline constexpr const char* kSQLiteFile = "quorvane.db";
// Where a generated first administrator password is written, in the working directory.
inline constexpr const char* kInitialPasswordFile = "initial-admin-password";

// PostgreSQL when the DSN begins with "postgres://" or "host=" (passed on unchanged), else the
// SQLite file, made readable by its owner only (ProtectSQLiteFiles). Opens (with a first round
// trip), migrates the five tables, then seeds; on PostgreSQL both under a database-wide lock, so
// several nodes may start at once.
Result<std::shared_ptr<orm::DB>> InitDB(const std::string& dsn);

// When no user exists: inserts "admin" with role "Admin" and the bcrypt hash of
// QUORVANE_ADMIN_PASSWORD, or, when that is unset or empty, of a generated password that is
// written (followed by a newline) to kInitialPasswordFile with mode 0600; a start-up line names
// the file, never the password. Failures are ignored: without a user nobody can log in.
void SeedDatabase(orm::DB& db);

}  // namespace quorvane::db
