/*
 * Checks the HTTP client's round trip against real sockets on loopback. A test starts a recording
 * backend with scripted reply bytes, builds a request aimed at it and runs the client coroutine to
 * its end on a private io_context. It then compares two views: the outcome the client reported,
 * and the record of what reached the backend, which is available only after the client's
 * connection has ended. Tests with several cases run them from tables, with a fresh backend for
 * each row. They cover request framing, response decoding and failures, trailers, interim
 * responses, PROXY headers, TLS and forward proxies.
 */
#include "internal/platform/http/client_transport.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "internal/platform/tls/client_context.hpp"
#include "tests/unit/http/client_test_peers.hpp"

namespace quorvane::http {
namespace {

using namespace testpeers;

// Has static lifetime because settings hold only a pointer to it.
const ProxyEnvironment kNoProxies{};

// `ok` covers the head and the body. When the body breaks off, `status` and `headers` are already
// filled in although `ok` is false, so check `ok` first.
struct Outcome {
    bool ok = false;
    std::string error;
    int status = 0;
    Headers headers;
    std::string body;
};

// Sends `req` to its backend and reads the whole response.
Outcome roundTrip(Request& req, ClientSettings s = {}) {
    // Settings that still point at the process environment are switched to no proxies, so proxy
    // variables on the test machine cannot redirect the loopback connection. A test that sets its
    // own environment keeps it.
    if (s.proxies == &ProxyEnvironment::FromProcess()) s.proxies = &kNoProxies;
    return RunClient<Outcome>([&]() -> Task<Outcome> {
        Outcome o;
        auto res = co_await ClientRoundTrip(req, s);
        if (!res) {
            o.error = res.error().message;
            co_return o;
        }
        o.ok = true;
        o.status = res->status;
        o.headers = res->headers;
        // A response may come without a body reader; `body` then stays empty and the outcome still
        // counts as ok.
        if (res->body) {
            auto body = co_await ReadAll(*res->body);
            if (!body) {
                // Takes back the success set above: a head followed by a broken body is a failed
                // round trip.
                o.ok = false;
                o.error = body.error().message;
            } else {
                o.body = *body;
            }
        }
        co_return o;
    });
}

// The address to connect to and the Host value differ on purpose, so a test can tell which of them
// the client used. `b` must outlive the round trip, because the request only carries its address.
Request requestTo(const RecordingBackend& b, std::string method = "GET", std::string target = "/") {
    Request r;
    r.method = std::move(method);
    r.scheme = "http";
    r.authority = b.Authority();
    r.target = std::move(target);
    r.host = "shop.example:8080";
    return r;
}

std::string gzipOf(const std::string& text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so the single deflate call with Z_FINISH can complete without a
    // loop.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // `total_out` is the real size; the stream is still valid here, as deflateEnd comes after.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(ClientRoundTrip, SendsTheRequestAsTheDirectorLeftIt) {
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "hello"); });
    Request req = requestTo(backend, "GET", "/a/b?x=1&y=2");
    req.headers.Add("X-Forwarded-For", "203.0.113.7, 127.0.0.1");
    req.headers.Add("X-Custom", "one");
    req.headers.Add("X-Custom", "two");
    const Outcome o = roundTrip(req);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "hello");
    const Recorded got = backend.Next();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/a/b?x=1&y=2");
    // Beast's number for HTTP/1.1: major times ten plus minor.
    EXPECT_EQ(got.version, "11");
    EXPECT_EQ(got.Field("Host"), "shop.example:8080");
    EXPECT_EQ(got.Field("X-Forwarded-For"), "203.0.113.7, 127.0.0.1");
    std::vector<std::string> custom;
    for (const auto& [n, v] : got.fields) {
        // Field() would return only the first value. The exact comparison also checks that the
        // name keeps its spelling, and the vector that the two values keep their order.
        if (n == "X-Custom") custom.push_back(v);
    }
    EXPECT_EQ(custom, (std::vector<std::string>{"one", "two"}));
    // The client must not add fields of its own that the request lacks: no User-Agent, and no
    // length for a GET without a body.
    EXPECT_FALSE(got.HasField("User-Agent"));
    EXPECT_FALSE(got.HasField("Content-Length"));
    EXPECT_EQ(got.prefix, "");
}

// The backend closes first (its side keeps the TIME_WAIT); an upgrade keeps its own field.
TEST(ClientRoundTrip, TellsTheBackendTheConnectionEndsWithTheResponse) {
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "x"); });
    Request plain = requestTo(backend);
    ASSERT_TRUE(roundTrip(plain).ok);
    Recorded got = backend.Next();
    EXPECT_EQ(got.Field("Connection"), "close");

    Request upgrade = requestTo(backend, "GET", "/ws");
    upgrade.headers.Add("Connection", "Upgrade");
    upgrade.headers.Add("Upgrade", "websocket");
    ASSERT_TRUE(roundTrip(upgrade).ok);
    got = backend.Next();
    std::vector<std::string> connection;
    for (const auto& [n, v] : got.fields) {
        if (EqualsIgnoreCase(n, "Connection")) connection.push_back(v);
    }
    // Exactly one value: had "close" been added beside the client's field, the list would hold two
    // entries.
    EXPECT_EQ(connection, (std::vector<std::string>{"Upgrade"}));
    EXPECT_EQ(got.Field("Upgrade"), "websocket");
}

TEST(ClientRoundTrip, StreamsRequestBodiesWithTheirFraming) {
    const std::string big(300000, 'q');
    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> body;
        bool declared;
        const char* lengthField;    // expected Content-Length, nullptr for none
        const char* encodingField;  // expected Transfer-Encoding, nullptr for none
    };
    // An empty body of known length and a POST with no body at all both announce 0, whereas a GET
    // without a body announces nothing. An unknown length leaves chunked as the only framing.
    const Case cases[] = {
        {"known length", "POST", big, true, "300000", nullptr},
        {"unknown length goes chunked", "PUT", big, false, nullptr, "chunked"},
        {"empty known body", "POST", std::string(), true, "0", nullptr},
        {"POST without body", "POST", std::nullopt, false, "0", nullptr},
        {"GET without body", "GET", std::nullopt, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Echoing the body checks both directions at once, with a response as large as the
        // request.
        RecordingBackend backend([](const Recorded& r) { return Reply(201, "Created", r.body); });
        Request req = requestTo(backend, c.method, "/upload");
        // Declared outside the `if` because the request keeps only a pointer to it, which must
        // stay valid through the round trip.
        std::optional<StringBody> body;
        if (c.body) {
            body.emplace(*c.body, c.declared, 4096);
            req.body = &*body;
        }
        const Outcome o = roundTrip(req);
        ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
        EXPECT_EQ(o.status, 201) << c.name;
        const Recorded got = backend.Next();
        // `value_or` lets the rows without a body expect an empty one.
        EXPECT_EQ(got.body, c.body.value_or("")) << c.name;
        EXPECT_EQ(o.body, got.body) << c.name;
        EXPECT_EQ(got.HasField("Content-Length"), c.lengthField != nullptr) << c.name;
        if (c.lengthField) {
            EXPECT_EQ(got.Field("Content-Length"), c.lengthField) << c.name;
        }
        EXPECT_EQ(got.HasField("Transfer-Encoding"), c.encodingField != nullptr) << c.name;
    }
}

// A request body that breaks off is not finished towards the backend (no last chunk, not
// the declared length), so the backend cannot take a part for the whole request.
TEST(ClientRoundTrip, ARequestBodyThatBreaksOffIsNotFinished) {
    // Delivers three bytes and then fails. The declared variant promises 10, so the backend is
    // left 7 short; the other goes out chunked and lacks its last chunk.
    class Broken final : public BodyReader {
      public:
        explicit Broken(bool declared) : declared_(declared) {}
        Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
            if (sent_) co_return Error{"request body: bad chunk"};
            sent_ = true;
            std::memcpy(buf.data(), "abc", 3);
            co_return std::size_t{3};
        }
        std::optional<std::uint64_t> Length() const override {
            return declared_ ? std::optional<std::uint64_t>(10) : std::nullopt;
        }
        const Headers& Trailers() const override { return trailers_; }

      private:
        bool declared_;
        bool sent_ = false;
        Headers trailers_;
    };
    for (bool declared : {false, true}) {
        RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "taken"); });
        Request req = requestTo(backend, "POST", "/up");
        Broken body(declared);
        req.body = &body;
        const Outcome o = roundTrip(req);
        EXPECT_FALSE(o.ok) << declared;
        // The reader's own message comes through unchanged, not a socket error caused by giving up
        // the connection.
        EXPECT_EQ(o.error, "request body: bad chunk") << declared;
        // Next() returns because the client closes the connection. The backend's parser then meets
        // the end of input inside the body, so the request is never marked as seen.
        EXPECT_FALSE(backend.Next().sawRequest) << declared;
    }
}

TEST(ClientRoundTrip, RequestBodyTrailersFollowTheLastChunk) {
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", ""); });
    Request req = requestTo(backend, "POST", "/t");
    // The length is left undeclared because trailers exist only in chunked framing.
    StringBody body("abc", false);
    body.trailers_.Add("X-Checksum", "42");
    req.body = &body;
    ASSERT_TRUE(roundTrip(req).ok);
    // The backend lists trailer fields together with the head's fields, so Field() finds it.
    EXPECT_EQ(backend.Next().Field("X-Checksum"), "42");
}

TEST(ClientRoundTrip, GzipIsAskedForAndDecodedOnlyWhenTheClientLeftItOpen) {
    const std::string text(50000, 'z');
    const std::string packed = gzipOf(text);
    // Packs only when asked, as a real server would, so the bytes received show what the client
    // requested. It refers to `text` and `packed`, which outlive each backend.
    auto responder = [&](const Recorded& r) {
        if (r.Field("Accept-Encoding") == "gzip") {
            return Reply(200, "OK", packed, "Content-Encoding: gzip\r\n");
        }
        return Reply(200, "OK", text);
    };
    struct Case {
        const char* name;
        std::string method;
        const char* clientField;  // a field the client sent, "" for none
        const char* clientValue;
        bool asked;
        bool decoded;
    };
    const Case cases[] = {
        {"no preference: asked and decoded", "GET", "", "", true, true},
        {"client's own Accept-Encoding untouched", "GET", "Accept-Encoding", "gzip", false, false},
        {"client asked for br", "GET", "Accept-Encoding", "br", false, false},
        {"Range: not asked", "GET", "Range", "bytes=0-10", false, false},
        {"HEAD: not asked", "HEAD", "", "", false, false},
    };
    for (const auto& c : cases) {
        RecordingBackend backend(responder);
        Request req = requestTo(backend, c.method, "/z");
        // An empty name in the table means that no field is added.
        if (*c.clientField) req.headers.Add(c.clientField, c.clientValue);
        const Outcome o = roundTrip(req);
        ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
        const Recorded got = backend.Next();
        // The client's own "gzip" looks the same at the backend, so a row counts as asked only
        // when the request carried no such field itself.
        EXPECT_EQ(got.Field("Accept-Encoding") == "gzip" && !*c.clientField, c.asked) << c.name;
        // A HEAD response has no body to compare.
        if (c.method == "HEAD") continue;
        if (c.decoded) {
            EXPECT_EQ(o.body, text) << c.name;
            // Both fields described the packed bytes. After decoding they would be wrong: the body
            // read here is 50000 bytes, not the packed length that was announced.
            EXPECT_FALSE(o.headers.Has("Content-Encoding")) << c.name;
            EXPECT_FALSE(o.headers.Has("Content-Length")) << c.name;
        } else if (std::string_view(c.clientValue) == "gzip") {
            // A client that named gzip itself gets the packed bytes and the field describing them,
            // untouched.
            EXPECT_EQ(o.body, packed) << c.name;
            EXPECT_EQ(o.headers.Get("Content-Encoding"), "gzip") << c.name;
        }
    }
}

// A body under a transfer coding besides chunked reaches the client decoded, or not at all:
// passed on still coded, with nothing saying so, it would be corrupt. Content-Encoding is the
// client's business and stays as it is.
TEST(ClientRoundTrip, TransferCodingsAreUndoneOrTheResponseFails) {
    const std::string text(20000, 't');
    const std::string packed = gzipOf(text);
    // Wraps the body as one chunk followed by the last chunk. The size is written in hex, so 20000
    // bytes start with "4e20".
    auto chunked = [](const std::string& body) {
        std::ostringstream size;
        size << std::hex << body.size();
        return size.str() + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    auto reply = [](const std::string& fields, const std::string& body) {
        return "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string reply;
        std::string body;  // what the client reads; empty: the response fails
        const char* contentEncoding = "";
    };
    // Rows with a body must decode to it, whether chunked or ended by the close. In the content
    // coding row the text is packed twice: undoing the transfer coding removes one layer and
    // leaves `packed`, still labelled gzip. The rows with an empty body have a coding that is
    // refused, gzip applied twice, or chunked anywhere but last.
    const Case cases[] = {
        {"gzip, chunked", reply("Transfer-Encoding: gzip, chunked\r\n", chunked(packed)), text},
        {"x-gzip, chunked", reply("Transfer-Encoding: x-gzip, chunked\r\n", chunked(packed)), text},
        {"in two fields, any case",
         reply("Transfer-Encoding: GZip\r\nTransfer-Encoding: chunked\r\n", chunked(packed)), text},
        {"gzip until close", reply("Transfer-Encoding: gzip\r\n", packed), text},
        {"identity, chunked", reply("Transfer-Encoding: identity, chunked\r\n", chunked(text)),
         text},
        {"identity until close", reply("Transfer-Encoding: identity\r\n", text), text},
        {"content coding kept under the transfer coding",
         reply("Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n",
               chunked(gzipOf(packed))),
         packed, "gzip"},
        {"deflate", reply("Transfer-Encoding: deflate, chunked\r\n", chunked(text)), ""},
        {"compress", reply("Transfer-Encoding: compress, chunked\r\n", chunked(text)), ""},
        {"unknown", reply("Transfer-Encoding: x-mystery, chunked\r\n", chunked(text)), ""},
        {"gzip twice", reply("Transfer-Encoding: gzip, gzip, chunked\r\n", chunked(packed)), ""},
        {"chunked before gzip", reply("Transfer-Encoding: chunked, gzip\r\n", packed), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend backend([&](const Recorded&) { return c.reply; });
        Request req = requestTo(backend, "GET", "/t");
        req.headers.Add("Accept-Encoding", "gzip");  // the client's: content codings pass
        const Outcome o = roundTrip(req);
        if (c.body.empty()) {
            EXPECT_FALSE(o.ok);
            // Compares only the start of the message; the offending value follows the opening
            // quote.
            EXPECT_EQ(o.error.rfind("unsupported Transfer-Encoding \"", 0), 0u) << o.error;
            continue;
        }
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.body, c.body);
        // Empty for rows without a content coding, as the transfer coding must not turn up under
        // this name.
        EXPECT_EQ(o.headers.Get("Content-Encoding"), c.contentEncoding);
    }
}

TEST(ClientRoundTrip, ResponseHeadsBodiesAndBreaks) {
    struct Case {
        const char* name;
        std::string method;
        std::string reply;
        bool ok;
        int status;
        std::string body;
        std::string error;
    };
    // A close before any byte of the answer is "EOF", while one inside the head or a counted body
    // is "unexpected EOF". Without a length or chunking, the close is the normal end of the body.
    // The HEAD row announces 99 bytes that never come, and the client must not wait for them.
    const Case cases[] = {
        {"chunked body", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         true, 200, "abcde", ""},
        {"close-delimited body", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200,
         "until the end", ""},
        {"503 passed on", "GET", Reply(503, "Service Unavailable", "busy"), true, 503, "busy", ""},
        {"204 without body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", ""},
        {"HEAD ignores the length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true,
         200, "", ""},
        {"body cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, "",
         "unexpected EOF"},
        {"closed before any answer", "GET", "", false, 0, "", "EOF"},
        {"head cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        RecordingBackend backend([&](const Recorded&) { return c.reply; });
        Request req = requestTo(backend, c.method, "/r");
        const Outcome o = roundTrip(req);
        EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.error;
        // A failed row compares only the error; its status and body in the table are placeholders.
        if (c.ok) {
            EXPECT_EQ(o.status, c.status) << c.name;
            EXPECT_EQ(o.body, c.body) << c.name;
        } else {
            EXPECT_EQ(o.error, c.error) << c.name;
        }
    }
}

// Whatever a backend sends as its head, the worst outcome is a failed request: a field past
// 64 KiB is held whole, a head that cannot be parsed or is too large is an error.
TEST(ClientRoundTrip, ResponseHeadsThatCannotBeHeldFailOnlyTheirRequest) {
    // 71680 bytes, just over the 65536 of a 64 KiB limit.
    const std::string big(70 * 1024, 'c');
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
    };
    // The oversized rows send 11 MiB, which is past the 10 MiB limit, once in a field and once in
    // a chunk line that never ends. The last rows leave the framing ambiguous or malformed, where
    // guessing could give the client the wrong body, so an error is expected.
    const Case cases[] = {
        {"70 KiB field",
         "HTTP/1.1 200 OK\r\nSet-Cookie: " + big + "\r\nContent-Length: 2\r\n\r\nok", true},
        {"70 KiB trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big +
             "\r\n\r\n",
         true},
        {"head past 10 MiB", "HTTP/1.1 200 OK\r\nX: " + std::string(11u << 20, 'x') + "\r\n\r\n",
         false},
        {"chunk line without end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(11u << 20, 'x'),
         false},
        {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"status below 100 before the answer",
         "HTTP/1.1 099 Early\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false},
        {"length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"
         "0\r\n\r\n",
         false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
         false},
    };
    for (const auto& c : cases) {
        RecordingBackend backend([&](const Recorded&) { return c.reply; });
        Request req = requestTo(backend, "GET", "/r");
        ClientSettings s;
        // Set by hand, as this test calls the client directly and skips the helper that does it.
        s.proxies = &kNoProxies;
        Outcome o;
        std::size_t fieldSize = 0;
        // Written out here because the trailers belong to the body reader, which the helper's
        // outcome does not carry. The int result is a dummy.
        RunClient<int>([&]() -> Task<int> {
            auto res = co_await ClientRoundTrip(req, s);
            if (!res) {
                o.error = res.error().message;
                co_return 0;
            }
            auto body = co_await ReadAll(*res->body);
            o.ok = body.ok();
            if (!body) o.error = body.error().message;
            // Computed after the body has been read to its end, since trailers arrive behind it.
            // Each successful row fills only one of the two fields, so the sum is that field's
            // size: 71680.
            fieldSize =
                res->headers.Get("Set-Cookie").size() + res->body->Trailers().Get("X-Big").size();
            co_return 0;
        });
        EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.error;
        if (c.ok) {
            EXPECT_EQ(fieldSize, big.size()) << c.name;
        } else {
            // Requires some message but not a fixed text, as these rows fail for different
            // reasons.
            EXPECT_FALSE(o.error.empty()) << c.name;
        }
    }
}

TEST(ClientRoundTrip, ResponseTrailersAreKept) {
    RecordingBackend backend([](const Recorded&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "2\r\nok\r\n0\r\nX-Sum: 7\r\n\r\n");
    });
    Request req = requestTo(backend);
    ClientSettings s;
    s.proxies = &kNoProxies;
    Headers trailers;
    RunClient<int>([&]() -> Task<int> {
        auto res = co_await ClientRoundTrip(req, s);
        EXPECT_TRUE(res.ok());
        // ASSERT macros use a plain `return`, which a coroutine does not allow, so the check is an
        // EXPECT followed by this exit.
        if (!res) co_return 0;
        auto body = co_await ReadAll(*res->body);
        EXPECT_EQ(body.value(), "ok");
        // Copied out because the response and its body reader end with the coroutine.
        trailers = res->body->Trailers();
        co_return 0;
    });
    EXPECT_EQ(trailers.Get("X-Sum"), "7");
    // Fields of the head must not leak into the trailers.
    EXPECT_FALSE(trailers.Has("Transfer-Encoding"));
}

// Notes each interim response as its status, a space and its Link value. A response without Link
// leaves the space at the end, as in "100 ".
class RecordingSink final : public InformationalSink {
  public:
    Task<Status> SendInformational(int status, const Headers& headers) override {
        seen.push_back(std::to_string(status) + " " + std::string(headers.Get("Link")));
        co_return Status{};
    }
    std::vector<std::string> seen;
};

TEST(ClientRoundTrip, InformationalResponsesAndContinue) {
    // The backend answers 100 Continue before reading the body (see RecordingBackend), and
    // here also sends an early hint first.
    RecordingBackend backend([](const Recorded& r) {
        return "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + Reply(200, "OK", r.body);
    });
    Request req = requestTo(backend, "POST", "/c");
    // Makes the backend send 100 before it reads the body; the scripted reply then adds 103 ahead
    // of the final 200.
    req.headers.Add("Expect", "100-continue");
    StringBody body("payload", true);
    req.body = &body;
    RecordingSink sink;
    req.informational = &sink;
    const Outcome o = roundTrip(req);
    ASSERT_TRUE(o.ok) << o.error;
    // The echo shows that the body was sent and that neither interim response was taken for the
    // final one.
    EXPECT_EQ(o.body, "payload");
    // Both reach the sink, in the order they were sent.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"100 ", "103 </s.css>"}));
}

TEST(ClientRoundTrip, DialFailuresNameTheBackend) {
    uint16_t closedPort = 0;
    {
        // Borrows a free port and releases it at the end of the block, so that nothing should be
        // listening there when the client dials.
        RecordingBackend gone([](const Recorded&) { return std::string(); });
        closedPort = gone.Port();
    }
    Request req;
    req.method = "GET";
    req.scheme = "http";
    req.authority = "127.0.0.1:" + std::to_string(closedPort);
    req.target = "/";
    const Outcome o = roundTrip(req);
    EXPECT_FALSE(o.ok);
    // Only the start is compared, because the system's own error text follows and differs between
    // platforms.
    EXPECT_EQ(o.error.rfind("dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: ", 0),
              0u)
        << o.error;
    // A port that is not a number must end in an error as well, not in an exception or a
    // connection elsewhere.
    req.authority = "127.0.0.1:notaport";
    EXPECT_FALSE(roundTrip(req).ok);
}

TEST(ClientRoundTrip, FirstBytesPrecedeHTTPAndTLS) {
    const std::string header = "PROXY TCP4 192.0.2.10 198.51.100.1 51000 80\r\n";
    auto ctx = tls::NewBackendClientContext(tls::BackendALPN::None);
    ASSERT_TRUE(ctx.ok());
    // Over TLS the header must come before the handshake, in the clear. The backend reads it from
    // the bare socket first, so a header sent inside TLS would leave the prefix empty.
    for (bool tls : {false, true}) {
        RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "x"); },
                                 {.tls = tls, .alpnChoice = ""});
        Request req = requestTo(backend);
        req.scheme = tls ? "https" : "http";
        ClientSettings s;
        // The settings hold a plain pointer, so `ctx` has to outlive both rounds.
        s.tls = ctx->get();
        s.proxyHeader = ProxyHeader{1,
                                    {boost::asio::ip::make_address("192.0.2.10"), 51000},
                                    {boost::asio::ip::make_address("198.51.100.1"), 80}};
        const Outcome o = roundTrip(req, s);
        ASSERT_TRUE(o.ok) << o.error;
        const Recorded got = backend.Next();
        // A byte too many or too few would also spoil the handshake or the request line that
        // follows.
        EXPECT_EQ(got.prefix, header) << "tls=" << tls;
        EXPECT_TRUE(got.sawRequest);
    }
}

TEST(ClientRoundTrip, AHeaderThatCouldNotBeBuiltClosesTheConnectionUnused) {
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "x"); });
    Request req = requestTo(backend);
    ClientSettings s;
    // PROXY headers exist in versions 1 and 2 only, so 3 cannot be built.
    s.proxyHeader = ProxyHeader{3,
                                {boost::asio::ip::make_address("192.0.2.10"), 51000},
                                {boost::asio::ip::make_address("198.51.100.1"), 80}};
    const Outcome o = roundTrip(req, s);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.error.empty());
    // The connection was opened and closed without a byte, which still yields a record. An empty
    // prefix shows that no partial header went out.
    const Recorded got = backend.Next();
    EXPECT_FALSE(got.sawRequest);
    EXPECT_EQ(got.prefix, "");
}

TEST(ClientRoundTrip, TLSBackendsGetTheClientsHostAsSNIAndTheConfiguredALPN) {
    auto h2 = tls::NewBackendClientContext(tls::BackendALPN::H2AndHTTP11);
    auto none = tls::NewBackendClientContext(tls::BackendALPN::None);
    ASSERT_TRUE(h2.ok() && none.ok());
    struct Case {
        const char* host;
        boost::asio::ssl::context* ctx;
        const char* sni;
        const char* offered;
    };
    // The port is cut off the host before it becomes the server name. IP addresses, including a
    // bracketed IPv6 one, give no SNI, because the extension carries DNS names only.
    const Case cases[] = {
        {"shop.example:8443", h2->get(), "shop.example", "h2,http/1.1"},
        {"shop.example", none->get(), "shop.example", ""},
        {"192.0.2.1:443", none->get(), "", ""},
        {"[2001:db8::1]:443", none->get(), "", ""},
        {"", none->get(), "", ""},  // no Host: the backend address, an IP, so no SNI
    };
    for (const auto& c : cases) {
        // Selecting nothing from the offer keeps the exchange on HTTP/1.1.
        RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", "tls"); },
                                 {.tls = true, .alpnChoice = ""});
        Request req = requestTo(backend);
        req.scheme = "https";
        req.host = c.host;
        ClientSettings s;
        s.tls = c.ctx;
        const Outcome o = roundTrip(req, s);
        ASSERT_TRUE(o.ok) << c.host << ": " << o.error;
        EXPECT_EQ(o.body, "tls");
        const Recorded got = backend.Next();
        // An empty expectation means that the client sent no name at all.
        EXPECT_EQ(got.sni, c.sni) << c.host;
        EXPECT_EQ(got.alpnOffered, c.offered) << c.host;
        // Host keeps its port although SNI drops it. Without a host, the address that was dialled
        // is used.
        EXPECT_EQ(got.Field("Host"), *c.host ? c.host : backend.Authority()) << c.host;
    }
}

TEST(ClientRoundTrip, PlainHTTPToATLSBackendFailsItsHandshake) {
    // The backend speaks plain HTTP while the request's scheme makes the client start TLS. The
    // ClientHello does not parse as a request, so the backend hangs up and the handshake cannot
    // finish.
    RecordingBackend backend([](const Recorded&) { return Reply(200, "OK", ""); });
    auto ctx = tls::NewBackendClientContext(tls::BackendALPN::None);
    Request req = requestTo(backend);
    req.scheme = "https";
    ClientSettings s;
    s.tls = ctx->get();
    EXPECT_FALSE(roundTrip(req, s).ok);
}

TEST(ClientRoundTrip, PlainRequestsGoThroughTheConfiguredProxyInAbsoluteForm) {
    // The recording backend plays the forward proxy; the real backend address is not loopback.
    RecordingBackend proxy([](const Recorded&) { return Reply(200, "OK", "via proxy"); });
    // "%40" is an escaped "@" in the user name, which would otherwise be taken for the end of the
    // credentials. It has to be decoded before they are encoded for the proxy.
    const ProxyEnvironment env{"http://u%40x:pw@" + proxy.Authority(), "", ""};
    Request req;
    req.method = "GET";
    req.scheme = "http";
    // An address reserved for documentation, so the expected answer can only have come through the
    // proxy.
    req.authority = "192.0.2.55:8080";
    req.target = "/p?q=1";
    req.host = "shop.example";
    ClientSettings s;
    // Not the process environment, so the helper leaves this setting alone.
    s.proxies = &env;
    const Outcome o = roundTrip(req, s);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "via proxy");
    const Recorded got = proxy.Next();
    // The absolute URL is built from the backend's address, while Host keeps the name the client
    // asked for.
    EXPECT_EQ(got.target, "http://192.0.2.55:8080/p?q=1");
    EXPECT_EQ(got.Field("Host"), "shop.example");
    EXPECT_EQ(got.Field("Proxy-Authorization"), "Basic dUB4OnB3");  // u@x:pw
}

}  // namespace
}  // namespace quorvane::http
