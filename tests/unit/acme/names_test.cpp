// Which names the manager takes: host names only, so that a name never reaches the storage
// paths or the authority in any other shape.

#include <gtest/gtest.h>

#include "internal/platform/acme/manager.hpp"

namespace quorvane::acmetest {
namespace {

TEST(ManagedNames, OnlyHostNamesInLowerCase) {
    auto ok = acme::CheckName("WWW.Example-1.COM");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "www.example-1.com");
    for (const char* bad : {"", "../certs", "a..b", ".a.b", "a.b.", "-a.b", "a-.b", "*.example",
                            "a b.example", "a/b.example", "xn--\xc3\xa9.example"}) {
        auto r = acme::CheckName(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("not a host name"), std::string::npos) << bad;
    }
    EXPECT_FALSE(acme::CheckName(std::string(64, 'a') + ".example"));  // a label of 64
    EXPECT_TRUE(acme::CheckName(std::string(63, 'a') + ".example"));
}

}  // namespace
}  // namespace quorvane::acmetest
