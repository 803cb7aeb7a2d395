// The header list and the pieces of the proxy that work on fields alone.

#include <gtest/gtest.h>

#include "internal/platform/http/h1_target.hpp"
#include "internal/platform/http/hop_headers.hpp"
#include "internal/platform/http/reverse_proxy.hpp"

namespace quorvane::http {
namespace {

Headers Make(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (const auto& [n, v] : fields) h.Add(n, v);
    return h;
}

std::string Dump(const Headers& h) {
    std::string out;
    for (const auto& f : h) out += f.name + "=" + f.value + ";";
    return out;
}

TEST(Headers, KeepOrderAndDuplicatesAndCompareNamesWithoutCase) {
    Headers h = Make({{"Accept", "a"}, {"X-Tag", "1"}, {"accept", "b"}, {"X-Tag", "2"}});
    EXPECT_EQ(h.Get("ACCEPT"), "a");
    EXPECT_EQ(h.Joined("accept"), "a, b");
    h.Set("x-tag", "3");  // one field, where the first was
    EXPECT_EQ(Dump(h), "Accept=a;X-Tag=3;accept=b;");
    h.Remove("ACCEPT");
    EXPECT_EQ(Dump(h), "X-Tag=3;");
    EXPECT_FALSE(h.Has("Accept"));
    EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Headers, FindTokensInCommaLists) {
    struct Case {
        const char* value;
        const char* token;
        bool found;
    };
    const std::vector<Case> cases = {
        {"keep-alive, Upgrade", "upgrade", true},  {"Upgrade", "Upgrade", true},
        {" upgrade ,x", "UPGRADE", true},          {"upgraded", "upgrade", false},
        {"gzip, trailers;q=1", "trailers", false}, {"", "upgrade", false},
    };
    for (const auto& c : cases) {
        Headers h = Make({{"Connection", c.value}});
        EXPECT_EQ(h.ContainsToken("connection", c.token), c.found) << c.value << " / " << c.token;
    }
}

TEST(HopByHop, RemovesFixedAndConnectionNamedFields) {
    Headers h = Make({{"Connection", "keep-alive, X-A"},
                      {"Connection", "x-b"},
                      {"X-A", "1"},
                      {"X-B", "2"},
                      {"Keep-Alive", "5"},
                      {"Proxy-Connection", "x"},
                      {"Proxy-Authenticate", "x"},
                      {"Proxy-Authorization", "x"},
                      {"Te", "trailers"},
                      {"Trailer", "X-Sum"},
                      {"Transfer-Encoding", "chunked"},
                      {"Upgrade", "websocket"},
                      {"X-Kept", "yes"},
                      {"Content-Length", "3"}});
    RemoveHopByHop(h);
    EXPECT_EQ(Dump(h), "X-Kept=yes;Content-Length=3;");
}

TEST(HopByHop, UpgradeTypeNeedsTheConnectionToken) {
    EXPECT_EQ(UpgradeType(Make({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}})),
              "websocket");
    EXPECT_EQ(UpgradeType(Make({{"Upgrade", "websocket"}})), "");
    EXPECT_EQ(UpgradeType(Make({{"Connection", "keep-alive"}, {"Upgrade", "h2c"}})), "");
}

TEST(ForwardedFor, AppendsTheClientToEveryEarlierValue) {
    struct Case {
        Headers before;
        const char* after;
    };
    const std::vector<Case> cases = {
        {Make({}), "192.0.2.1"},
        {Make({{"X-Forwarded-For", "203.0.113.7"}}), "203.0.113.7, 192.0.2.1"},
        {Make({{"X-Forwarded-For", "a"}, {"x-forwarded-for", "b, c"}}), "a, b, c, 192.0.2.1"},
        {Make({{"X-Forwarded-For", ""}}), ", 192.0.2.1"},
    };
    for (auto c : cases) {
        AppendForwardedFor(c.before, "192.0.2.1");
        EXPECT_EQ(c.before.Joined("X-Forwarded-For"), c.after);
        EXPECT_EQ(c.before.size(), 1u);
    }
}

TEST(RequestHead, TargetsAndHostsAsTheProxySeesThem) {
    struct Case {
        const char* target;
        Headers fields;
        unsigned version;
        const char* host;
        const char* path;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"/a?b=1", Make({{"Host", "h:8"}}), 11, "h:8", "/a?b=1", nullptr},
        {"http://other.example:81/x?y", Make({{"Host", "other.example:81"}}), 11,
         "other.example:81", "/x?y", nullptr},
        {"https://other.example", Make({}), 10, "other.example", "/", nullptr},
        {"http://other.example?q=1", Make({{"Host", "other.example"}}), 11, "other.example",
         "/?q=1", nullptr},
        {"http://other.example/", Make({{"Host", "h"}}), 11, "", "",
         "Host header does not match the request target"},
        {"*", Make({{"Host", "h"}}), 11, "", "", "invalid request target"},  // OPTIONS only
        {"/old", Make({}), 10, "", "/old", nullptr},
        {"/", Make({}), 11, "", "", "missing required Host header"},
        {"/", Make({{"Host", "a"}, {"host", "b"}}), 11, "", "", "too many Host headers"},
    };
    for (const auto& c : cases) {
        Request r;
        auto problem = FillRequestHead(r, "GET", c.target, c.fields, c.version);
        if (c.problem) {
            EXPECT_EQ(problem.value_or(""), c.problem) << c.target;
            continue;
        }
        EXPECT_FALSE(problem) << c.target << ": " << *problem;
        EXPECT_EQ(r.host, c.host) << c.target;
        EXPECT_EQ(r.target, c.path) << c.target;
        EXPECT_TRUE(r.authority.empty()) << c.target;
        EXPECT_FALSE(r.headers.Has("Host")) << c.target;
        EXPECT_EQ(r.URL(), c.path) << c.target;  // nowhere to go before the director
    }
}

TEST(RequestHead, KeepsEveryFieldButHostInItsOrder) {
    Request r;
    const auto problem = FillRequestHead(
        r, "GET", "/", Make({{"Accept", "*/*"}, {"host", "h:8"}, {"X-A", "1"}, {"x-a", "2"}}), 11);
    ASSERT_FALSE(problem) << *problem;
    EXPECT_EQ(r.host, "h:8");
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& f : r.headers) kept.emplace_back(f.name, f.value);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Accept", "*/*"}, {"X-A", "1"}, {"x-a", "2"}};
    EXPECT_EQ(kept, want);
}

}  // namespace
}  // namespace quorvane::http
