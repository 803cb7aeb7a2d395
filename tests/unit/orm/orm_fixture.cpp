/*
 * Gives each test a database of its own and a raw path to it that bypasses the ORM. SetUp chooses
 * the target string, a PostgreSQL connection string or an SQLite path, and both the ORM handles
 * and the raw queries open that same string, so they look at the same data. Each raw query opens
 * its own connection and closes it on return, so it sees committed work alone. TearDown drops db_
 * before it removes the directory.
 */
#include "tests/unit/orm/orm_fixture.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/support/postgres_server.hpp"

namespace quorvane::orm::test {

namespace {

using RowList = std::vector<std::vector<std::optional<std::string>>>;

// Straight through the C libraries, so the checks never share code with the ORM.
RowList SQLiteRows(const std::string& file, const std::string& sql, std::size_t columns) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(file.c_str(), &raw);
    // Owned before the result is checked, since sqlite3_open can hand back a handle even when it
    // fails, and that handle still has to be closed.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(raw));
    // Declared after db and so destroyed before it: sqlite3_close refuses to close a connection
    // that still has an unfinalized statement.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(st, sqlite3_finalize);
    RowList out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // A row starts as nullopt in every column. A NULL value comes back as a null pointer and
        // leaves its entry alone.
        auto& row = out.emplace_back(columns);
        for (std::size_t i = 0; i < columns; ++i) {
            if (const unsigned char* t = sqlite3_column_text(st, static_cast<int>(i)))
                row[i] = reinterpret_cast<const char*>(t);
        }
    }
    // The loop stops on anything but a row, so this tells a failure halfway from the normal end.
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
    return out;
}

RowList PostgresRows(const std::string& dsn, const std::string& sql, std::size_t columns) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(dsn.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    // Statements without a result, such as ALTER TABLE, end in PGRES_COMMAND_OK, and queries in
    // PGRES_TUPLES_OK.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(PQresultErrorMessage(res.get()));
    RowList out;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = out.emplace_back(columns);
        for (std::size_t i = 0; i < columns && static_cast<int>(i) < PQnfields(res.get()); ++i) {
            // PQgetvalue returns an empty string for NULL, so NULL has to be asked for separately.
            if (!PQgetisnull(res.get(), r, static_cast<int>(i)))
                row[i] = PQgetvalue(res.get(), r, static_cast<int>(i));
        }
    }
    return out;
}

}  // namespace

std::string DialectName(const testing::TestParamInfo<Dialect>& info) {
    return info.param == Dialect::SQLite ? "SQLite" : "PostgreSQL";
}

void DatabaseTest::SetUp() {
    if (postgres()) {
        target_ = quorvane::test::PostgresServer::Shared().CreateDatabase();
        return;
    }
    char tmpl[] = "/tmp/quorvane-orm-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why tmpl is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/test.db";
}

void DatabaseTest::TearDown() {
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::shared_ptr<DB> DatabaseTest::Open() const {
    auto db = DB::Open(GetParam(), target_);
    EXPECT_TRUE(db.ok()) << db.error().message;
    // A failed open is recorded without stopping the test, so callers have to check for nullptr.
    return db.ok() ? *db : nullptr;
}

std::shared_ptr<DB> DatabaseTest::OpenMigrated() const {
    auto db = Open();
    if (!db) return nullptr;
    auto migrated = db->Migrate();
    EXPECT_TRUE(migrated.ok()) << migrated.error().message;
    return migrated.ok() ? db : nullptr;
}

void DatabaseTest::Exec(const std::string& sql) const {
    Rows(sql, 0);
}

std::vector<std::vector<std::optional<std::string>>> DatabaseTest::Rows(const std::string& sql,
                                                                        std::size_t columns) const {
    return postgres() ? PostgresRows(target_, sql, columns) : SQLiteRows(target_, sql, columns);
}

std::optional<std::string> DatabaseTest::Scalar(const std::string& sql) const {
    auto rows = Rows(sql, 1);
    // No row, several rows and a single NULL all come back as nullopt.
    if (rows.size() != 1) return std::nullopt;
    return rows[0][0];
}

}  // namespace quorvane::orm::test
