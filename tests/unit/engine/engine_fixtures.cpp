/*
 * Gives engine tests a view of the process log and a throwaway database. The log helpers scan the
 * entries of the global logger, so they also see what earlier tests in the same process wrote.
 * TempDB creates a directory, opens and migrates a database file in it, and removes the directory
 * when destroyed.
 */
#include "tests/unit/engine/engine_fixtures.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "internal/engine/logs.hpp"

namespace quorvane::testing {

using engine::LogEntry;
using engine::Logger;

bool Logged(const std::string& level, const std::string& message) {
    auto logs = Logger().GetLogs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const LogEntry& e) { return e.Level == level && e.Message == message; });
}

std::vector<std::string> LoggedContaining(const std::string& part) {
    std::vector<std::string> out;
    for (const LogEntry& e : Logger().GetLogs()) {
        if (e.Message.find(part) != std::string::npos) out.push_back(e.Message);
    }
    return out;
}

TempDB::TempDB() {
    // mkdtemp replaces the X characters in place, so it needs this writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-db-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    path = dir_ + "/test.db";
    auto opened = orm::DB::Open(orm::Dialect::SQLite, path);
    if (!opened) throw std::runtime_error(opened.error().message);
    db = *opened;
    if (auto migrated = db->Migrate(); !migrated)
        throw std::runtime_error(migrated.error().message);
}

TempDB::~TempDB() {
    // The fixture's own reference goes first, before the files are removed.
    db.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TempDB::Exec(const std::string& sql) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // Waits up to 5000 ms for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(handle, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text; the pointer stays null on success.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    // Thrown only after the handle is closed, so a failing statement leaks nothing.
    if (rc != SQLITE_OK) throw std::runtime_error(message);
}

}  // namespace quorvane::testing
