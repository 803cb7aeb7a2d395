// The reverse proxy behind the HTTP/1.1 server, driven by raw sockets and curl, in front of
// a scripted transport that records what would have gone to the backend.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <memory>
#include <string>

#include "tests/unit/http/proxy_server_fixture.hpp"

namespace quorvane::http::proxytest {
namespace {

// Checks a proxied exchange from both ends: the raw bytes the client gets back and the request the
// transport recorded. A test starts a ProxyServer, sets the transport's script first where the
// default answer will not do, then sends bytes written out by hand and reads the reply. The
// default answer has the body "ok", so reading until "ok" takes one answer off a connection that
// stays open, while reading to the close also proves that the server closed it. WaitSeen counts
// recorded requests from one. The TLS cases use a small OpenSSL client that also reports how the
// stream ended.
TEST(H1Proxy, ForwardsTheRequestAsTheBackendShouldSeeIt) {
    ProxyServer server;
    RawClient client(server.port());
    // Connection names X-Secret, which makes that field hop-by-hop for this message, so it has to
    // go together with the standard hop fields.
    client.Send(
        "GET /shop/items?page=2 HTTP/1.1\r\n"
        "Host: shop.example:8443\r\n"
        "X-Forwarded-For: 203.0.113.7\r\n"
        "X-Forwarded-For: 198.51.100.9\r\n"
        "Connection: keep-alive, X-Secret\r\n"
        "X-Secret: drop me\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Authorization: Basic abc\r\n"
        "Te: gzip, trailers\r\n"
        "Accept: text/html\r\n"
        "\r\n");
    std::string head = client.ReadUntil("ok");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;

    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.method, "GET");
    // Path and query come from the client's target; scheme, name and port come from the backend's
    // address.
    EXPECT_EQ(seen.url, "http://backend.test:80/shop/items?page=2");
    // The client's Host travels beside the URL with its port intact, so the backend can still tell
    // which site was asked for.
    EXPECT_EQ(seen.host, "shop.example:8443");
    EXPECT_FALSE(seen.hadBody);
    EXPECT_EQ(seen.headers.Joined("X-Forwarded-For"), "203.0.113.7, 198.51.100.9, 127.0.0.1");
    // Of "gzip, trailers" just "trailers" may go on; the rest of Te concerns the client's own hop.
    EXPECT_EQ(seen.headers.Get("Te"), "trailers");
    EXPECT_EQ(seen.headers.Get("Accept"), "text/html");
    // The client sent no User-Agent, so its absence shows that the proxy adds none of its own.
    // Host is missing from the fields because it is carried in seen.host.
    for (const char* gone :
         {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization", "User-Agent", "Host"}) {
        EXPECT_FALSE(seen.headers.Has(gone)) << gone;
    }
}

TEST(H1Proxy, AbsoluteTargetOnlyNamesTheHost) {
    ProxyServer server;
    RawClient client(server.port());
    // The target is in absolute form and agrees with Host; a pair that disagrees is refused, as a
    // later test shows.
    client.Send("GET http://elsewhere.example/x?y=1 HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n");
    client.ReadUntil("ok");
    Seen seen = server.transport().WaitSeen(1);
    // The target's authority must not choose where the request goes: the URL still points at the
    // backend, and just the path and query are taken over.
    EXPECT_EQ(seen.url, "http://backend.test:80/x?y=1");
    EXPECT_EQ(seen.host, "elsewhere.example");
}

TEST(H1Proxy, RefusesMalformedHeads) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // HTTP/1.1 demands exactly one Host, so both none and two are errors. The oversized field has
    // 1100 * 1024 = 1,126,400 bytes against a limit of 1,048,576, and gets a status of its own
    // instead of 400.
    const std::vector<Case> cases = {
        {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"head over 1 MiB",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    ProxyServer server;
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.Send(c.request);
        // Returning at all shows that the server hangs up after refusing a head; it cannot know
        // where the next request would start.
        std::string reply = client.ReadToClose();
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // message is cut to 80 characters.
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.name << ": " << reply.substr(0, 80);
    }
}

// What a TLS client read after sending `request`, and how the stream ended: "close_notify",
// or the library's reason when the server closed without it.
struct TLSOutcome {
    std::string reply;
    std::string end;
};

// Runs one whole TLS exchange on a connection of its own: handshake, write, then read until the
// stream ends. The context keeps OpenSSL's default of not verifying the peer, so the result does
// not depend on who issued the server's certificate. A failed handshake leaves the reply empty.
TLSOutcome ExchangeOverTLS(uint16_t port, const std::string& request) {
    // The default action of SIGPIPE would end the test process. The setting is process-wide and
    // stays in force after the return.
    std::signal(SIGPIPE, SIG_IGN);  // a write into a connection the server closed
    RawClient tcp(port);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    // SSL_set_fd does not take over the descriptor: tcp still closes it, and being declared first,
    // it outlives the SSL object.
    SSL_set_fd(ssl.get(), tcp.fd());
    TLSOutcome out;
    if (SSL_connect(ssl.get()) != 1) {
        out.end = "handshake failed";
        return out;
    }
    // SSL_write takes an int length, so the request goes out in pieces of at most 65,536 bytes; a
    // head of about 1,126,400 bytes takes 18 of them.
    for (std::size_t sent = 0; sent < request.size();) {
        const int n =
            SSL_write(ssl.get(), request.data() + sent,
                      static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 16)));
        if (n <= 0) break;  // refused before the end: the answer is still there to read
        sent += static_cast<std::size_t>(n);
    }
    // A failed write can leave entries in the thread's error queue. SSL_get_error looks at that
    // queue and ERR_get_error returns its oldest entry, so without clearing, the write's error
    // would be taken for the way the stream ended.
    ERR_clear_error();
    char buf[16384];
    for (;;) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
            out.reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // OpenSSL gives this result only once the peer's close_notify has arrived; a bare TCP
        // close shows up as another error.
        if (SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN) {
            out.end = "close_notify";
        } else {
            // With an empty queue ERR_get_error returns 0, which has no reason string, so the null
            // pointer is replaced by a fixed text.
            const char* reason = ERR_reason_error_string(ERR_get_error());
            out.end = reason ? reason : "closed without close_notify";
        }
        return out;
    }
}

// Over TLS every orderly close (a refusal, the end of a response that closes the connection,
// the idle limit) ends with close_notify, so the client sees the answer whole; a response that
// broke off ends without it, so the client sees it cut.
TEST(H1Proxy, ClosesOverTLSEndWithCloseNotifyUnlessCut) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        // True unless a case says otherwise; the last one, whose body breaks off, is the
        // exception.
        bool whole = true;
    };
    const std::string host = "Host: a\r\n";
    // Two cases end by a timer: "head never ends" lacks the blank line and waits for the header
    // limit, and "idle limit" is answered with 200 and then sends nothing more. The unframed case
    // uses HTTP/1.0, which has no chunked coding, so the close itself marks the end of the body.
    const std::vector<Case> cases = {
        {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"head over 1 MiB",
         "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"transfer coding",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"head never ends", "GET / HTTP/1.1\r\n" + host, "HTTP/1.1 408 Request Timeout"},
        {"malformed body",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"connection close", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"body ends with the connection", "GET /unframed HTTP/1.0\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK"},
        {"idle limit", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"body broke off", "GET /broken HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK", false},
    };
    // Short limits keep the two cases that wait one out to about two seconds each. They must be
    // set before the server is built from them.
    ServerLimits limits;
    limits.header = std::chrono::seconds(2);
    limits.idle = std::chrono::seconds(2);
    ProxyServer server(TestTLS(), limits);
    // The target picks the answer: "/broken" fails in mid-body, "/unframed" gets a body without a
    // length, and anything else is echoed.
    server.transport().script = [](Request& request,
                                   ScriptedTransport& self) -> Task<Result<Response>> {
        if (request.target == "/broken") co_return co_await BrokenAfterOneByte(request, self);
        if (request.target != "/unframed")
            co_return co_await ScriptedTransport::Echo(request, self);
        Response response;
        response.status = 200;
        // The false argument keeps the body from declaring its length, so the server cannot send
        // Content-Length.
        response.body = std::make_unique<StringBody>("no length", false);
        co_return response;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TLSOutcome got = ExchangeOverTLS(server.port(), c.request);
        // This check also guards the one below it: a failed handshake would pass as "not
        // close_notify", but its empty reply has no status line.
        EXPECT_EQ(got.reply.rfind(c.statusLine, 0), 0u) << got.reply.substr(0, 80);
        if (c.whole) {
            EXPECT_EQ(got.end, "close_notify");
        } else {
            EXPECT_NE(got.end, "close_notify");
        }
    }
}

// A request whose framing could be read two ways is answered and the connection closed:
// neither it nor what follows it (here a second request hidden in its body) goes on.
TEST(H1Proxy, NothingOfAnAmbiguouslyFramedRequestReachesTheBackend) {
    // Were any byte of this taken for a new request, the transport would record it. It is 35 bytes
    // long.
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    // "0", an empty line and then the request: read as chunked, the body ends after 5 bytes and
    // the GET stands as the next request; read by a length of 40, it is all body.
    const std::string chunkedHidden = "0\r\n\r\n" + hidden;
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // Most cases are 400 because two readers could disagree on where the body ends, such as
    // lengths of 0 and 35 side by side. "gzip, chunked" is framed clearly, since chunked comes
    // last, but the inner coding is not supported, hence 501. The last case is about the
    // authority: target and Host name different ones.
    const std::vector<Case> cases = {
        {"identity coding",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked not last",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunkedHidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"coding under chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedHidden,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"chunked and length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(chunkedHidden.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked on HTTP/1.0",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"differing lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: " +
             std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"space before colon",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : " + std::to_string(hidden.size()) +
             "\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"Host disagreeing with the target", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    ProxyServer server;
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.Send(c.request);
        const std::string reply = client.ReadToClose();  // the server closes after its answer
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.name << ": " << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
        // Searching from index 1 skips the reply's own status line, so a hit would be a second
        // answer, given to the hidden request.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << reply;
    }
    // One server takes all the cases and the count adds up over them, so a single zero at the end
    // covers the whole table.
    EXPECT_EQ(server.transport().SeenCount(), 0u);
}

// The client broke its own body: it gets 400, not the backend's failure, and the connection
// closes, whatever it sent after.
TEST(H1Proxy, AMalformedRequestBodyIsTheClientsFault) {
    // The head is valid on its own, so the exchange with the transport starts before the body
    // turns out to be broken.
    const std::string head = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The overflowing size is a 1 and sixteen zeros in hex, which is 2^64, one more than 64 bits
    // hold. In "helloXX" the size 5 covers "hello", and XX stands where the line end must be. The
    // last case puts 1,228,800 bytes of chunk extension before the next line end.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bad chunk size", "5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n"},
        {"chunk size overflow", "10000000000000000\r\n"},
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n"},
        {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n"},
        {"bad trailer", "0\r\nnot a field\r\n\r\n"},
        {"chunk line without end", "5;" + std::string(1200 * 1024, 'x')},
    };
    ProxyServer server;
    // Counts the exchanges so far, since the server and its records are shared by the cases; the
    // increment below selects the current case's record.
    std::size_t seen = 0;
    for (const auto& [name, body] : cases) {
        RawClient client(server.port());
        // The well-formed request at the end is bait: if the server picked up again after the
        // broken body, a second answer would show.
        client.Send(head + body + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string reply = client.ReadToClose();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << name << ": " << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << name;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << name << ": " << reply;
        // The exchange began (the head went on), its body broke off, nothing followed.
        const Seen got = server.transport().WaitSeen(++seen);
        // The transport records the error it met while reading in place of the body, and the
        // prefix shows that it came from the request side.
        EXPECT_EQ(got.body.rfind("<error: request body: ", 0), 0u) << name << ": " << got.body;
    }
    // A body cut short by the client's half close.
    RawClient client(server.port());
    client.Send("PUT /p HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    // Three of the ten promised bytes were sent. Closing just the sending side tells the server
    // that no more will come and leaves the client able to read the answer.
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToClose().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_EQ(server.transport().SeenCount(), seen + 1);
    // The error handler is for backend failures, so neither the table's cases nor the half close
    // may have called it.
    EXPECT_TRUE(server.errors().empty());
}

TEST(H1Proxy, AcceptsAHeadJustUnderTheLimit) {
    ProxyServer server;
    RawClient client(server.port());
    // The field has 1000 * 1024 = 1,024,000 bytes, which leaves 24,576 below 1 MiB for the rest of
    // the head.
    client.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1000 * 1024, 'b') +
                "\r\n\r\n");
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    // Comparing the full size shows that the long value went on uncut.
    EXPECT_EQ(server.transport().WaitSeen(1).headers.Get("X-Big").size(), 1000u * 1024);
}

TEST(H1Proxy, KeepsTheConnectionForTheNextRequest) {
    ProxyServer server;
    RawClient client(server.port());
    // Two requests in one write: the second waits in the buffer while the first is served.
    client.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n");
    // The length 2 is that of "ok". Reading must stop there, so that the second answer is left for
    // the next call.
    EXPECT_NE(client.ReadUntil("ok").find("Content-Length: 2"), std::string::npos);
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.transport().WaitSeen(1).url, "http://backend.test:80/one");
    EXPECT_EQ(server.transport().WaitSeen(2).url, "http://backend.test:80/two");
}

// HTTP/1.1 keeps a connection unless told to close it, while HTTP/1.0 closes by default. The
// second request also shows that Host is not required of HTTP/1.0.
TEST(H1Proxy, ClosesAfterConnectionCloseAndForHTTP10) {
    for (std::string request :
         {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
        ProxyServer server;
        RawClient client(server.port());
        client.Send(request);
        std::string reply = client.ReadToClose();  // returns only because the server closed
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        // The body follows the blank line directly, so it was not sent in chunks.
        EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    }
}

TEST(H1Proxy, StreamsAChunkedRequestBodyWithTrailers) {
    ProxyServer server;
    RawClient client(server.port());
    // Two chunks of 5 and 6 bytes, the closing chunk of size 0, then one trailer field and the
    // blank line that ends the message.
    client.Send(
        "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "5\r\nhello\r\n"
        "6\r\n world\r\n"
        "0\r\nX-Sum: 42\r\n\r\n");
    client.ReadUntil("ok");
    Seen seen = server.transport().WaitSeen(1);
    EXPECT_TRUE(seen.hadBody);
    // A chunked body does not tell its size in advance, so the transport must see "unknown" and
    // not 0.
    EXPECT_FALSE(seen.length.has_value());
    EXPECT_EQ(seen.body, "hello world");
    EXPECT_EQ(seen.trailers.Get("X-Sum"), "42");
    // Both fields describe the framing on the client's connection; the transport gets the decoded
    // body and the trailers separately.
    EXPECT_FALSE(seen.headers.Has("Transfer-Encoding"));
    EXPECT_FALSE(seen.headers.Has("Trailer"));
}

TEST(H1Proxy, PassesTheDeclaredLengthOfARequestBody) {
    ProxyServer server;
    RawClient client(server.port());
    client.Send("PUT /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd");
    client.ReadUntil("ok");
    Seen seen = server.transport().WaitSeen(1);
    // The length reaches the transport twice, as a number beside the body and as the header field
    // checked below.
    EXPECT_EQ(seen.length, std::optional<std::uint64_t>(4));
    EXPECT_EQ(seen.body, "abcd");
    EXPECT_EQ(seen.headers.Get("Content-Length"), "4");
}

TEST(H1Proxy, SendsContinueOnlyWhenTheBodyIsWanted) {
    ProxyServer server;
    RawClient client(server.port());
    // The default script reads the body, and that read is what makes the server send the interim
    // answer.
    client.Send(
        "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its body back until it is invited.
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("12345");
    EXPECT_NE(client.ReadUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.transport().WaitSeen(1).body, "12345");
    // Expect is passed on as well, although the server has already answered it on its own
    // connection.
    EXPECT_EQ(server.transport().WaitSeen(1).headers.Get("Expect"), "100-continue");
}

TEST(H1Proxy, AnAnswerWithoutReadingTheBodyClosesTheConnection) {
    ProxyServer server;
    // The script never touches the request body, so the client must not be invited to send it.
    server.transport().script = [](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        Response response;
        response.status = 413;
        co_return response;
    };
    RawClient client(server.port());
    client.Send(
        "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The five promised bytes may or may not still come, so the connection cannot carry another
    // request and has to be closed.
    std::string reply = client.ReadToClose();
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << reply;
    // A response without a body object still gets explicit framing, here a length of zero.
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
}

TEST(H1Proxy, PassesInformationalResponsesOn) {
    ProxyServer server;
    server.transport().script = &EarlyHintsThenNoContent;
    RawClient client(server.port());
    client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string early = client.ReadUntil("\r\n\r\n");
    // An exact comparison: the interim answer carries its status line and its one field, with
    // nothing added by the server.
    EXPECT_EQ(early, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    std::string final = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(final.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << final;
    // A 204 never has a body and must not announce a length, unlike the 413 above.
    EXPECT_EQ(final.find("Content-Length"), std::string::npos) << final;
}

// The response framing the client gets for each shape of backend response.
TEST(H1Proxy, FramesResponsesByWhatIsKnownOfTheirLength) {
    struct Case {
        const char* name;
        std::string method;
        int status;
        bool body;
        // Tells whether the body object reports its size; a Content-Length field from the backend
        // is set separately in headers.
        bool declareLength;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expectedTail;  // what follows the head
        std::vector<std::string> expectedFields;
        std::vector<std::string> absentFields;
    };
    // "hello world" is handed over in pieces of 4 bytes, hence chunks of 4, 4 and 3. HEAD and 304
    // have no body, yet HEAD keeps the backend's length and 304 must not gain one. The last case
    // has no Content-Length field, but its body reports a size, so it goes out unchunked.
    const std::vector<Case> cases = {
        {"known length",
         "GET",
         200,
         true,
         true,
         {{"Content-Length", "11"}},
         "hello world",
         {"Content-Length: 11"},
         {"Transfer-Encoding"}},
        // Each piece the backend hands over goes out at once as a chunk of its own.
        {"unknown length",
         "GET",
         200,
         true,
         false,
         {},
         "4\r\nhell\r\n4\r\no wo\r\n3\r\nrld\r\n0\r\n\r\n",
         {"Transfer-Encoding: chunked"},
         {"Content-Length"}},
        {"event stream",
         "GET",
         200,
         true,
         false,
         {{"Content-Type", "text/event-stream"}},
         "4\r\nhell\r\n4\r\no wo\r\n3\r\nrld\r\n0\r\n\r\n",
         {"Content-Type: text/event-stream"},
         {}},
        {"head keeps the length",
         "HEAD",
         200,
         false,
         false,
         {{"Content-Length", "11"}},
         "",
         {"Content-Length: 11"},
         {"Transfer-Encoding"}},
        {"no body", "GET", 200, false, false, {}, "", {"Content-Length: 0"}, {}},
        {"not modified",
         "GET",
         304,
         false,
         false,
         {{"ETag", "\"v1\""}},
         "",
         {"ETag: \"v1\""},
         {"Content-Length"}},
        {"backend hop fields dropped",
         "GET",
         200,
         true,
         true,
         {{"Connection", "close, X-Internal"}, {"X-Internal", "1"}, {"Keep-Alive", "x"}},
         "hello world",
         {},
         {"X-Internal", "Keep-Alive"}},
    };
    for (const auto& c : cases) {
        ProxyServer server;
        // The script holds a reference to the case; the server is built inside the loop and is
        // gone before the next case begins.
        server.transport().script = [&c](Request&, ScriptedTransport&) -> Task<Result<Response>> {
            Response response;
            response.status = c.status;
            for (const auto& [n, v] : c.headers) response.headers.Add(n, v);
            if (c.body)
                response.body = std::make_unique<StringBody>("hello world", c.declareLength, 4);
            co_return response;
        };
        RawClient client(server.port());
        // Asking for the close makes the end of the reply visible, so the tail can be compared
        // whole and surplus bytes would be noticed.
        client.Send(c.method + " / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        std::string reply = client.ReadToClose();
        auto split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << c.name;
        // Two of the four separator bytes stay with the head, so that its last field also ends in
        // a line break and the search below finds it. The body starts after all four.
        std::string head = reply.substr(0, split + 2);
        EXPECT_EQ(reply.substr(split + 4), c.expectedTail) << c.name;
        for (const auto& f : c.expectedFields) {
            EXPECT_NE(head.find("\r\n" + f + "\r\n"), std::string::npos) << c.name << ": " << head;
        }
        for (const auto& f : c.absentFields) {
            // The name is matched with its colon after a line break, whatever the value, so a name
            // inside another field's value does not count.
            EXPECT_EQ(head.find("\r\n" + f + ":"), std::string::npos) << c.name << ": " << head;
        }
    }
}

TEST(H1Proxy, SendsTrailersAfterAChunkedBody) {
    ProxyServer server;
    server.transport().script = [](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        Response response;
        response.status = 200;
        response.headers.Add("Trailer", "X-Checksum");
        // Declared length notwithstanding: trailers need chunked framing.
        auto body = std::make_unique<StringBody>("data", true);
        // Trailers have to be added while this pointer still owns the body; the move below leaves
        // it null.
        body->trailers_.Add("X-Checksum", "abc");
        response.body = std::move(body);
        co_return response;
    };
    RawClient client(server.port());
    client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string reply = client.ReadToClose();
    EXPECT_NE(reply.find("\r\nTrailer: X-Checksum\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n4\r\ndata\r\n0\r\nX-Checksum: abc\r\n\r\n")) << reply;
}

TEST(H1Proxy, TransportFailureGoesToTheErrorHandlerWithTheOutgoingURL) {
    ProxyServer server;
    // Returning an Error instead of a Response stands for a backend that could not be reached.
    server.transport().script = [](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        co_return Error{"dial tcp 127.0.0.1:9: connect: connection refused"};
    };
    RawClient client(server.port());
    client.Send("GET /a?b=c HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string reply = client.ReadToClose();
    EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("bad gateway"));
    auto errors = server.errors();
    // ASSERT stops the test here, since the lines below index the first element.
    ASSERT_EQ(errors.size(), 1u);
    // The handler gets the rewritten URL, which names the backend that failed, not the client's
    // target.
    EXPECT_EQ(errors[0].url, "http://backend.test:80/a?b=c");
    EXPECT_EQ(errors[0].message, "dial tcp 127.0.0.1:9: connect: connection refused");
}

TEST(H1Proxy, ABodyThatBreaksOffCutsTheClientConnection) {
    ProxyServer server;
    server.transport().script = &BrokenAfterOneByte;
    RawClient client(server.port());
    // The client does not ask for a close, so the one that follows can come only from the broken
    // body. The status line has already gone out by then, and cutting the connection is the way
    // left to signal the failure.
    client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string reply = client.ReadToClose();  // the connection is closed, not kept
    EXPECT_TRUE(reply.ends_with("\r\n\r\n1\r\nx\r\n")) << reply;  // no terminating chunk
}

TEST(H1Proxy, InvalidUpgradeProtocolNeverReachesTheTransport) {
    ProxyServer server;
    RawClient client(server.port());
    // The two escaped bytes lie outside ASCII, so the value is not a valid protocol name.
    client.Send(
        "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: web\xc3\xa9socket\r\n\r\n");
    std::string reply = client.ReadUntil("bad gateway");
    EXPECT_EQ(reply.rfind("HTTP/1.1 502", 0), 0u) << reply;
    auto errors = server.errors();
    ASSERT_EQ(errors.size(), 1u);
    // Here the handler gets the target as the client wrote it, not the backend URL that a
    // transport failure reports.
    EXPECT_EQ(errors[0].url, "/ws");
}

TEST(H1Proxy, CurlRoundTripWithAPostBody) {
    ProxyServer server;
    // The -d option makes curl send a POST with a declared length, and --max-time keeps a hang
    // from blocking the test run.
    auto result = RunCommand(
        "curl -s -S --max-time 20 -d 'name=value' -H 'X-Real-IP: 1.2.3.4' "
        "http://127.0.0.1:" +
        std::to_string(server.port()) + "/form");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "ok");
    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "name=value");
    // curl adds the port to Host because it is not the default one for http.
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.headers.Get("User-Agent").substr(0, 5), "curl/");
}

}  // namespace
}  // namespace quorvane::http::proxytest
