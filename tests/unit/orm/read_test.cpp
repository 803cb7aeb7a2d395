/*
 * Checks what reads return on both databases: which rows match, in which order, what preloading
 * fills in and what a soft delete hides. Each test writes records through db_, whose Insert puts
 * new ids back into the record, and then reads them again through the ORM. Where the ORM would
 * hide the answer, as with deleted_at, the test asks the database directly through Scalar.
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

// The base SetUp has to run first, as it chooses the target that OpenMigrated opens. A fatal
// failure here keeps the test body from running with a null db_.
class Read : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = OpenMigrated();
        ASSERT_TRUE(db_);
    }
};

TEST_P(Read, FirstIsTheLowestMatchingIdWhateverTheInsertOrder) {
    // The smallest id is neither first nor last, so neither insertion order nor its reverse gives
    // the expected answer.
    for (uint64_t id : {5u, 2u, 9u, 7u}) {
        User u = Account("u" + std::to_string(id));
        u.ID = id;
        // Ids 5, 9 and 7 become "odd" and 2 becomes "even", hence a lowest odd id of 5 and a count
        // of 3.
        u.Role = id % 2 ? "odd" : "even";
        ASSERT_TRUE(db_->Insert(u).ok());
    }
    EXPECT_EQ((*db_->First<User>())->ID, 2u);
    EXPECT_EQ((*db_->First<User>(Where{"role = ?", {std::string("odd")}}))->ID, 5u);
    // Finding nothing is a success that holds an empty optional, not an error.
    EXPECT_FALSE(db_->First<User>(Where{"role = ?", {std::string("none")}})->has_value());
    EXPECT_EQ(*db_->Count<User>(Where{"role = ?", {std::string("odd")}}), 3);
}

TEST_P(Read, ConditionValuesAreDataNeverStatementText) {
    // Pasted between quotes, this would read username = 'x' OR '1'='1' and match both users. Bound
    // as a value, it matches the one user with that literal name.
    const std::string hostile = "x' OR '1'='1";
    User u = Account(hostile);
    ASSERT_TRUE(db_->Insert(u).ok());
    // Insert writes to its argument, so dereferencing a unique_ptr supplies an lvalue for a record
    // that is not needed afterwards.
    ASSERT_TRUE(db_->Insert(*std::make_unique<User>(Account("other"))).ok());
    auto found = db_->Find<User>(Where{"username = ?", {hostile}});
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Username, hostile);
    EXPECT_TRUE(db_->Find<User>(Where{"username = ?", {std::string("x")}})->empty());
}

TEST_P(Read, MismatchedPlaceholdersAndBadStatementsAreErrors) {
    // Too few values and too many are both refused.
    EXPECT_FALSE(db_->Find<User>(Where{"username = ?", {}}).ok());
    EXPECT_FALSE(db_->Count<User>(Where{"id = ?", {uint64_t{1}, uint64_t{2}}}).ok());
    // The placeholder count is right here, so the error has to come from the unknown column, and
    // its message must name it.
    auto bad = db_->Find<User>(Where{"no_such_column = ?", {int64_t{1}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("no_such_column"), std::string::npos) << bad.error().message;
    EXPECT_FALSE(db_->Find<User>({}, Preload::BackendGroupBackends).ok())
        << "users have no association to preload";
}

TEST_P(Read, SoftDeletedLoadBalancerIsHiddenFromEveryReadButItsRowsStay) {
    LoadBalancer gone = Balancer("gone", {Server("a"), Server("b")});
    LoadBalancer kept = Balancer("kept", {});
    ASSERT_TRUE(db_->Insert(gone).ok());
    ASSERT_TRUE(db_->Insert(kept).ok());
    ASSERT_TRUE(db_->Delete<LoadBalancer>(ById(gone.ID)).ok());

    // Preloading takes part so that the filter is checked together with the loading of groups and
    // servers.
    auto all = *db_->Find<LoadBalancer>({}, Preload::BackendGroupBackends);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ID, kept.ID);
    EXPECT_FALSE(db_->First<LoadBalancer>(ById(gone.ID))->has_value());
    EXPECT_EQ(*db_->Count<LoadBalancer>(), 1);
    EXPECT_TRUE(
        Scalar("SELECT deleted_at FROM load_balancers WHERE id = " + std::to_string(gone.ID))
            .has_value());
    EXPECT_EQ(*db_->Count<BackendServer>(), 2) << "servers of a deleted load balancer remain";
    // Balancer builds a group even for an empty server list, so two load balancers make two
    // groups.
    EXPECT_EQ(*db_->Count<BackendGroup>(), 2);

    // The stored text is kept so that a second delete that wrote a new time would show up as a
    // difference.
    const auto stamp =
        Scalar("SELECT deleted_at FROM load_balancers WHERE id = " + std::to_string(gone.ID));
    ASSERT_TRUE(db_->Delete<LoadBalancer>(ById(gone.ID)).ok()) << "a second delete is no error";
    EXPECT_EQ(Scalar("SELECT deleted_at FROM load_balancers WHERE id = " + std::to_string(gone.ID)),
              stamp)
        << "and keeps the first deletion time";

    LoadBalancer next = Balancer("next", {});
    ASSERT_TRUE(db_->Insert(next).ok());
    EXPECT_GT(next.ID, kept.ID) << "the deleted id is not given out again";
}

TEST_P(Read, OtherTablesAreDeletedForGoodByCondition) {
    LoadBalancer lb = Balancer("lb", {Server("a"), Server("b")});
    BackendGroup other;
    other.Name = "other";
    other.Backends = std::vector{Server("c")};
    ASSERT_TRUE(db_->Insert(lb).ok());
    ASSERT_TRUE(db_->Insert(other).ok());
    // Insert has filled in lb.BackendGroupID, so the condition matches servers a and b and leaves
    // c, which belongs to the other group.
    ASSERT_TRUE(db_->Delete<BackendServer>(Where{"group_id = ?", {lb.BackendGroupID}}).ok());
    // Counted outside the ORM, which proves that the rows are gone and not just filtered out.
    EXPECT_EQ(Scalar("SELECT count(*) FROM backend_servers"), "1");
    EXPECT_EQ((*db_->First<BackendServer>())->Name, "c");
}

TEST_P(Read, PreloadFillsGroupsAndServersOfEveryLoadBalancer) {
    LoadBalancer a = Balancer("a", {Server("a1"), Server("a2")});
    ASSERT_TRUE(db_->Insert(a).ok());
    LoadBalancer shared = Balancer("shared", {});
    // Clearing the group that Balancer built leaves just the id, so the insert links to the group
    // of a instead of creating another.
    shared.BackendGroup = {};
    shared.BackendGroupID = a.BackendGroupID;
    ASSERT_TRUE(db_->Insert(shared).ok());
    LoadBalancer empty = Balancer("empty", {});
    ASSERT_TRUE(db_->Insert(empty).ok());
    // Group id 0 names no row: PostgreSQL's foreign key refuses it, SQLite keeps it.
    LoadBalancer none = Balancer("none", {});
    none.BackendGroup = {};
    // The insert is expected to succeed on SQLite and to fail on PostgreSQL, which is why the list
    // below has four entries or three.
    EXPECT_EQ(db_->Insert(none).ok(), !postgres());

    auto lbs = *db_->Find<LoadBalancer>({}, Preload::BackendGroupBackends);
    ASSERT_EQ(lbs.size(), postgres() ? 3u : 4u);
    // Results come in id order, so entries 0 and 1 are a and shared. Both must receive the full
    // group, although it is stored once.
    for (int i : {0, 1}) {
        EXPECT_EQ(lbs[i].BackendGroup.ID, a.BackendGroupID);
        EXPECT_EQ(lbs[i].BackendGroup.Name, "a-group");
        ASSERT_TRUE(lbs[i].BackendGroup.Backends.has_value());
        ASSERT_EQ(lbs[i].BackendGroup.Backends->size(), 2u);
        EXPECT_EQ((*lbs[i].BackendGroup.Backends)[1].Name, "a2");
    }
    ASSERT_TRUE(lbs[2].BackendGroup.Backends.has_value()) << "a loaded group always has a list";
    EXPECT_TRUE(lbs[2].BackendGroup.Backends->empty());
    if (!postgres()) {
        EXPECT_EQ(lbs[3].BackendGroup.ID, 0u) << "group id 0 loads nothing";
        EXPECT_FALSE(lbs[3].BackendGroup.Backends.has_value());
    }

    // The foreign key column is read in any case; the group record behind it is filled in by
    // preloading.
    auto plain = *db_->First<LoadBalancer>(ById(a.ID));
    EXPECT_EQ(plain->BackendGroupID, a.BackendGroupID);
    EXPECT_EQ(plain->BackendGroup.ID, 0u) << "without preloading the group stays zero";

    auto groups = *db_->Find<BackendGroup>({}, Preload::BackendGroupBackends);
    // The groups of a and empty. Neither shared nor none created one.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].Backends->size(), 2u);
    EXPECT_TRUE(groups[1].Backends->empty());
}

TEST_P(Read, LoadBalancerWhoseGroupIsMissingKeepsAZeroGroup) {
    // Only a database without foreign key checks can hold such a row.
    if (postgres())
        Exec("ALTER TABLE load_balancers DROP CONSTRAINT fk_load_balancers_backend_group");
    LoadBalancer lb = Balancer("lost", {});
    lb.BackendGroup = {};
    // An id that no group has. The column must keep it while the loaded group stays zero, so a
    // reader can still see the broken link.
    lb.BackendGroupID = 4242;
    ASSERT_TRUE(db_->Insert(lb).ok());
    auto back = *db_->First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->BackendGroupID, 4242u);
    EXPECT_EQ(back->BackendGroup.ID, 0u);
    EXPECT_EQ(back->BackendGroup.Name, "");
    EXPECT_FALSE(back->BackendGroup.Backends.has_value());
}

TEST_P(Read, EveryColumnKindRoundTrips) {
    // A non-ASCII letter, both kinds of quote, a semicolon and a comment marker would each show a
    // fault in quoting or encoding.
    LoadBalancer lb = Balancer("näme ' \" ; --", {});
    lb.ListenPort = -1;
    lb.SSLEnabled = true;
    lb.HTTP3Enabled = true;
    // Longer than 65535 bytes, so a 16-bit length limit would cut it.
    lb.CertData = std::string(70000, 'c');
    lb.ACMEDomains = "a.example,b.example";
    lb.ProxyProtocolVersion = -7;
    // The offset and the microseconds both count: this is 17:58:28.123456 UTC, and the check below
    // compares instants.
    lb.CreatedAt = *fmt::ParseTime("2026-12-20 23:28:28.123456+05:30");
    ASSERT_TRUE(db_->Insert(lb).ok());
    BackendServer s = Server("s", lb.BackendGroupID);
    // One more than a 16-bit unsigned column could hold. The two fields below take the ends of the
    // signed 64-bit range.
    s.Port = 65536;
    s.MaxConns = INT64_MIN;
    s.HCTimeout = INT64_MAX;
    s.TLSEnabled = true;
    ASSERT_TRUE(db_->Insert(s).ok());

    auto back = *db_->First<LoadBalancer>(ById(lb.ID));
    EXPECT_EQ(back->Name, lb.Name);
    EXPECT_EQ(back->ListenPort, -1);
    EXPECT_TRUE(back->SSLEnabled);
    EXPECT_TRUE(back->HTTP3Enabled);
    EXPECT_FALSE(back->AutoSSL);
    EXPECT_EQ(back->CertData, lb.CertData);
    EXPECT_EQ(back->ProxyProtocolVersion, -7);
    EXPECT_TRUE(back->CreatedAt.SameInstant(lb.CreatedAt));
    auto server = *db_->First<BackendServer>(ById(s.ID));
    EXPECT_EQ(server->MaxConns, INT64_MIN);
    EXPECT_EQ(server->HCTimeout, INT64_MAX);
    EXPECT_EQ(server->Port, 65536);
    EXPECT_TRUE(server->TLSEnabled);
}

// Runs each test of the suite once per dialect, with the dialect name as the suffix of the test
// name.
QUORVANE_BOTH_DIALECTS(Read);

}  // namespace
}  // namespace quorvane::orm::test
