// The fields of an HTTP/2 or HTTP/3 request head mapped onto the proxy core's request.

#include "internal/platform/http/request_fields.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

TEST(RequestFields, HostBesideAuthorityMustNameTheSameAuthority) {
    struct Case {
        const char* authority;  // null: not sent
        const char* host;
        bool malformed;
        const char* expected;  // request.host
    };
    const std::vector<Case> cases = {
        {"a.test:8443", "a.test:8443", false, "a.test:8443"},
        {"a.test", "b.test", true, ""},
        {"a.test:8443", "a.test:9443", true, ""},
        {"a.test", "a.test:443", true, ""},  // as HTTP/1.1 compares them: the text, not the URL
        {"A.Test:8443", "a.test:8443", false, "A.Test:8443"},  // host names have no case
        {"[::1]:8443", "[::1]:8443", false, "[::1]:8443"},
        {"a.test", nullptr, false, "a.test"},
        {nullptr, "a.test", false, "a.test"},
        {nullptr, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        Request request;
        RequestFields fields;
        fields.Add(request, ":method", "GET");
        fields.Add(request, ":scheme", "https");
        if (c.authority) fields.Add(request, ":authority", c.authority);
        fields.Add(request, ":path", "/p");
        if (c.host) fields.Add(request, "host", c.host);
        fields.Add(request, "accept", "*/*");
        const std::string label =
            std::string(c.authority ? c.authority : "-") + " / " + (c.host ? c.host : "-");
        EXPECT_EQ(fields.Malformed(), c.malformed) << label;
        if (!c.malformed) {
            EXPECT_EQ(request.host, c.expected) << label;
        }
        EXPECT_FALSE(request.headers.Has("host")) << label;
        EXPECT_EQ(request.headers.Get("accept"), "*/*") << label;
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/p");
    }
}

}  // namespace
}  // namespace quorvane::http
