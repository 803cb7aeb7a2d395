#include "internal/db/db.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/db/password.hpp"
#include "internal/db/secret_file.hpp"
#include "internal/db/sqlite_file.hpp"
#include "internal/models/user.hpp"
#include "internal/platform/fmt/startup_log.hpp"

namespace quorvane::db {

namespace {

bool InsertAdmin(orm::DB& db, std::string_view password) {
    auto hash = HashPassword(password);
    if (!hash) return false;
    models::User admin;
    admin.Username = "admin";
    admin.Password = *hash;
    admin.Role = "Admin";
    return db.Insert(admin).ok();
}

// The file is in place before the account exists, so a password that cannot be written down
// never becomes the only way in; when the insert fails the file goes again.
void SeedWithGeneratedPassword(orm::DB& db) {
    auto password = GeneratePassword();
    if (!password) return;
    const bool written = WriteSecretFile(kInitialPasswordFile, *password + "\n").ok();
    const bool inserted = written && InsertAdmin(db, *password);
    OPENSSL_cleanse(password->data(), password->size());
    if (!written) return;
    if (!inserted) {
        unlink(kInitialPasswordFile);
        return;
    }
    fmt::LogStartup(std::string("Initial admin password written to ") + kInitialPasswordFile);
}

}  // namespace

Result<std::shared_ptr<orm::DB>> InitDB(const std::string& dsn) {
    const bool postgres = dsn.starts_with("postgres://") || dsn.starts_with("host=");
    if (!postgres) ProtectSQLiteFiles(kSQLiteFile);
    auto db = postgres ? orm::DB::Open(orm::Dialect::PostgreSQL, dsn)
                       : orm::DB::Open(orm::Dialect::SQLite, kSQLiteFile);
    if (!db) return db.error();
    // Nodes starting at once on one PostgreSQL take turns, so one of them makes the tables
    // and the first administrator and the others find them made.
    Status ready = (*db)->Exclusively([&]() -> Status {
        if (auto migrated = (*db)->Migrate(); !migrated) return migrated.error();
        SeedDatabase(**db);
        return {};
    });
    if (!ready) return ready.error();
    return db;
}

void SeedDatabase(orm::DB& db) {
    auto users = db.Count<models::User>();
    if (!users || *users != 0) return;
    const char* fromEnv = std::getenv("QUORVANE_ADMIN_PASSWORD");
    if (fromEnv && *fromEnv) {
        (void)InsertAdmin(db, fromEnv);
        return;
    }
    SeedWithGeneratedPassword(db);
}

}  // namespace quorvane::db
