/*
 * Checks how Save chooses between updating and inserting, and what it does with linked records. A
 * record whose id names a row overwrites its columns, zero values included; one with id zero or an
 * unused id is inserted. Groups and servers reached through a load balancer are treated
 * differently: existing ones are linked without their columns being rewritten, and new ones are
 * inserted. The tests read everything back through db_, since the record in memory can differ from
 * the stored row.
 */
#include <gtest/gtest.h>

#include "tests/unit/orm/orm_fixture.hpp"
#include "tests/unit/orm/records.hpp"

namespace quorvane::orm::test {
namespace {

using models::BackendGroup;
using models::BackendServer;
using models::LoadBalancer;
using models::Settings;

// Opens and migrates a new database before each test. The handle is asserted, since the tests
// dereference db_ without checking it.
class Save : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = OpenMigrated();
        ASSERT_TRUE(db_);
    }
};

TEST_P(Save, WritesEveryColumnZeroValuesIncludedAndStampsUpdatedAt) {
    LoadBalancer lb = Balancer("lb", {Server("a")});
    lb.SSLEnabled = true;
    lb.CertPath = "/etc/cert.pem";
    ASSERT_TRUE(db_->Insert(lb).ok());
    // Far enough in the past that it cannot be mistaken for a time stamped during the test.
    const fmt::Time old = *fmt::ParseTime("2001-01-01 00:00:00+00:00");
    ASSERT_TRUE(db_->Transaction([&](Tx& tx) {
                       auto stored = tx.First<LoadBalancer>(ById(lb.ID));
                       (*stored)->UpdatedAt = old;
                       (*stored)->CreatedAt = old;
                       (*stored)->BackendGroup = {};
                       // The first dereference takes the optional out of the result, the second
                       // takes the record out of the optional. The returned status decides whether
                       // the transaction commits.
                       return tx.Save(**stored);
                   })
                    .ok());
    LoadBalancer stored = **db_->First<LoadBalancer>(ById(lb.ID));
    ASSERT_TRUE(stored.CreatedAt.SameInstant(old)) << "created_at keeps the value of the record";
    // All four fields held something else before: "lb", true, a path and 8081. A save that skipped
    // zero values would leave those in the row.
    stored.Name = "";
    stored.SSLEnabled = false;
    stored.CertPath = "";
    stored.ListenPort = 0;
    ASSERT_TRUE(db_->Save(stored).ok());
    // Save changes the record it is given as well as the row.
    EXPECT_FALSE(stored.UpdatedAt.SameInstant(old)) << "updated_at is set to now";

    auto back = **db_->First<LoadBalancer>(ById(lb.ID));
    EXPECT_EQ(back.Name, "");
    EXPECT_FALSE(back.SSLEnabled);
    EXPECT_EQ(back.CertPath, "");
    EXPECT_EQ(back.ListenPort, 0);
    EXPECT_TRUE(back.CreatedAt.SameInstant(old));
    EXPECT_FALSE(back.UpdatedAt.SameInstant(old));
}

TEST_P(Save, InsertsWhenTheIdIsZeroOrNamesNoRow) {
    Settings fresh;
    fresh.TelegramChatID = "chat";
    ASSERT_TRUE(db_->Save(fresh).ok());
    EXPECT_GT(fresh.ID, 0u);
    Settings named;
    // No row has this id, so Save has to insert, and it must keep the given id instead of drawing
    // a new one.
    named.ID = fresh.ID + 5;
    named.TelegramBotToken = "token";
    ASSERT_TRUE(db_->Save(named).ok());
    auto all = *db_->Find<Settings>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].ID, fresh.ID + 5);
    EXPECT_EQ(all[1].TelegramBotToken, "token");

    BackendGroup g;
    ASSERT_TRUE(db_->Insert(g).ok());
    BackendServer s = Server("s", g.ID);
    // An insert takes false and 0 in these fields as unset and applies the defaults, so the row
    // comes back enabled.
    s.Enabled = false;
    s.Weight = 0;
    ASSERT_TRUE(db_->Save(s).ok());
    EXPECT_TRUE((*db_->First<BackendServer>(ById(s.ID)))->Enabled)
        << "a save that inserts applies the insertion defaults";
    // Set again so that the record holds false whatever the insert left in it. Its id now names a
    // row, so this save is an update.
    s.Enabled = false;
    ASSERT_TRUE(db_->Save(s).ok());
    EXPECT_FALSE((*db_->First<BackendServer>(ById(s.ID)))->Enabled)
        << "a save of an existing row writes the zero value";
}

TEST_P(Save, LinkedRowsThatExistKeepTheirColumnsAndNewOnesAreInserted) {
    LoadBalancer lb = Balancer("lb", {Server("a")});
    ASSERT_TRUE(db_->Insert(lb).ok());
    BackendGroup other;
    other.Name = "other";
    other.Backends = std::vector{Server("elsewhere")};
    ASSERT_TRUE(db_->Insert(other).ok());

    LoadBalancer stored = **db_->First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
    // Changes to linked rows that exist already, which the save must not write.
    stored.BackendGroup.Name = "renamed";
    (*stored.BackendGroup.Backends)[0].Name = "renamed";
    // This server already has an id and belongs to the other group. Saving it in this list changes
    // its group and nothing else, so its weight stays 1 and not 99.
    BackendServer moved = (*other.Backends)[0];
    moved.Weight = 99;
    stored.BackendGroup.Backends->push_back(moved);
    // Has no id yet, so it is inserted, which also puts it last in id order.
    stored.BackendGroup.Backends->push_back(Server("added"));
    ASSERT_TRUE(db_->Save(stored).ok());

    auto back = **db_->First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
    EXPECT_EQ(back.BackendGroup.Name, "lb-group");
    ASSERT_EQ(back.BackendGroup.Backends->size(), 3u);
    EXPECT_EQ((*back.BackendGroup.Backends)[0].Name, "a");
    EXPECT_EQ((*back.BackendGroup.Backends)[1].Name, "elsewhere") << "moved, columns kept";
    EXPECT_EQ((*back.BackendGroup.Backends)[1].Weight, 1);
    EXPECT_EQ((*back.BackendGroup.Backends)[2].Name, "added");
    // The server was moved and not copied, so its former group is left empty.
    EXPECT_TRUE(db_->Find<BackendServer>(Where{"group_id = ?", {other.ID}})->empty());
}

TEST_P(Save, GroupSavedOnItsOwnWritesItsRow) {
    LoadBalancer lb = Balancer("lb", {Server("a")});
    ASSERT_TRUE(db_->Insert(lb).ok());
    // Loaded without its servers, so the list is absent. Saving must not take that as a wish to
    // remove them, hence the count of 1 below.
    BackendGroup g = **db_->First<BackendGroup>(ById(lb.BackendGroupID));
    // As the record being saved, and not a linked one, the group does have its columns written,
    // even an empty name.
    g.Name = "";
    ASSERT_TRUE(db_->Save(g).ok());
    EXPECT_EQ((*db_->First<BackendGroup>(ById(g.ID)))->Name, "");
    EXPECT_EQ(*db_->Count<BackendServer>(), 1);
}

TEST_P(Save, DeletedLoadBalancerIsNotBroughtBack) {
    LoadBalancer lb = Balancer("lb", {});
    ASSERT_TRUE(db_->Insert(lb).ok());
    ASSERT_TRUE(db_->Delete<LoadBalancer>(ById(lb.ID)).ok());
    // Without a group to link, the outcome depends on the load balancer row alone. The
    // soft-deleted row is not there to update but still holds the id, so inserting fails too.
    lb.BackendGroup = {};
    EXPECT_FALSE(db_->Save(lb).ok()) << "its id is still taken by the deleted row";
    EXPECT_EQ(*db_->Count<LoadBalancer>(), 0);
}

QUORVANE_BOTH_DIALECTS(Save);

}  // namespace
}  // namespace quorvane::orm::test
