#include "tests/unit/orm/orm_fixture.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <deque>
#include <filesystem>

#include "tests/support/postgres_server.hpp"

namespace quorvane::orm::test {

namespace {

soci::session RawSession(Dialect d, const std::string& target) {
    if (d == Dialect::SQLite) return soci::session(soci::sqlite3, "db=\"" + target + "\"");
    return soci::session(soci::postgresql, target);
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
    soci::session s = RawSession(GetParam(), target_);
    s << sql;
}

std::vector<std::vector<std::optional<std::string>>> DatabaseTest::Rows(const std::string& sql,
                                                                        std::size_t columns) const {
    soci::session s = RawSession(GetParam(), target_);
    soci::statement st(s);
    std::deque<std::string> values(columns);
    std::deque<soci::indicator> ind(columns);
    for (std::size_t i = 0; i < columns; ++i) st.exchange(soci::into(values[i], ind[i]));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    std::vector<std::vector<std::optional<std::string>>> out;
    for (bool got = st.execute(true); got; got = st.fetch()) {
        auto& row = out.emplace_back(columns);
        for (std::size_t i = 0; i < columns; ++i) {
            if (ind[i] != soci::i_null) row[i] = values[i];
        }
    }
    return out;
}

std::optional<std::string> DatabaseTest::Scalar(const std::string& sql) const {
    auto rows = Rows(sql, 1);
    if (rows.size() != 1) return std::nullopt;
    return rows[0][0];
}

}  // namespace quorvane::orm::test
