/*
 * Checks what Insert stores and what it writes back into the record it was handed. Every test
 * starts with the open database and the one stored group that SetUp leaves behind, inserts records
 * built in memory, and then compares the record itself or the rows read back through First, Find
 * and Count. The cases cover defaults for zero values, generated and given ids, time stamps,
 * nested groups with their servers, and database errors. Where the two databases behave
 * differently, postgres() selects the expectation or skips the test.
 */
#include <gtest/gtest.h>

#include "tests/unit/orm/orm_fixture.hpp"
#include "tests/unit/orm/records.hpp"

namespace quorvane::orm::test {
namespace {

using models::BackendGroup;
using models::BackendServer;
using models::LoadBalancer;
using models::User;

// The stored group gives tests a valid group id for servers, and a group count of one to start
// from.
class Insert : public DatabaseTest {
  protected:
    // The base SetUp has to run before the database is opened. A failed ASSERT here is fatal, so
    // googletest skips the test body, which is why the tests use db_ without checking it.
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = OpenMigrated();
        ASSERT_TRUE(db_);
        group_.Name = "g";
        ASSERT_TRUE(db_->Insert(group_).ok());
    }
    BackendGroup group_;
};

TEST_P(Insert, ServerDefaultsReplaceZeroValuesOnly) {
    struct Case {
        int64_t weight;
        bool enabled;
        bool backup;
        int64_t storedWeight;
    };
    // Zero and false count as unset, but only for columns with a default. In the first row weight
    // 0 is stored as 1 and enabled false as true, while backup false stays false. In the second,
    // -3 is not zero and is kept.
    const Case cases[] = {{0, false, false, 1}, {-3, false, true, -3}, {5, true, false, 5}};
    for (const Case& c : cases) {
        BackendServer s = Server("s", group_.ID);
        s.Weight = c.weight;
        s.Enabled = c.enabled;
        s.Backup = c.backup;
        ASSERT_TRUE(db_->Insert(s).ok());
        EXPECT_EQ(s.Weight, c.storedWeight) << "the record takes the stored value";
        EXPECT_TRUE(s.Enabled);
        auto back = db_->First<BackendServer>(ById(s.ID));
        // Two layers are checked: ok() says the query ran, has_value() says a row matched. Both
        // must hold before the double dereference below.
        ASSERT_TRUE(back.ok() && back->has_value());
        EXPECT_EQ((*back)->Weight, c.storedWeight) << "weight " << c.weight;
        EXPECT_TRUE((*back)->Enabled) << "enabled false is stored as the default true";
        EXPECT_EQ((*back)->Backup, c.backup);
    }
}

TEST_P(Insert, ProxyProtocolVersionZeroBecomesTwoOnInsertButStaysZeroOnSave) {
    LoadBalancer lb = Balancer("lb", {});
    ASSERT_TRUE(db_->Insert(lb).ok());
    EXPECT_EQ(lb.ProxyProtocolVersion, 2);
    EXPECT_EQ((*db_->First<LoadBalancer>(ById(lb.ID)))->ProxyProtocolVersion, 2);

    // Insert cannot tell a deliberate 0 from an unset field, so storing 0 takes a Save on a row
    // that already exists. Save writes the field as it stands.
    lb.ProxyProtocolVersion = 0;
    ASSERT_TRUE(db_->Save(lb).ok());
    EXPECT_EQ((*db_->First<LoadBalancer>(ById(lb.ID)))->ProxyProtocolVersion, 0);

    LoadBalancer v1 = Balancer("v1", {});
    v1.ProxyProtocolVersion = 1;
    ASSERT_TRUE(db_->Insert(v1).ok());
    EXPECT_EQ((*db_->First<LoadBalancer>(ById(v1.ID)))->ProxyProtocolVersion, 1);
}

TEST_P(Insert, IdsComeFromTheDatabaseUnlessGivenAndNeverCollide) {
    User a = Account("a");
    ASSERT_TRUE(db_->Insert(a).ok());
    EXPECT_GT(a.ID, 0u);
    User given = Account("given");
    // The gap of 10 is smaller than the 12 inserts below, so the generated ids must get past this
    // one. If a.ID is 1, this id is 11, and a counter unaware of it would reach 11 on the tenth
    // insert.
    given.ID = a.ID + 10;
    ASSERT_TRUE(db_->Insert(given).ok());
    EXPECT_EQ(given.ID, a.ID + 10);
    // Later assigned ids pass the explicit one instead of running into it.
    for (int i = 0; i < 12; ++i) {
        User next = Account("n" + std::to_string(i));
        auto ok = db_->Insert(next);
        ASSERT_TRUE(ok.ok()) << ok.error().message;
        EXPECT_NE(next.ID, given.ID);
    }
    User clash = Account("clash");
    clash.ID = a.ID;
    EXPECT_FALSE(db_->Insert(clash).ok()) << "a primary key in use fails";
}

TEST_P(Insert, TimeStampsAreSetWhenZeroAndKeptWhenGiven) {
    LoadBalancer fresh = Balancer("fresh", {});
    ASSERT_TRUE(db_->Insert(fresh).ok());
    EXPECT_FALSE(fresh.CreatedAt.IsZero());
    EXPECT_FALSE(fresh.UpdatedAt.IsZero());
    EXPECT_FALSE(fresh.DeletedAt.has_value());

    LoadBalancer dated = Balancer("dated", {});
    // The offset checks that the instant survives, not its spelling: 04:05:06 at +02:00 is
    // 02:05:06 UTC. Six fraction digits fit PostgreSQL's microsecond time stamps, so this
    // comparison can be exact on both databases.
    dated.CreatedAt = *fmt::ParseTime("2020-02-03 04:05:06.789012+02:00");
    dated.UpdatedAt = *fmt::ParseTime("2021-02-03 04:05:06Z");
    ASSERT_TRUE(db_->Insert(dated).ok());
    auto back = *db_->First<LoadBalancer>(ById(dated.ID));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->CreatedAt.SameInstant(dated.CreatedAt));
    EXPECT_TRUE(back->UpdatedAt.SameInstant(dated.UpdatedAt));
    // The stamp taken from the clock may be finer than a microsecond, which PostgreSQL cannot
    // hold, so equality is demanded on SQLite only.
    EXPECT_TRUE(
        (*db_->First<LoadBalancer>(ById(fresh.ID)))->CreatedAt.SameInstant(fresh.CreatedAt) ||
        postgres())
        << "SQLite keeps every digit of the fraction";
}

// The order follows the ids: servers need the group's generated id for GroupID, and the balancer
// needs it for BackendGroupID. The ids are written back into the nested records of lb, where the
// loop below reads them.
TEST_P(Insert, LoadBalancerWithGroupInsertsGroupThenServersThenItself) {
    BackendServer off = Server("b");
    off.Enabled = false;
    off.Weight = 0;
    LoadBalancer lb = Balancer("web", {Server("a"), off});
    ASSERT_TRUE(db_->Insert(lb).ok());
    ASSERT_GT(lb.BackendGroup.ID, 0u);
    EXPECT_EQ(lb.BackendGroupID, lb.BackendGroup.ID);
    for (const BackendServer& s : *lb.BackendGroup.Backends) {
        EXPECT_GT(s.ID, 0u);
        EXPECT_EQ(s.GroupID, lb.BackendGroup.ID);
    }
    auto servers = *db_->Find<BackendServer>(Where{"group_id = ?", {lb.BackendGroup.ID}});
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].Name, "b");
    EXPECT_TRUE(servers[1].Enabled) << "defaults apply to linked rows too";
    EXPECT_EQ(servers[1].Weight, 1);
    auto stored = *db_->First<LoadBalancer>(ById(lb.ID));
    EXPECT_EQ(stored->BackendGroupID, lb.BackendGroup.ID);
}

TEST_P(Insert, NestedGroupIsInsertedOnlyWhenAnyFieldIsSet) {
    const int64_t groupsBefore = *db_->Count<BackendGroup>();
    LoadBalancer bare = Balancer("bare", {});
    // An entirely empty group means there is nothing to insert, so the BackendGroupID set by hand
    // is used. The list in the second half is present though empty, which is enough to create a
    // group: the count goes from 1 to 2.
    bare.BackendGroup = {};
    bare.BackendGroupID = group_.ID;
    ASSERT_TRUE(db_->Insert(bare).ok());
    EXPECT_EQ(*db_->Count<BackendGroup>(), groupsBefore);
    EXPECT_EQ((*db_->First<LoadBalancer>(ById(bare.ID)))->BackendGroupID, group_.ID);

    LoadBalancer emptyList = Balancer("", {});
    emptyList.BackendGroup.Name.clear();  // only an empty list of backends is set
    ASSERT_TRUE(db_->Insert(emptyList).ok());
    EXPECT_EQ(*db_->Count<BackendGroup>(), groupsBefore + 1);
    EXPECT_NE(emptyList.BackendGroupID, group_.ID);
}

TEST_P(Insert, LinkedRowsThatExistAreKeptAndServersMovedToTheGroup) {
    BackendServer existing = Server("existing", group_.ID);
    ASSERT_TRUE(db_->Insert(existing).ok());
    BackendGroup other;
    other.Name = "other";
    ASSERT_TRUE(db_->Insert(other).ok());

    // The group and one server already carry ids, so their changed names must not reach the
    // tables. The existing server's group_id is the one stored value that changes, and the server
    // without an id is inserted, which makes two servers in the group.
    LoadBalancer lb = Balancer("lb", {});
    lb.BackendGroup.ID = other.ID;
    lb.BackendGroup.Name = "renamed in memory";
    BackendServer moved = existing;
    moved.Name = "renamed in memory";
    lb.BackendGroup.Backends = std::vector{moved, Server("new")};
    ASSERT_TRUE(db_->Insert(lb).ok());

    EXPECT_EQ(lb.BackendGroupID, other.ID);
    EXPECT_EQ((*db_->First<BackendGroup>(ById(other.ID)))->Name, "other");
    auto kept = *db_->First<BackendServer>(ById(existing.ID));
    EXPECT_EQ(kept->Name, "existing");
    EXPECT_EQ(kept->GroupID, other.ID);
    EXPECT_EQ(*db_->Count<BackendServer>(Where{"group_id = ?", {other.ID}}), 2);
}

TEST_P(Insert, DuplicateUsernameFailsWithTheDatabaseError) {
    User first = Account("admin");
    ASSERT_TRUE(db_->Insert(first).ok());
    User second = Account("admin");
    auto failed = db_->Insert(second);
    ASSERT_FALSE(failed.ok());
    // PostgreSQL names the violated index in its message, while SQLite reports a failed UNIQUE
    // constraint.
    EXPECT_NE(failed.error().message.find(postgres() ? "idx_users_username" : "UNIQUE"),
              std::string::npos)
        << failed.error().message;
    EXPECT_EQ(failed.error().message.find(first.Password), std::string::npos)
        << "bound values stay out of error texts";
    EXPECT_EQ(*db_->Count<User>(), 1);
}

TEST_P(Insert, FieldsThatAreNotStoredReadBackEmpty) {
    LoadBalancer lb = Balancer("lb", {Server("s")});
    lb.ACMEStatus = "ok";
    lb.ACMEError = "boom";
    lb.Metrics["total_requests"] = 5;
    (*lb.BackendGroup.Backends)[0].Status = "UP";
    ASSERT_TRUE(db_->Insert(lb).ok());
    // The preload brings in the group and its servers along with the balancer, so that the
    // server's Status can be checked too.
    auto back = *db_->First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
    EXPECT_EQ(back->ACMEStatus, "");
    EXPECT_EQ(back->ACMEError, "");
    EXPECT_TRUE(back->Metrics.empty());
    ASSERT_EQ(back->BackendGroup.Backends->size(), 1u);
    EXPECT_EQ((*back->BackendGroup.Backends)[0].Status, "");
}

TEST_P(Insert, ForeignKeyViolationFailsOnPostgreSQL) {
    if (!postgres()) GTEST_SKIP() << "SQLite leaves foreign keys unenforced";
    // No group has this id. Dereferencing the unique_ptr yields an lvalue, which a plain temporary
    // would not, and the record lives until the end of the statement.
    auto failed = db_->Insert(*std::make_unique<BackendServer>(Server("orphan", group_.ID + 99)));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("fk_backend_groups_backends"), std::string::npos)
        << failed.error().message;
    EXPECT_EQ(*db_->Count<BackendServer>(), 0);
}

QUORVANE_BOTH_DIALECTS(Insert);

}  // namespace
}  // namespace quorvane::orm::test
