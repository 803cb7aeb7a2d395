/*
 * Checks how a load balancer instance turns its configured servers into the list of usable
 * backends, and how it picks a strategy, keeps its ACME texts, stops and parses ports. The helpers
 * build a record, the instance takes it with a fake health source or none, and updateBackends then
 * publishes a list that the tests read back as ids. The failover and critical outcomes are read
 * from the process-wide log, which all tests here share, so tests that look there use load
 * balancer names of their own.
 */
#include "internal/engine/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/engine/logs.hpp"
#include "tests/unit/engine/start_result.hpp"

namespace quorvane::engine {
namespace {

// Health source with a fixed answer: an id in the set is down and any other id is up, so a server
// that was never mentioned counts as healthy.
class FakeHealth final : public BackendHealth {
  public:
    explicit FakeHealth(std::set<uint64_t> down) : down_(std::move(down)) {}
    bool IsHealthy(uint64_t id) const override { return !down_.contains(id); }

  private:
    std::set<uint64_t> down_;
};

// The name and port follow from the id, so server(3) is "s3" on port 1003. The id alone is enough
// to recognise a server in the results.
models::BackendServer server(uint64_t id, bool enabled = true, bool backup = false) {
    models::BackendServer s;
    s.ID = id;
    s.Name = "s" + std::to_string(id);
    s.Address = "127.0.0.1";
    s.Port = 1000 + static_cast<int64_t>(id);
    s.Enabled = enabled;
    s.Backup = backup;
    return s;
}

// Every record has ID 1, so only the name tells the log messages of different tests apart.
models::LoadBalancer record(std::string name, std::vector<models::BackendServer> servers) {
    models::LoadBalancer lb;
    lb.ID = 1;
    lb.Name = std::move(name);
    lb.Protocol = "tcp";
    lb.BackendGroup.Backends = std::move(servers);
    return lb;
}

// Needs an earlier updateBackends call: before it currentBackends is null, and this helper
// dereferences it without a check. The order of the list is kept.
std::vector<uint64_t> ids(const LoadBalancerInstance& instance) {
    std::vector<uint64_t> out;
    for (const models::BackendServer* s : *instance.currentBackends()) out.push_back(s->ID);
    return out;
}

// Compares level and whole message exactly, so a changed wording or a missing prefix counts as not
// logged. It searches everything the shared log still holds, including entries from earlier tests.
bool logged(const std::string& level, const std::string& message) {
    auto logs = Logger().GetLogs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const LogEntry& e) { return e.Level == level && e.Message == message; });
}

// One row of the selection table. The ids in down drive the fake health source, while Enabled and
// Backup are set on the servers themselves.
struct BackendCase {
    std::string name;
    std::vector<models::BackendServer> servers;
    std::set<uint64_t> down;
    std::vector<uint64_t> expected;
    bool failover;  // the failover warning is logged
    bool critical;  // the critical error is logged
};

void PrintTo(const BackendCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateBackends : public ::testing::TestWithParam<BackendCase> {};

// The case name becomes part of the load balancer name, which keeps a warning logged by one case
// from satisfying the check of another.
TEST_P(UpdateBackends, ChoosesUsableServersInListOrder) {
    const BackendCase& c = GetParam();
    const std::string lbName = "lb-" + c.name;
    LoadBalancerInstance instance(record(lbName, c.servers), nullptr,
                                  std::make_shared<FakeHealth>(c.down));
    // No list exists until the first recomputation, which is different from the empty list
    // published when nothing is usable.
    EXPECT_EQ(instance.currentBackends(), nullptr);
    instance.updateBackends();
    EXPECT_EQ(ids(instance), c.expected);
    EXPECT_EQ(logged("WARN", "[FAILOVER] " + lbName +
                                 ": all primary backends DOWN, switching to backup nodes"),
              c.failover);
    EXPECT_EQ(
        logged("ERROR", "[CRITICAL] " + lbName + ": ALL backends (primary + backup) are DOWN"),
        c.critical);
}

// Disabled and down primaries are treated alike: with server 1 disabled and nothing down, backup 4
// is chosen and the failover warning is logged. A list with only backups also counts as failover.
// When the backups are unusable too, as in all_down, the result is empty and only the critical
// error is logged, not the warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBackends,
    ::testing::Values(
        BackendCase{"one_primary_down",
                    {server(1), server(2), server(3), server(4, true, true)},
                    {2},
                    {1, 3},
                    false,
                    false},
        BackendCase{"all_primaries_down",
                    {server(1), server(2), server(4, true, true)},
                    {1, 2},
                    {4},
                    true,
                    false},
        BackendCase{
            "primaries_disabled", {server(1, false), server(4, true, true)}, {}, {4}, true, false},
        BackendCase{"only_backups",
                    {server(4, true, true), server(5, true, true)},
                    {},
                    {4, 5},
                    true,
                    false},
        BackendCase{"disabled_backup_never_used",
                    {server(1), server(4, false, true)},
                    {1},
                    {},
                    false,
                    true},
        BackendCase{"all_down", {server(1), server(4, true, true)}, {1, 4}, {}, false, true},
        BackendCase{"no_servers", {}, {}, {}, false, true},
        BackendCase{"never_probed_counts_as_up", {server(7), server(8)}, {}, {7, 8}, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(UpdateBackendsTest, NoGroupLoadedGivesEmptyListAndCriticalEntry) {
    models::LoadBalancer lb = record("lb-no-group", {});
    // Makes the backend list absent rather than empty. The no_servers case covers the empty one,
    // and both must end in an empty published list.
    lb.BackendGroup.Backends.reset();
    LoadBalancerInstance instance(lb, nullptr, nullptr);
    instance.updateBackends();
    EXPECT_TRUE(instance.currentBackends()->empty());
    EXPECT_TRUE(
        logged("ERROR", "[CRITICAL] lb-no-group: ALL backends (primary + backup) are DOWN"));
}

// With a null health source only the Enabled flag decides, so server 1 stays and the disabled
// server 2 is dropped.
TEST(UpdateBackendsTest, WithoutHealthCheckerEveryEnabledServerIsUsable) {
    LoadBalancerInstance instance(record("lb-no-checker", {server(1), server(2, false)}), nullptr,
                                  nullptr);
    instance.updateBackends();
    EXPECT_EQ(ids(instance), std::vector<uint64_t>{1});
}

TEST(UpdateBackendsTest, EntriesPointIntoTheInstancesOwnConfig) {
    LoadBalancerInstance instance(record("lb-identity", {server(1), server(2)}), nullptr, nullptr);
    instance.updateBackends();
    // Holding the first list across the second recomputation keeps its address in use, so the
    // inequality below cannot be spoiled by a reused allocation.
    auto first = instance.currentBackends();
    instance.updateBackends();
    auto second = instance.currentBackends();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0], &(*instance.Config.BackendGroup.Backends)[0]);
    EXPECT_EQ(*first, *second);  // the same record objects at every recomputation
    EXPECT_NE(first, second);    // each recomputation publishes a new list
}

// The match is case-sensitive and exact: "IP_HASH" and "least-conn" are not recognised and get
// round robin, as does an empty name.
TEST(InstanceTest, StrategyFollowsAlgorithmExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ip_hash", typeid(IPHash).name()},
        {"failover", typeid(Failover).name()},
        {"least_conn", typeid(LeastConnections).name()},
        {"weighted_round_robin", typeid(WeightedRoundRobin).name()},
        {"round_robin", typeid(RoundRobin).name()},
        {"", typeid(RoundRobin).name()},
        {"IP_HASH", typeid(RoundRobin).name()},
        {"least-conn", typeid(RoundRobin).name()},
    };
    for (const auto& [algorithm, type] : cases) {
        models::LoadBalancer lb = record("lb-alg", {});
        lb.Algorithm = algorithm;
        LoadBalancerInstance instance(lb, nullptr, nullptr);
        // typeid on the returned reference gives the dynamic type of the strategy, which is what
        // the table lists.
        EXPECT_EQ(typeid(instance.strategy()).name(), type) << algorithm;
    }
}

TEST(InstanceTest, ACMETextsStartEmptyAndAreReplacedIndependently) {
    LoadBalancerInstance instance(record("lb-acme", {}), nullptr, nullptr);
    EXPECT_EQ(instance.GetACMEStatus(), "");
    EXPECT_EQ(instance.GetACMEError(), "");
    instance.SetACMEStatus("error");
    EXPECT_EQ(instance.GetACMEStatus(), "error");
    EXPECT_EQ(instance.GetACMEError(), "");
    instance.SetACMEError("no such host");
    EXPECT_EQ(instance.GetACMEError(), "no such host");
}

// The stop request has to be remembered, since here it arrives before Start is called and a later
// Start must still see it.
TEST(InstanceTest, StopBeforeStartMakesStartReturnAtOnce) {
    LoadBalancerInstance instance(record("lb-stopped", {server(1)}), nullptr, nullptr);
    instance.Stop();
    instance.Stop();  // more than once is harmless
    EXPECT_TRUE(testing::StartResult(instance).get().ok());
    EXPECT_EQ(instance.currentBackends(), nullptr);  // nothing ran
}

// Leading blanks and a sign are accepted and parsing ends at the first non-digit, so "12abc" gives
// 12. No port range is applied, as "-5" gives -5. A number too large for the result type gives 0
// instead of the nearest limit.
TEST(ParsePortTest, LeadingDecimalNumberOrZero) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"8080", 8080}, {"", 0},       {"  443", 443},   {"+80", 80},
        {"-5", -5},     {"12abc", 12}, {"abc", 0},       {" x1", 0},
        {"-", 0},       {"0", 0},      {"65535", 65535}, {"99999999999999999999", 0},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parsePort(text), port) << '"' << text << '"';
}

}  // namespace
}  // namespace quorvane::engine
