/*
 * Checks which backend each balancing strategy picks, mostly by running a number of picks and
 * comparing the string of one-letter server names. The strategies keep state between picks (a
 * running counter or counts per server), so the order of calls within a test is part of what it
 * checks. Later tests look at that state directly: what an empty or changed list does to it, how
 * least-connections counts rise and fall, and whether concurrent picks keep the totals exact.
 */
#include "internal/engine/strategy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace quorvane::engine {
namespace {

using models::BackendServer;

// Servers named "A", "B", ... with the given weights; the list points into the deque, which
// never moves its elements.
struct Servers {
    // IDs start at 1, so ID - 1 is the position in the list. Use the object where it was built: a
    // copy's list would still point into the first object's records. Names are letters only for
    // short lists; the tests with 100 servers or more compare pointers or counts instead.
    explicit Servers(std::vector<int64_t> weights) {
        for (size_t i = 0; i < weights.size(); ++i) {
            BackendServer s;
            s.ID = i + 1;
            s.Name = std::string(1, static_cast<char>('A' + i));
            s.Weight = weights[i];
            records.push_back(s);
            list.push_back(&records.back());
        }
    }
    std::deque<BackendServer> records;
    BackendList list;
};

std::vector<int64_t> ones(size_t n) {
    return std::vector<int64_t>(n, 1);
}

// Makes n picks and joins the names, with "-" for a pick that found no server. The strategy keeps
// its state, so a second call goes on where the first one ended.
std::string picks(Strategy& s, const BackendList& list, int n, std::string_view ip = "") {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const BackendServer* b = s.Next(list, ip);
        out += b ? b->Name : "-";
    }
    return out;
}

// One letter of expected stands for one pick, so its length also sets how many picks are made.
struct SequenceCase {
    std::string algorithm;
    std::vector<int64_t> weights;
    std::string clientIP;
    std::string expected;
};

class StrategySequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(StrategySequence, PicksInTheDocumentedOrder) {
    const SequenceCase& c = GetParam();
    Servers servers(c.weights);
    auto strategy = NewStrategy(c.algorithm);
    EXPECT_EQ(picks(*strategy, servers.list, static_cast<int>(c.expected.size()), c.clientIP),
              c.expected);
}

// The counter is raised before it is used, so round robin starts at n = 1, the second server.
// Weighted picks take n modulo the weight sum as a slot: with {3, 1}, slots 0-2 are A and slot 3
// is B, so n = 1, 2, 3, 4 gives A, A, B, A. Weights of 0 and -5 count as 1 each, hence BABA.
INSTANTIATE_TEST_SUITE_P(
    All, StrategySequence,
    ::testing::Values(SequenceCase{"round_robin", ones(3), "", "BCABCA"},
                      SequenceCase{"", ones(1), "", "AAAA"},
                      SequenceCase{"weighted_round_robin", {3, 1}, "", "AABAAABA"},
                      SequenceCase{"weighted_round_robin", {0, -5}, "", "BABA"},
                      SequenceCase{"weighted_round_robin", {2, 1}, "", "ABAABA"},
                      // Without CompleteConnection the counts are pick counts.
                      SequenceCase{"least_conn", ones(3), "", "ABCABC"},
                      SequenceCase{"ip_hash", ones(2), "127.0.0.1", "BBBB"},
                      SequenceCase{"ip_hash", ones(3), "127.0.0.1", "CCCC"},
                      SequenceCase{"ip_hash", ones(2), "10.0.0.1", "AAAA"},
                      SequenceCase{"ip_hash", ones(3), "10.0.0.1", "CCCC"},
                      SequenceCase{"ip_hash", ones(3), "", "AAAA"},
                      SequenceCase{"failover", ones(2), "", "AAAA"}));

TEST(IPHash, UsesTheWholeThirtyTwoBitHash) {
    // "127.0.0.1" hashes to 1505998205; a long list shows more of it than position 1 or 2.
    Servers servers(ones(1000));
    IPHash hash;
    // 1505998205 mod 1000 = 205.
    EXPECT_EQ(hash.Next(servers.list, "127.0.0.1"), servers.list[205]);
    // Bytes above 127 count as unsigned: 0xC3 0xA9 gives 195 * 31 + 169 = 6214.
    Servers big(ones(7000));
    // If the bytes were taken as signed, the sum would be negative and land elsewhere.
    EXPECT_EQ(hash.Next(big.list, "\xC3\xA9"), big.list[6214]);
}

// The reference stays valid because type_info objects live until the program ends.
struct AlgorithmCase {
    std::string algorithm;
    const std::type_info& type;
};

class StrategyFactory : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(StrategyFactory, ChoosesByExactName) {
    auto strategy = NewStrategy(GetParam().algorithm);
    // Has to come first: typeid of a dereferenced null pointer throws.
    ASSERT_NE(strategy, nullptr);
    EXPECT_EQ(typeid(*strategy), GetParam().type) << "algorithm '" << GetParam().algorithm << "'";
}

// The last four names differ from a known one in case, in a hyphen or by a trailing blank. None is
// matched loosely; they get round robin, like the empty name.
INSTANTIATE_TEST_SUITE_P(Names, StrategyFactory,
                         ::testing::Values(AlgorithmCase{"ip_hash", typeid(IPHash)},
                                           AlgorithmCase{"failover", typeid(Failover)},
                                           AlgorithmCase{"least_conn", typeid(LeastConnections)},
                                           AlgorithmCase{"weighted_round_robin",
                                                         typeid(WeightedRoundRobin)},
                                           AlgorithmCase{"round_robin", typeid(RoundRobin)},
                                           AlgorithmCase{"", typeid(RoundRobin)},
                                           AlgorithmCase{"LEAST_CONN", typeid(RoundRobin)},
                                           AlgorithmCase{"Failover", typeid(RoundRobin)},
                                           AlgorithmCase{"ip-hash", typeid(RoundRobin)},
                                           AlgorithmCase{"least_conn ", typeid(RoundRobin)}));

class EmptyList : public ::testing::TestWithParam<std::string> {};

TEST_P(EmptyList, ReturnsNoneAndLeavesCountersAlone) {
    Servers servers(ones(3));
    auto strategy = NewStrategy(GetParam());
    picks(*strategy, servers.list, 1, "10.0.0.1");
    // Five is no multiple of the three servers, so a counter that moved on these calls would show.
    // Round robin has used n = 1 and must go on with n = 2, giving CABC; had the five calls
    // counted, it would go on with n = 7 and give BCAB.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(strategy->Next({}, "10.0.0.1"), nullptr);
    // The fresh twin, which never saw the empty list, picks the same second server.
    auto twin = NewStrategy(GetParam());
    picks(*twin, servers.list, 1, "10.0.0.1");
    EXPECT_EQ(picks(*strategy, servers.list, 4, "10.0.0.1"),
              picks(*twin, servers.list, 4, "10.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EmptyList,
                         ::testing::Values("round_robin", "weighted_round_robin", "least_conn",
                                           "ip_hash", "failover"));

TEST(RoundRobin, CounterDoesNotFollowListChanges) {
    Servers three(ones(3));
    Servers two(ones(2));
    RoundRobin rr;
    EXPECT_EQ(picks(rr, three.list, 2), "BC");  // n = 1, 2
    // 3 mod 2 = 1 is B and 4 mod 2 = 0 is A: the same counter runs on and only the modulus
    // changes.
    EXPECT_EQ(picks(rr, two.list, 2), "BA");    // n = 3, 4 over two servers
}

TEST(WeightedRoundRobin, SaturatesAnOverflowingWeightSum) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    Servers servers({kMax, kMax, kMax, 5});
    WeightedRoundRobin wrr;
    // The sum sticks at 2^64-1; the first server owns every slot below 2^63-1.
    EXPECT_EQ(picks(wrr, servers.list, 4), "AAAA");
}

TEST(LeastConnections, NonOverlappingRequestsAlwaysGoFirst) {
    Servers servers(ones(3));
    LeastConnections lc;
    std::string got;
    for (int i = 0; i < 5; ++i) {
        const BackendServer* b = lc.Next(servers.list, "");
        got += b->Name;
        // Brings the count back to 0 before the next pick, so all three servers tie again and the
        // tie goes to the first in the list.
        lc.CompleteConnection(b);
    }
    EXPECT_EQ(got, "AAAAA");
    // B and C were never picked, yet they have a count of 0 rather than none: a pick makes an
    // entry for each server it compares.
    for (const auto* s : servers.list) EXPECT_EQ(lc.Count(s), 0) << s->Name;
}

TEST(LeastConnections, PrefersTheServerWithFewerRequestsInProgress) {
    Servers servers(ones(2));
    LeastConnections lc;
    const BackendList onlyA{servers.list[0]};
    // A list with A alone forces the pick, whatever the counts are.
    lc.Next(onlyA, "");
    lc.Next(onlyA, "");  // two requests in progress at A
    EXPECT_EQ(lc.Next(servers.list, ""), servers.list[1]);
    EXPECT_EQ(lc.Count(servers.list[0]), 2);
    EXPECT_EQ(lc.Count(servers.list[1]), 1);
}

TEST(LeastConnections, CountSurvivesLeavingTheList) {
    Servers servers(ones(2));
    const auto* a = servers.list[0];
    const auto* b = servers.list[1];
    LeastConnections lc;
    EXPECT_EQ(picks(lc, {b}, 10), "BBBBBBBBBB");
    EXPECT_EQ(picks(lc, {a}, 4), "AAAA");  // B is out of the list
    EXPECT_EQ(lc.Count(b), 10);
    // Back in: A takes every pick until it has caught up, then ties go to A first.
    EXPECT_EQ(picks(lc, servers.list, 8), "AAAAAAAB");
}

TEST(LeastConnections, CompleteConnectionOfAnUnseenServerDoesNothing) {
    Servers servers(ones(2));
    LeastConnections lc;
    lc.CompleteConnection(servers.list[1]);
    // No entry was made, and the count did not drop to -1, which would have put B ahead of A in
    // the next pick.
    EXPECT_EQ(lc.Count(servers.list[1]), std::nullopt);
    EXPECT_EQ(lc.Next(servers.list, ""), servers.list[0]);
    EXPECT_EQ(lc.Count(servers.list[1]), 0);
}

TEST(LeastConnections, KeysByRecordIdentityNotID) {
    Servers servers(ones(2));
    servers.records[1].ID = servers.records[0].ID;  // same ID, different records
    LeastConnections lc;
    // Were the count kept by ID, both servers would share one, each pick would be a tie, and the
    // result would be AA.
    EXPECT_EQ(picks(lc, servers.list, 2), "AB");
    EXPECT_EQ(lc.Count(servers.list[0]), 1);
    EXPECT_EQ(lc.Count(servers.list[1]), 1);
}

// Concurrent picks share one counter: no two take the same n, so the split is exact.
TEST(StrategyThreads, CountersSplitPicksExactly) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 6000;  // a multiple of 3 and of 4
    struct Case {
        std::string algorithm;
        std::vector<int64_t> weights;
        std::vector<int> share;  // per server, out of sum(share)
    };
    for (const Case& c :
         {Case{"round_robin", ones(3), {1, 1, 1}}, Case{"weighted_round_robin", {3, 1}, {3, 1}}}) {
        Servers servers(c.weights);
        auto strategy = NewStrategy(c.algorithm);
        // Each thread writes to its own row, so the tallies need no lock; the rows are added up
        // after the join.
        std::vector<std::vector<int>> hits(kThreads, std::vector<int>(servers.list.size()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    ++hits[t][strategy->Next(servers.list, "")->ID - 1];
                }
            });
        }
        for (auto& th : threads) th.join();
        int shares = 0;
        for (int s : c.share) shares += s;
        for (size_t s = 0; s < servers.list.size(); ++s) {
            int total = 0;
            for (const auto& h : hits) total += h[s];
            // 48000 picks in all: 16000 for each of the three equal servers, and 36000 to 12000
            // for weights 3 and 1. Whole cycles leave no remainder, so a single repeated or
            // skipped n would break the equality.
            EXPECT_EQ(total, kThreads * kPerThread / shares * c.share[s]) << c.algorithm << s;
        }
    }
}

// Many threads see many servers for the first time at once: each server must get exactly one
// count (no entry made twice, none lost when the map grows), and completions bring all to 0.
TEST(StrategyThreads, LeastConnectionsEntriesAreMadeOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    Servers servers(ones(100));
    LeastConnections lc;
    std::vector<std::thread> threads;
    std::atomic<int64_t> inFlightPicks{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Rotated sub-lists, so threads meet servers in different orders.
                BackendList list;
                for (size_t i = 0; i < 10; ++i) {
                    // The start moves by 7 each round, and 7 and 100 share no factor, so each
                    // thread's 200 rounds start at every server. That is why each server must have
                    // a count at the end. Thread 1 in round 1 starts at 13 + 7 = 20 and lists
                    // positions 20 to 29.
                    list.push_back(servers.list[(t * 13 + r * 7 + i) % servers.list.size()]);
                }
                const BackendServer* b = lc.Next(list, "");
                // Even rounds finish their request and odd rounds leave it in progress, so 8
                // threads with 100 odd rounds each leave 800 to be found in the counts.
                if (r % 2 == 0) {
                    lc.CompleteConnection(b);
                } else {
                    inFlightPicks.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    int64_t total = 0;
    for (const auto* s : servers.list) {
        const auto count = lc.Count(s);
        ASSERT_TRUE(count.has_value()) << s->ID;
        EXPECT_GE(*count, 0);
        total += *count;
    }
    EXPECT_EQ(total, inFlightPicks.load());
}

}  // namespace
}  // namespace quorvane::engine
