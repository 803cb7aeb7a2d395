#include "internal/platform/http/proxy_env.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

struct Case {
    const char* name;
    ProxyEnvironment env;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* proxyHost;  // nullptr: no proxy
    uint16_t proxyPort = 0;
};

TEST(ProxyFor, ChoosesByScheme_NoProxyAndLoopback) {
    const ProxyEnvironment both{"http://hp.example:3128", "http://sp.example:8443", ""};
    const Case cases[] = {
        {"http uses HTTP_PROXY", both, "http", "10.1.2.3", 80, "hp.example", 3128},
        {"https uses HTTPS_PROXY", both, "https", "10.1.2.3", 443, "sp.example", 8443},
        {"nothing configured", {}, "http", "10.1.2.3", 80, nullptr},
        {"HTTP_PROXY not used for https",
         {"http://hp:1", "", ""},
         "https",
         "10.1.2.3",
         443,
         nullptr},
        {"no scheme means http, default port",
         {"hp.example", "", ""},
         "http",
         "b.example",
         80,
         "hp.example",
         80},
        {"host:port without scheme",
         {"hp.example:3128", "", ""},
         "http",
         "b.example",
         80,
         "hp.example",
         3128},
        {"IPv6 proxy",
         {"http://[2001:db8::5]:8080", "", ""},
         "http",
         "b.example",
         80,
         "2001:db8::5",
         8080},
        {"loopback v4 never proxied", both, "http", "127.0.0.1", 80, nullptr},
        {"anywhere in 127/8", both, "https", "127.45.6.7", 443, nullptr},
        {"loopback v6 never proxied", both, "http", "[::1]", 80, nullptr},
        {"v4-mapped loopback", both, "http", "::ffff:127.0.0.1", 80, nullptr},
        {"localhost never proxied", both, "http", "localhost", 80, nullptr},
        {"upper-case LOCALHOST", both, "http", "LOCALHOST", 80, nullptr},
        {"NO_PROXY star", {"http://hp:1", "", "*"}, "http", "b.example", 80, nullptr},
        {"NO_PROXY domain matches itself",
         {"http://hp:1", "", "b.example"},
         "http",
         "b.example",
         80,
         nullptr},
        {"NO_PROXY domain matches subdomain",
         {"http://hp:1", "", "example.com"},
         "http",
         "api.example.com",
         80,
         nullptr},
        {"NO_PROXY domain needs a dot boundary",
         {"http://hp:1", "", "example.com"},
         "http",
         "badexample.com",
         80,
         "hp",
         1},
        {"NO_PROXY leading dot: subdomains only",
         {"http://hp:1", "", ".example.com"},
         "http",
         "example.com",
         80,
         "hp",
         1},
        {"NO_PROXY leading dot matches subdomain",
         {"http://hp:1", "", ".example.com"},
         "http",
         "a.example.com",
         80,
         nullptr},
        {"NO_PROXY star-dot",
         {"http://hp:1", "", "*.example.com"},
         "http",
         "a.example.com",
         80,
         nullptr},
        {"NO_PROXY list with spaces and case",
         {"http://hp:1", "", " foo.org , B.Example "},
         "http",
         "b.example",
         80,
         nullptr},
        {"NO_PROXY port must match",
         {"http://hp:1", "", "b.example:8080"},
         "http",
         "b.example",
         80,
         "hp",
         1},
        {"NO_PROXY port matches",
         {"http://hp:1", "", "b.example:8080"},
         "http",
         "b.example",
         8080,
         nullptr},
        {"NO_PROXY IP", {"http://hp:1", "", "10.0.0.7"}, "http", "10.0.0.7", 80, nullptr},
        {"NO_PROXY IP other address",
         {"http://hp:1", "", "10.0.0.7"},
         "http",
         "10.0.0.8",
         80,
         "hp",
         1},
        {"NO_PROXY CIDR v4", {"http://hp:1", "", "10.0.0.0/8"}, "http", "10.200.1.1", 80, nullptr},
        {"NO_PROXY CIDR v4 outside",
         {"http://hp:1", "", "10.0.0.0/8"},
         "http",
         "11.0.0.1",
         80,
         "hp",
         1},
        {"NO_PROXY CIDR v6",
         {"http://hp:1", "", "2001:db8::/32"},
         "http",
         "[2001:db8:1::9]",
         80,
         nullptr},
        {"NO_PROXY bracketed v6 with port",
         {"http://hp:1", "", "[2001:db8::1]:80"},
         "http",
         "[2001:db8::1]",
         80,
         nullptr},
        {"NO_PROXY empty entries ignored",
         {"http://hp:1", "", ",,"},
         "http",
         "b.example",
         80,
         "hp",
         1},
    };
    for (const auto& c : cases) {
        auto got = ProxyFor(c.env, c.scheme, c.host, c.port);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        if (c.proxyHost == nullptr) {
            EXPECT_FALSE(got->has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got->has_value()) << c.name;
        EXPECT_EQ((*got)->host, c.proxyHost) << c.name;
        EXPECT_EQ((*got)->port, c.proxyPort) << c.name;
    }
}

TEST(ProxyFor, KeepsCredentialsOfTheProxyURL) {
    auto got =
        ProxyFor({"http://al%40ice:s3cret@hp.example:3128", "", ""}, "http", "b.example", 80);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->userinfo, "al%40ice:s3cret");
}

TEST(ProxyFor, UnusableProxySettingsFailTheRequest) {
    const struct {
        const char* proxy;
        const char* error;
    } cases[] = {
        {"socks5://hp.example:1080", "proxyconnect: unsupported proxy scheme \"socks5\""},
        {"http://hp.example:99999",
         "invalid proxy address \"http://hp.example:99999\": invalid port"},
    };
    for (const auto& c : cases) {
        auto got = ProxyFor({c.proxy, "", ""}, "http", "b.example", 80);
        ASSERT_FALSE(got.ok()) << c.proxy;
        EXPECT_EQ(got.error().message, c.error);
    }
    // A loopback destination never looks at the proxy setting at all.
    EXPECT_TRUE(ProxyFor({"socks5://hp:1", "", ""}, "http", "127.0.0.1", 80).ok());
}

}  // namespace
}  // namespace quorvane::http
