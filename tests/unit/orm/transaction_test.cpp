/*
 * Checks that a transaction takes effect as a whole or not at all, and that one handle serves many
 * threads and survives lost connections. The work passed to Transaction uses the Tx it receives,
 * and its returned status decides between commit and rollback. The tests then count or read rows
 * through db_, outside the transaction, to see what was really kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/unit/orm/orm_fixture.hpp"
#include "tests/unit/orm/records.hpp"

namespace quorvane::orm::test {
namespace {

using models::BackendGroup;
using models::LoadBalancer;
using models::User;

// Each test starts from an empty, migrated database, which the exact row counts below depend on.
class Transactions : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = OpenMigrated();
        ASSERT_TRUE(db_);
    }
};

TEST_P(Transactions, CommitsEveryWriteTogether) {
    LoadBalancer lb = Balancer("lb", {Server("a")});
    ASSERT_TRUE(db_->Insert(lb).ok());
    // The return type is spelled out because the branches return different types, an Error and the
    // results of several calls, which all convert to Status.
    auto ok = db_->Transaction([&](Tx& tx) -> Status {
        auto stored = tx.First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
        // The first test catches a read that failed, the second a read that found no row.
        if (!stored || !*stored) return Error{"not found"};
        (*stored)->Name = "renamed";
        // Saved while server a still exists, since the loaded group lists it. The delete and the
        // insert that follow replace it with b.
        if (auto saved = tx.Save(**stored); !saved) return saved;
        if (auto gone =
                tx.Delete<models::BackendServer>(Where{"group_id = ?", {lb.BackendGroupID}});
            !gone)
            return gone;
        models::BackendServer fresh = Server("b", lb.BackendGroupID);
        return tx.Insert(fresh);
    });
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    auto back = **db_->First<LoadBalancer>(ById(lb.ID), Preload::BackendGroupBackends);
    EXPECT_EQ(back.Name, "renamed");
    ASSERT_EQ(back.BackendGroup.Backends->size(), 1u);
    EXPECT_EQ((*back.BackendGroup.Backends)[0].Name, "b");
}

TEST_P(Transactions, AnyFailureRollsBackEverything) {
    User admin = Account("admin");
    ASSERT_TRUE(db_->Insert(admin).ok());
    // Four ways to fail, each run against a database that holds just admin. Three of them also
    // write a valid user, "first", which must not remain.
    const std::function<Status(Tx&)> failures[] = {
        [](Tx& tx) -> Status {  // the work reports an error
            User u = Account("first");
            if (auto ok = tx.Insert(u); !ok) return ok;
            return Error{"stop"};
        },
        [](Tx& tx) -> Status {  // the database refuses the second write
            User u = Account("first");
            if (auto ok = tx.Insert(u); !ok) return ok;
            // The name is already taken by the user inserted above, so the unique constraint
            // refuses it.
            User dup = Account("admin");
            return tx.Insert(dup);
        },
        [](Tx& tx) -> Status {  // the work ignores a refused write and goes on
            User u = Account("first");
            User dup = Account("admin");
            (void)tx.Insert(dup);
            // PostgreSQL rejects further statements once one has failed in a transaction, while
            // SQLite by itself would carry on. The transaction has to fail on both, even if this
            // insert succeeds.
            return tx.Insert(u);
        },
        [](Tx& tx) -> Status {  // the work throws
            User u = Account("first");
            (void)tx.Insert(u);
            // The exception must come out of Transaction as a failed status. If it passed through,
            // the loop below would never get to check the rows.
            throw std::runtime_error("thrown");
        },
    };
    for (const auto& work : failures) {
        EXPECT_FALSE(db_->Transaction(work).ok());
        // Just admin is left, and the count also shows that the handle still works after each
        // failure.
        EXPECT_EQ(*db_->Count<User>(), 1);
    }
    // A linked insert is one write: when the load balancer itself fails, its group and
    // servers, already inserted before it, go too.
    LoadBalancer first = Balancer("first", {});
    ASSERT_TRUE(db_->Insert(first).ok());
    // Taken after the first insert, so the group of first is included and any extra one must come
    // from clash.
    const int64_t groups = *db_->Count<BackendGroup>();
    LoadBalancer clash = Balancer("clash", {Server("a"), Server("b")});
    // An id already in use makes the load balancer row fail, by which time its group and two
    // servers have been written.
    clash.ID = first.ID;
    EXPECT_FALSE(db_->Insert(clash).ok());
    EXPECT_EQ(*db_->Count<BackendGroup>(), groups);
    EXPECT_EQ(*db_->Count<models::BackendServer>(), 0);

    auto works = db_->Transaction([](Tx& tx) {
        User u = Account("after");
        return tx.Insert(u);
    });
    EXPECT_TRUE(works.ok()) << "the session is usable again after a rollback";
}

TEST_P(Transactions, ManyThreadsShareTheHandle) {
    constexpr int kThreads = 12;
    constexpr int kWrites = 10;
    // Threads count failures here instead of asserting, because a fatal assertion would leave just
    // the thread's own function and not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                LoadBalancer lb =
                    Balancer("t" + std::to_string(t) + "-" + std::to_string(i), {Server("s")});
                if (!db_->Insert(lb).ok()) ++failures;
                // Reading between writes mixes both kinds of access on the shared handle.
                if (!db_->Find<LoadBalancer>({}, Preload::BackendGroupBackends).ok()) ++failures;
            }
        });
    }
    // All threads must have finished before the counts are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 12 threads with 10 writes each give 120 load balancers, and as many servers at one apiece.
    EXPECT_EQ(*db_->Count<LoadBalancer>(), kThreads * kWrites);
    EXPECT_EQ(*db_->Count<models::BackendServer>(), kThreads * kWrites);
}

TEST_P(Transactions, SessionsWhoseConnectionWasLostReconnect) {
    if (!postgres()) GTEST_SKIP() << "an SQLite file has no connection to lose";
    ASSERT_TRUE(db_->Count<User>().ok());
    // Ends the other sessions on this test's database, including those of db_. The query leaves
    // out its own session so that it can finish, and databases of other tests are not touched.
    Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
    // Every pooled session notices its lost connection when leased and reconnects before use.
    for (int i = 0; i < 2 * 8; ++i) {
        auto n = db_->Count<User>();
        EXPECT_TRUE(n.ok()) << n.error().message;
    }
}

QUORVANE_BOTH_DIALECTS(Transactions);

}  // namespace
}  // namespace quorvane::orm::test
