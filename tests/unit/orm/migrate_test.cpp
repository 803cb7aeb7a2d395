/*
 * Checks the schema that migration creates and that migrating over existing tables keeps their
 * rows. Some tests migrate an empty database, others first build older or conflicting tables with
 * Exec, which must happen before migration runs. Results are read in two ways: through the
 * database's own catalogue and raw SQL, which show what is really stored, and through First and
 * Count, which show how the records read it. Expectations that hold for one database only are
 * guarded by postgres().
 */
#include <gtest/gtest.h>

#include "tests/unit/orm/orm_fixture.hpp"
#include "tests/unit/orm/records.hpp"

namespace quorvane::orm::test {
namespace {

using models::BackendServer;
using models::LoadBalancer;

class Migrate : public DatabaseTest {
  protected:
    // Sorting by the column's position lets a plain vector comparison check the order as well as
    // the names. A table that does not exist gives an empty vector, not an error.
    std::vector<std::string> ColumnNames(const std::string& table) const {
        const std::string sql =
            postgres() ? "SELECT column_name FROM information_schema.columns WHERE table_name = '" +
                             table + "' ORDER BY ordinal_position"
                       : "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid";
        std::vector<std::string> out;
        for (const auto& row : Rows(sql, 1)) out.push_back(row[0].value_or(""));
        return out;
    }
    // Scalar hands the count back as text, hence the comparison with "1". A missing value compares
    // unequal and so reads as absent.
    bool IndexExists(const std::string& name) const {
        return Scalar(postgres()
                          ? "SELECT count(*) FROM pg_indexes WHERE indexname = '" + name + "'"
                          : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name = '" +
                                name + "'") == "1";
    }
    // On SQLite this searches the stored CREATE TABLE text, so it depends on how the migration
    // spells the constraint: the name in double quotes, followed by one space and FOREIGN KEY.
    bool ForeignKeyExists(const std::string& table, const std::string& name) const {
        if (postgres()) {
            return Scalar(
                       "SELECT count(*) FROM information_schema.table_constraints WHERE "
                       "constraint_type = 'FOREIGN KEY' AND table_name = '" +
                       table + "' AND constraint_name = '" + name + "'") == "1";
        }
        // SQLite keeps no constraint names apart from the table text.
        return Scalar("SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                      "' AND sql LIKE '%CONSTRAINT \"" + name + "\" FOREIGN KEY%'") == "1";
    }
};

TEST_P(Migrate, CreatesTheFiveTablesWithColumnsInOrder) {
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    EXPECT_EQ(ColumnNames("backend_groups"), (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(ColumnNames("users"),
              (std::vector<std::string>{"id", "username", "password", "role"}));
    EXPECT_EQ(ColumnNames("settings"),
              (std::vector<std::string>{"id", "telegram_bot_token", "telegram_chat_id",
                                        "notifications_enabled"}));
    // These 25 names are in table order. A new column has to be added here at its place, and the
    // count of 25 in the test that migrates twice has to change with it.
    const std::vector<std::string> lb{"id",
                                      "created_at",
                                      "updated_at",
                                      "deleted_at",
                                      "name",
                                      "protocol",
                                      "listen_ip",
                                      "listen_port",
                                      "algorithm",
                                      "backend_group_id",
                                      "ssl_enabled",
                                      "auto_ssl",
                                      "cert_path",
                                      "key_path",
                                      "cert_data",
                                      "key_data",
                                      "acme_enabled",
                                      "acme_email",
                                      "acme_domains",
                                      "http3_enabled",
                                      "backend_http2_enabled",
                                      "proxy_protocol_enabled",
                                      "proxy_protocol_version",
                                      "sticky_sessions_enabled",
                                      "sticky_session_type"};
    EXPECT_EQ(ColumnNames("load_balancers"), lb);
    // Only the number of columns is pinned here. The upgrade test expects the same 18, so the two
    // change together.
    EXPECT_EQ(ColumnNames("backend_servers").size(), 18u);
    EXPECT_TRUE(IndexExists("idx_load_balancers_deleted_at"));
    EXPECT_TRUE(IndexExists("idx_users_username"));
    EXPECT_TRUE(ForeignKeyExists("load_balancers", "fk_load_balancers_backend_group"));
    EXPECT_TRUE(ForeignKeyExists("backend_servers", "fk_backend_groups_backends"));
}

TEST_P(Migrate, TablesCarryTheirColumnDefaults) {
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    // Raw SQL goes around Insert, which fills in defaults of its own accord, so the values read
    // below can only come from the column definitions.
    Exec("INSERT INTO backend_groups (name) VALUES ('g')");
    // The generated id is read back instead of assumed, because both rows below refer to it.
    const std::string group = *Scalar("SELECT id FROM backend_groups");
    Exec("INSERT INTO backend_servers (group_id, name) VALUES (" + group + ", 's')");
    Exec("INSERT INTO load_balancers (name, backend_group_id) VALUES ('lb', " + group + ")");
    Exec("INSERT INTO settings (telegram_chat_id) VALUES ('c')");
    // The first dereference opens the result, the second the optional row inside it.
    auto s = **db_->First<BackendServer>();
    EXPECT_EQ(s.Weight, 1);
    EXPECT_TRUE(s.Enabled);
    EXPECT_FALSE(s.Backup);
    EXPECT_EQ(s.Port, 0) << "no other column has a default";
    EXPECT_EQ((*db_->First<LoadBalancer>())->ProxyProtocolVersion, 2);
    EXPECT_FALSE((*db_->First<models::Settings>())->NotificationsEnabled);
    EXPECT_FALSE(Scalar("SELECT notifications_enabled FROM settings").value_or("x").empty());
}

TEST_P(Migrate, RunningAgainChangesNothingAndKeepsRows) {
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    LoadBalancer lb = Balancer("lb", {Server("a")});
    ASSERT_TRUE(db_->Insert(lb).ok());
    // Migration is repeated twice, once on the open database and once by opening it anew. The 25
    // columns show that none was added a second time, and the row counts show that no table was
    // rebuilt empty.
    auto again = db_->Migrate();
    ASSERT_TRUE(again.ok()) << again.error().message;
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    EXPECT_EQ(ColumnNames("load_balancers").size(), 25u);
    EXPECT_EQ(*db_->Count<LoadBalancer>(), 1);
    EXPECT_EQ(*db_->Count<BackendServer>(), 1);
}

TEST_P(Migrate, ExistingTableGainsMissingColumnsIndexesAndKeepsRows) {
    // An older schema: servers without weight and hc_path, users without role or index, no
    // foreign key, a narrower port column and an enabled column without its default (the last
    // three can be changed in place on PostgreSQL only).
    const std::string id =
        postgres() ? "id bigserial PRIMARY KEY" : "id integer PRIMARY KEY AUTOINCREMENT";
    Exec("CREATE TABLE backend_groups (" + id + ", name text)");
    Exec("CREATE TABLE backend_servers (" + id +
         ", group_id bigint, name text, address text, port integer, "
         "enabled boolean)");
    Exec("CREATE TABLE users (" + id + ", username text, password text)");
    // The server below refers to group 1, the first id a new table hands out. The row has to
    // exist, since PostgreSQL checks existing rows when the foreign key is added.
    Exec("INSERT INTO backend_groups (name) VALUES ('g')");
    Exec(
        "INSERT INTO backend_servers (group_id, name, address, port) VALUES (1, 'old', "
        "'10.0.0.1', 80)");
    Exec("INSERT INTO users (username, password) VALUES ('admin', 'hash')");

    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    // The old table has 6 columns (id, group_id, name, address, port, enabled), so migration must
    // add 12. Only the count is compared, because added columns go to the end of the table.
    EXPECT_EQ(ColumnNames("backend_servers").size(), 18u);
    EXPECT_EQ(ColumnNames("users").back(), "role");
    EXPECT_TRUE(IndexExists("idx_users_username"));
    auto old = **db_->First<BackendServer>();
    EXPECT_EQ(old.Name, "old");
    EXPECT_EQ(old.Port, 80);
    EXPECT_EQ(old.Weight, 1) << "an added column with a default fills existing rows";
    EXPECT_EQ(old.HCPath, "") << "an added column without one reads as the zero value";
    EXPECT_EQ((*db_->First<models::User>())->Username, "admin");
    EXPECT_EQ((*db_->First<models::User>())->Role, "");

    if (postgres()) {
        // The port column was created as integer, so bigint here proves that its type was changed
        // in place while the stored 80 survived.
        EXPECT_EQ(Scalar("SELECT data_type FROM information_schema.columns WHERE table_name = "
                         "'backend_servers' AND column_name = 'port'"),
                  "bigint");
        EXPECT_TRUE(ForeignKeyExists("backend_servers", "fk_backend_groups_backends"));
        EXPECT_EQ(Scalar("SELECT column_default FROM information_schema.columns WHERE table_name = "
                         "'backend_servers' AND column_name = 'enabled'"),
                  "true");
    }
    // Weight 0 must come back as 1 on an upgraded table too, where the weight column was added by
    // migration.
    BackendServer fresh = Server("new", 1);
    fresh.Weight = 0;
    ASSERT_TRUE(db_->Insert(fresh).ok());
    EXPECT_EQ(fresh.Weight, 1);
}

TEST_P(Migrate, FailureIsReportedWithTheDatabaseError) {
    // Two rows with one user name cannot take the unique index.
    Exec(postgres() ? "CREATE TABLE users (id bigserial PRIMARY KEY, username text)"
                    : "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username text)");
    Exec("INSERT INTO users (username) VALUES ('same')");
    Exec("INSERT INTO users (username) VALUES ('same')");
    // Open leaves the schema alone, so Migrate can be called by hand and its error examined.
    auto db = Open();
    ASSERT_TRUE(db);
    auto failed = db->Migrate();
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().message.empty());
    EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "2") << "nothing is removed";
}

TEST_P(Migrate, SQLiteFileHoldsBooleansAsIntegersAndTimesAsTextWithOffset) {
    if (postgres()) GTEST_SKIP() << "PostgreSQL keeps native types";
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    LoadBalancer lb = Balancer("lb", {});
    lb.SSLEnabled = true;
    // Seven fraction digits are one more than PostgreSQL could keep, and the text checked below
    // must hold all of them. It also shows the T turned into a space and the Z into +00:00.
    lb.CreatedAt = *fmt::ParseTime("2026-12-20T23:28:28.1234567Z");
    ASSERT_TRUE(db_->Insert(lb).ok());
    // Deleting a balancer stamps deleted_at and leaves the row in place. The raw query below
    // therefore still finds one row, with a deletion time to check.
    ASSERT_TRUE(db_->Delete<LoadBalancer>(ById(lb.ID)).ok());
    // typeof shows the storage class SQLite really used, which a read through the record type
    // would hide.
    const auto row = Rows(
        "SELECT typeof(ssl_enabled), ssl_enabled, auto_ssl, created_at, "
        "updated_at, deleted_at FROM load_balancers",
        6);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "integer");
    EXPECT_EQ(row[0][1], "1");
    EXPECT_EQ(row[0][2], "0");
    EXPECT_EQ(row[0][3], "2026-12-20 23:28:28.1234567+00:00");
    // The stamps of now: the stored text is the canonical one with a numeric offset.
    for (int i : {4, 5}) {
        const std::string text = row[0][i].value_or("");
        const auto parsed = fmt::ParseTime(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        // Parsing the text and formatting it again must give the same characters, which checks the
        // form without knowing the time.
        EXPECT_EQ(fmt::FormatSQLiteTime(*parsed), text);
        // The date takes indexes 0 to 9, so index 10 is the separator. Date and time to the second
        // make 19 characters; a text no longer than that yields 'x' and fails instead of being
        // indexed out of range.
        EXPECT_EQ(text.size() > 19 ? text[10] : 'x', ' ') << text;
    }
    // SQLite records WAL mode in the database file, so it can be queried after the database was
    // opened.
    EXPECT_EQ(Scalar("SELECT journal_mode FROM pragma_journal_mode"), "wal");
}

TEST_P(Migrate, ReadsRowsWrittenInTheStoredFormByOthers) {
    db_ = OpenMigrated();
    ASSERT_TRUE(db_);
    Exec("INSERT INTO backend_groups (name) VALUES ('g')");
    // The boolean literal differs because PostgreSQL does not accept the integer 1 for a boolean
    // column, while SQLite stores booleans as integers.
    Exec(std::string("INSERT INTO load_balancers (name, backend_group_id, ssl_enabled, created_at, "
                     "updated_at) VALUES ('lb', 1, ") +
         (postgres() ? "true" : "1") +
         ", '2026-12-20 23:28:28.5+01:00', '2026-12-21 00:00:00+00:00')");
    auto lb = **db_->First<LoadBalancer>();
    EXPECT_TRUE(lb.SSLEnabled);
    // 23:28:28.5 at +01:00 is 22:28:28.5 UTC. Comparing instants keeps the check independent of
    // the offset in which the time is returned.
    EXPECT_TRUE(lb.CreatedAt.SameInstant(*fmt::ParseTime("2026-12-20T22:28:28.5Z")));
    EXPECT_TRUE(lb.UpdatedAt.SameInstant(*fmt::ParseTime("2026-12-21T00:00:00Z")));
    EXPECT_FALSE(lb.DeletedAt.has_value());
}

// TEST_P bodies run only through an instantiation of their suite, so the name given here must
// match the fixture.
QUORVANE_BOTH_DIALECTS(Migrate);

}  // namespace
}  // namespace quorvane::orm::test
