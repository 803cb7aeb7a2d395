// What becomes of each shape of HTTP/1.x request head: served (with the body framing the
// proxy then reads) or refused with a status, before anything of it goes on.

#include "internal/platform/http/h1_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace quorvane::http {
namespace {

// Outcome of one head. Besides 0 and the refusal statuses, Judge uses -1 for a head that stopped
// before its blank line. The members after detail are filled in only for a served request and
// otherwise keep their defaults, so tests check status before reading them.
struct Verdict {
    int status = 0;  // 0: served
    std::string detail;
    // Empty both for a chunked body and for no body at all; chunked tells the two apart.
    std::optional<std::uint64_t> length;  // of the body when served
    bool chunked = false;
    std::string host, target;
    Headers headers;
};

// Feeds the head to a parser as the server does (1 MiB head limit) and judges it.
Verdict Judge(const std::string& head) {
    RequestParser parser;
    // Both limits must be set before the first put. The 4096 bytes come on top of the 1 MiB,
    // giving 1052672, which the X-Big case exceeds with a value of 1126400 bytes.
    parser.header_limit((1u << 20) + 4096);
    // Beast caps request bodies by default and would refuse a large Content-Length as soon as the
    // head is parsed; the case with 18446744073709551615 needs the cap gone.
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // put may take only part of what it is given, so used marks where the next call resumes. The
    // loop ends with the head, since no body is needed to judge the framing.
    while (!parser.is_header_done() && !ec) {
        used += parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
    }
    Verdict v;
    // The whole head has been offered by now, so need_more means the test text itself lacks its
    // end. No case expects -1, which keeps such a slip from passing as a refusal.
    if (ec == boost::beast::http::error::need_more) {
        v.status = -1;
        v.detail = "head incomplete";
        return v;
    }
    Request request;
    // The parse error goes in along with the parser, so syntax errors found while parsing and
    // rules checked afterwards both come back as a refusal. Without one, request holds the
    // admitted head.
    if (auto refusal = AdmitRequestHead(ec, parser, request)) {
        v.status = refusal->status;
        v.detail = refusal->detail;
        return v;
    }
    v.chunked = parser.chunked();
    // With nothing to read after the head the parser is already done and length stays empty. A
    // head without framing fields therefore gives no length, while Content-Length: 5 gives 5.
    if (!parser.is_done() && !v.chunked) v.length = parser.content_length().value_or(0);
    v.host = request.host;
    v.target = request.target;
    v.headers = request.headers;
    return v;
}

// The method is POST despite the name. Each field must bring its own CRLF, as only the closing
// blank line is added here; a field without one would run into that line.
std::string Get(const std::string& fields, const std::string& version = "HTTP/1.1") {
    return "POST /p " + version + "\r\n" + fields + "\r\n";
}

TEST(H1Framing, BodyFramingOfEveryShape) {
    struct Case {
        const char* name;
        std::string head;
        int status;
        std::optional<std::uint64_t> length;  // when served
        bool chunked;
    };
    // HTTP/1.1 requires a Host, so leaving it out would earn a 400 and hide the framing result
    // under test. The HTTP/1.0 cases can go without.
    const std::string host = "Host: a\r\n";
    // The largest 64-bit value, 18446744073709551615, is served as a length and one more is
    // refused. In the NUL case the explicit size of 10 keeps the string from ending at the NUL:
    // six characters up to the 1, then the NUL, the 2, CR and LF. An octal escape takes at most
    // three digits, so that 2 stays a character of its own.
    const std::vector<Case> cases = {
        {"no body", Get(host), 0, std::nullopt, false},
        {"length", Get(host + "Content-Length: 5\r\n"), 0, 5, false},
        {"chunked", Get(host + "Transfer-Encoding: chunked\r\n"), 0, std::nullopt, true},
        {"chunked in capitals", Get(host + "Transfer-Encoding: CHUNKED\r\n"), 0, std::nullopt,
         true},
        {"empty list elements", Get(host + "Transfer-Encoding: , chunked ,\r\n"), 0, std::nullopt,
         true},
        // Transfer-Encoding that does not end in chunked leaves the length unknown: the body
        // would be read as the next request.
        {"identity", Get(host + "Transfer-Encoding: identity\r\n"), 400, {}, false},
        {"unknown coding", Get(host + "Transfer-Encoding: x-smuggle\r\n"), 400, {}, false},
        {"chunked then gzip", Get(host + "Transfer-Encoding: chunked, gzip\r\n"), 400, {}, false},
        {"empty value", Get(host + "Transfer-Encoding: \r\n"), 400, {}, false},
        {"chunked twice in one field",
         Get(host + "Transfer-Encoding: chunked, chunked\r\n"),
         400,
         {},
         false},
        {"chunked twice in two fields",
         Get(host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         400,
         {},
         false},
        {"chunked with a parameter",
         Get(host + "Transfer-Encoding: chunked;q=1\r\n"),
         400,
         {},
         false},
        // A coding under chunked is one the proxy cannot undo for the backend.
        {"gzip then chunked", Get(host + "Transfer-Encoding: gzip, chunked\r\n"), 501, {}, false},
        {"gzip and chunked fields",
         Get(host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
         501,
         {},
         false},
        {"folded coding list",
         Get(host + "Transfer-Encoding: gzip,\r\n chunked\r\n"),
         501,
         {},
         false},
        // Both framings at once, in either order and with any coding: refused.
        {"chunked and length",
         Get(host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
         400,
         {},
         false},
        {"length and chunked",
         Get(host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
         400,
         {},
         false},
        {"identity and length",
         Get(host + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n"),
         400,
         {},
         false},
        {"chunked on HTTP/1.0", Get("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400, {}, false},
        {"chunked and length on HTTP/1.0",
         Get("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0"),
         400,
         {},
         false},
        // Content-Length: one value, however often repeated; digits only, within 64 bits.
        {"same length listed twice", Get(host + "Content-Length: 5, 5\r\n"), 0, 5, false},
        {"same length in two fields", Get(host + "Content-Length: 5\r\nContent-Length: 5\r\n"), 0,
         5, false},
        {"differing lengths",
         Get(host + "Content-Length: 5\r\nContent-Length: 6\r\n"),
         400,
         {},
         false},
        {"differing list", Get(host + "Content-Length: 5, 6\r\n"), 400, {}, false},
        {"trailing comma", Get(host + "Content-Length: 5,\r\n"), 400, {}, false},
        {"two numbers", Get(host + "Content-Length: 5 5\r\n"), 400, {}, false},
        {"signed", Get(host + "Content-Length: +5\r\n"), 400, {}, false},
        {"negative", Get(host + "Content-Length: -1\r\n"), 400, {}, false},
        {"hex", Get(host + "Content-Length: 0x5\r\n"), 400, {}, false},
        {"not a number", Get(host + "Content-Length: five\r\n"), 400, {}, false},
        {"empty length", Get(host + "Content-Length: \r\n"), 400, {}, false},
        {"overflow", Get(host + "Content-Length: 18446744073709551616\r\n"), 400, {}, false},
        {"largest", Get(host + "Content-Length: 18446744073709551615\r\n"), 0,
         18446744073709551615u, false},
        // Line syntax.
        {"space before colon", Get(host + "Content-Length : 5\r\n"), 400, {}, false},
        {"tab before colon", Get(host + "Transfer-Encoding\t: chunked\r\n"), 400, {}, false},
        {"field starting with a blank", "POST /p HTTP/1.1\r\n Host: a\r\n\r\n", 400, {}, false},
        {"empty field name", Get(host + ": x\r\n"), 400, {}, false},
        {"bare LF", "POST /p HTTP/1.1\nHost: a\nContent-Length: 5\n\n", 400, {}, false},
        {"bare LF in a field", Get(host + "X-A: 1\nContent-Length: 5\r\n"), 400, {}, false},
        {"bare CR in a field", Get(host + "X-A: 1\rContent-Length: 5\r\n"), 400, {}, false},
        {"NUL in a value", Get(host + std::string("X-A: 1\0002\r\n", 10)), 400, {}, false},
        {"HTTP/2.0 request line", Get(host, "HTTP/2.0"), 400, {}, false},
        {"space in the target", "POST /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400, {}, false},
        {"head over 1 MiB",
         Get(host + "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"),
         431,
         {},
         false},
    };
    for (const auto& c : cases) {
        const Verdict v = Judge(c.head);
        EXPECT_EQ(v.status, c.status) << c.name << ": " << v.detail;
        // A refused head has no framing to compare, and a wrong status has been reported above, so
        // comparing defaults would only add misleading failures.
        if (c.status != 0 || v.status != 0) continue;
        EXPECT_EQ(v.length, c.length) << c.name;
        EXPECT_EQ(v.chunked, c.chunked) << c.name;
    }
}

TEST(H1Framing, ObsoleteLineFoldingBecomesASpace) {
    // The CRLF and the tab after it collapse into one space. The folded coding list in the test
    // above has to be joined the same way to earn its 501.
    const Verdict v = Judge(Get("Host: a\r\nX-Folded: one\r\n\ttwo\r\n"));
    ASSERT_EQ(v.status, 0) << v.detail;
    EXPECT_EQ(v.headers.Get("X-Folded"), "one two");
}

TEST(H1Framing, HostAndTarget) {
    struct Case {
        const char* name;
        std::string head;
        int status;
        std::string host, target;  // when served
    };
    // Takes the whole request line, because these cases vary method, target and version. Empty
    // fields leave just that line and the blank one, which is how a missing Host is made.
    auto req = [](const std::string& line, const std::string& fields) {
        return line + "\r\n" + fields + "\r\n";
    };
    // An absolute target is split, for example into host a.example:81 and target /p?q. Its host is
    // compared with the Host field ignoring case, and the target's spelling is the one kept. With
    // no path, ?q becomes /?q. Ports pass up to 65535, and 000080 is refused although it equals
    // 80. The 99999 case repeats the port in Host, so the two agree and only the port can cause
    // the refusal. Two equal Hosts are refused, unlike two equal Content-Length fields.
    const std::vector<Case> cases = {
        {"name and port", req("GET /x HTTP/1.1", "Host: shop.example:8443\r\n"), 0,
         "shop.example:8443", "/x"},
        {"IPv6 literal", req("GET / HTTP/1.1", "Host: [::1]:8080\r\n"), 0, "[::1]:8080", "/"},
        {"empty Host", req("GET / HTTP/1.1", "Host: \r\n"), 0, "", "/"},
        {"no Host on HTTP/1.0", req("GET / HTTP/1.0", ""), 0, "", "/"},
        {"no Host on HTTP/1.1", req("GET / HTTP/1.1", ""), 400, "", ""},
        {"two Hosts", req("GET / HTTP/1.1", "Host: a\r\nHost: a\r\n"), 400, "", ""},
        {"space", req("GET / HTTP/1.1", "Host: a b\r\n"), 400, "", ""},
        {"tab", req("GET / HTTP/1.1", "Host: a\tb\r\n"), 400, "", ""},
        {"slash", req("GET / HTTP/1.1", "Host: a/b\r\n"), 400, "", ""},
        {"userinfo", req("GET / HTTP/1.1", "Host: u@a\r\n"), 400, "", ""},
        {"highest port", req("GET / HTTP/1.1", "Host: a-1.example:65535\r\n"), 0,
         "a-1.example:65535", "/"},
        {"port too large", req("GET / HTTP/1.1", "Host: a:65536\r\n"), 400, "", ""},
        {"port too long", req("GET / HTTP/1.1", "Host: a:000080\r\n"), 400, "", ""},
        {"port not a number", req("GET / HTTP/1.1", "Host: a:http\r\n"), 400, "", ""},
        {"unclosed literal", req("GET / HTTP/1.1", "Host: [::1\r\n"), 400, "", ""},
        {"non-ASCII", req("GET / HTTP/1.1", "Host: \xc3\xa9.example\r\n"), 400, "", ""},
        {"control character", req("GET / HTTP/1.1", "Host: a\x01\r\n"), 400, "", ""},
        // Absolute form: the target names the host, and a Host field must agree.
        {"absolute with the same Host",
         req("GET http://a.example:81/p?q HTTP/1.1", "Host: A.example:81\r\n"), 0, "a.example:81",
         "/p?q"},
        {"absolute without path", req("GET http://a.example?q HTTP/1.1", "Host: a.example\r\n"), 0,
         "a.example", "/?q"},
        {"absolute on HTTP/1.0 without Host", req("GET http://a.example/p HTTP/1.0", ""), 0,
         "a.example", "/p"},
        {"absolute with another Host",
         req("GET http://a.example/p HTTP/1.1", "Host: b.example\r\n"), 400, "", ""},
        {"absolute with another port",
         req("GET http://a.example:81/ HTTP/1.1", "Host: a.example\r\n"), 400, "", ""},
        {"absolute with userinfo", req("GET http://u@a.example/ HTTP/1.1", "Host: a.example\r\n"),
         400, "", ""},
        {"absolute with an empty host", req("GET http:///p HTTP/1.1", "Host: \r\n"), 400, "", ""},
        {"absolute with a bad port", req("GET http://a:99999/ HTTP/1.1", "Host: a:99999\r\n"), 400,
         "", ""},
        {"absolute with a fragment", req("GET http://a/p#f HTTP/1.1", "Host: a\r\n"), 400, "", ""},
        {"neither origin nor absolute", req("GET p HTTP/1.1", "Host: a\r\n"), 400, "", ""},
        {"asterisk for OPTIONS", req("OPTIONS * HTTP/1.1", "Host: a\r\n"), 0, "a", "*"},
        {"asterisk for GET", req("GET * HTTP/1.1", "Host: a\r\n"), 400, "", ""},
        {"authority for CONNECT", req("CONNECT a.example:443 HTTP/1.1", "Host: a.example:443\r\n"),
         0, "a.example:443", "a.example:443"},
        {"authority for GET", req("GET a.example:443 HTTP/1.1", "Host: a\r\n"), 400, "", ""},
    };
    for (const auto& c : cases) {
        const Verdict v = Judge(c.head);
        EXPECT_EQ(v.status, c.status) << c.name << ": " << v.detail;
        // The empty host and target in the refused rows are fillers and are not compared.
        if (c.status != 0 || v.status != 0) continue;
        EXPECT_EQ(v.host, c.host) << c.name;
        EXPECT_EQ(v.target, c.target) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::http
