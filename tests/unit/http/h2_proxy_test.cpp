// The reverse proxy behind the HTTPS server: ALPN choice, HTTP/2 with real clients (nghttp,
// curl, h2load), flow control paced by the transport, and HTTP/1.1 over TLS.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/unit/http/proxy_server_fixture.hpp"

namespace quorvane::http::proxytest {
namespace {

// Drives the TLS server with command-line clients and judges it by their filtered output and by
// what the scripted transport recorded. A test sets the script first, builds its address with the
// helper below and runs a shell pipeline; a time limit on the client turns a stall into a failure
// instead of a hang. Large bodies go through files in /tmp named after a process id. Flow control
// is tested in both directions: big responses, a held-back upload, and uploads answered before
// they were read.
std::string URL(const ProxyServer& server, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(TLSServer, ChoosesTheProtocolByALPN) {
    struct Case {
        const char* offer;
        const char* expected;
    };
    // An offer without a common protocol still completes the handshake, just without a choice, as
    // does a client that offers nothing.
    const std::vector<Case> cases = {
        {"-alpn h2,http/1.1", "ALPN protocol: h2"},
        {"-alpn http/1.1,h2", "ALPN protocol: h2"},  // the server's preference wins
        {"-alpn http/1.1", "ALPN protocol: http/1.1"},
        {"-alpn spdy/3", "No ALPN negotiated"},
        {"", "No ALPN negotiated"},
    };
    ProxyServer server(TestTLS());
    for (const auto& c : cases) {
        // The piped echo ends the input, so s_client finishes after the handshake instead of
        // waiting for typing.
        auto result = RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                 std::to_string(server.port()) + " " + c.offer + " 2>&1");
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.offer << "\n"
                                                                     << result.output;
    }
}

TEST(TLSServer, RefusesTLSBelow12) {
    ProxyServer server(TestTLS());
    // The refused handshake leaves no cipher chosen. The same command with TLS 1.2 follows as a
    // control: it shows that the version, not the setup, made the first one fail.
    auto result = RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(server.port()) + " -tls1_1 2>&1");
    EXPECT_NE(result.output.find("Cipher is (NONE)"), std::string::npos) << result.output;
    auto modern = RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(server.port()) + " -tls1_2 2>&1");
    EXPECT_NE(modern.output.find("Protocol  : TLSv1.2"), std::string::npos) << modern.output;
    EXPECT_EQ(modern.output.find("Cipher is (NONE)"), std::string::npos) << modern.output;
}

TEST(H2Proxy, NghttpRequestWithBodyReachesTheTransport) {
    ProxyServer server(TestTLS());
    // The shell's $$ makes the file name unique to the command. The exit code is saved before the
    // cleanup, or rm's result would replace nghttp's.
    auto result = RunCommand(
        "printf 'payload-bytes' > /tmp/qv-h2-body-$$ && timeout 20 nghttp "
        "-d /tmp/qv-h2-body-$$ -H 'x-custom: 1' -H 'cookie: a=1' "
        "-H 'cookie: b=2' '" +
        URL(server, "/h2/path?q=1") + "'; rc=$?; rm -f /tmp/qv-h2-body-$$; exit $rc");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "ok");
    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.url, "http://backend.test:80/h2/path?q=1");
    // The host comes from :authority here, since HTTP/2 clients normally send no Host field.
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.body, "payload-bytes");
    EXPECT_EQ(seen.headers.Get("x-custom"), "1");
    // HTTP/2 allows cookies to be split over several fields; they are joined with "; " and not
    // with the comma used for other lists.
    EXPECT_EQ(seen.headers.Joined("cookie"), "a=1; b=2");
    EXPECT_EQ(seen.headers.Get("X-Forwarded-For"), "127.0.0.1");
}

TEST(H2Proxy, CurlOverHTTP2AndHTTP11GetTheSameAnswer) {
    ProxyServer server(TestTLS());
    for (const char* flag : {"--http2", "--http1.1"}) {
        // The page itself is thrown away; -w prints the protocol version and status, so both are
        // checked in one comparison. -k accepts the test certificate.
        auto result = RunCommand(std::string("curl -sk --max-time 20 -o /dev/null -w "
                                             "'%{http_version} %{http_code}' ") +
                                 flag + " '" + URL(server, "/v") + "'");
        EXPECT_EQ(result.output, std::string(flag) == "--http2" ? "2 200" : "1.1 200") << flag;
    }
}

TEST(H2Proxy, StreamsResponseBodiesAndTrailers) {
    ProxyServer server(TestTLS());
    server.transport().script = [](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        Response response;
        response.status = 200;
        response.headers.Add("Content-Type", "application/octet-stream");
        response.headers.Add("Trailer", "grpc-status");
        // 300 pieces of 1000 bytes with no declared length, so the stream's end is what tells the
        // client that it has everything.
        auto body = std::make_unique<StringBody>(std::string(300000, 'z'), false, 1000);
        body->trailers_.Add("grpc-status", "0");
        response.body = std::move(body);
        co_return response;
    };
    // Two separate requests: one counts lines of body data, the other keeps the last lines that
    // show a trailer or the end of a stream.
    auto result =
        RunCommand("timeout 20 nghttp -v '" + URL(server, "/big") +
                   "' | grep -c zzzz; "
                   "timeout 20 nghttp -v '" +
                   URL(server, "/big") + "' | grep -E 'grpc-status|END_STREAM' | tail -2");
    EXPECT_NE(result.output.find("grpc-status: 0"), std::string::npos) << result.output;
    // A third request, without -v, prints the bare body, so counting its bytes shows that nothing
    // was lost or added.
    auto size = RunCommand("timeout 20 nghttp '" + URL(server, "/big") + "' | wc -c");
    EXPECT_EQ(size.output, "300000\n");
}

TEST(H2Proxy, ResponsePiecesLargerThanAFrameArriveWholeAndInOrder) {
    // Pieces of 30 000 bytes are read by the session where they lie while the client's
    // window (64 KiB for nghttp) holds them back; the last, smaller one is queued.
    std::string expected(1000000, '\0');
    // The pattern repeats every 251 bytes. 30,000 leaves a remainder of 131 when divided by that,
    // so neighbouring pieces start at different points and a swap would be noticed.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i * 7 % 251);
    ProxyServer server(TestTLS());
    // The script keeps its own copy of the text. 1,000,000 bytes make 33 pieces of 30,000 and a
    // last one of 10,000; the large ones exceed HTTP/2's default frame limit of 16,384.
    server.transport().script = [expected](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        Response response;
        response.status = 200;
        response.body = std::make_unique<StringBody>(expected, true, 30000);
        co_return response;
    };
    const std::string file = "/tmp/qv-h2-pieces-" + std::to_string(::getpid());
    {
        // The inner block closes the stream, and so flushes it, before cmp reads the file.
        std::ofstream out(file, std::ios::binary);
        out << expected;
    }
    // cmp compares the download with the file byte by byte, and "same" is printed only when it
    // finds no difference.
    auto result = RunCommand("timeout 30 nghttp '" + URL(server, "/pieces") + "' | cmp - " + file +
                             " && echo same");
    std::remove(file.c_str());
    EXPECT_EQ(result.output, "same\n");
}

TEST(H2Proxy, UploadIsPacedByTheTransport) {
    // The transport reads nothing until the gate opens: the client may send only what the
    // windows allow, and the whole body arrives once it reads.
    ProxyServer server(TestTLS());
    // Shared by the test, which opens the gate, and the script, which waits at it.
    auto gate = std::make_shared<Gate>();
    server.transport().script = EchoAfter(gate);
    const std::string file = "/tmp/qv-h2-upload-" + std::to_string(::getpid());
    RunCommand("head -c 3000000 /dev/zero | tr '\\0' 'u' > " + file);
    // RunCommand returns only when nghttp has finished, which needs the gate open, so it runs on
    // its own thread. A deferred launch would not start before get(), and the wait below would
    // never end.
    auto client = std::async(std::launch::async, [&] {
        return RunCommand("timeout 60 nghttp -d " + file + " '" + URL(server, "/up") + "'");
    });
    // The gate opens only after the request has reached the transport, so the upload really meets
    // a reader that is not reading.
    gate->WaitArrived();
    gate->Open();
    // The file may be removed only after this, because nghttp reads it while uploading.
    auto result = client.get();
    std::remove(file.c_str());
    EXPECT_EQ(result.output, "ok");
    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.body.size(), 3000000u);
    // No byte other than 'u' was found, so the content is right as well as the size.
    EXPECT_EQ(seen.body.find_first_not_of('u'), std::string::npos);
}

TEST(H2Proxy, H2loadBurstIsAnsweredInFull) {
    ProxyServer server(TestTLS());
    // 2000 requests over 10 connections with up to 20 streams each, so as many as 200 are open at
    // once.
    auto result = RunCommand("timeout 60 h2load -n 2000 -c 10 -m 20 '" + URL(server, "/burst") +
                             "' 2>&1 | grep -E '^requests:|^status codes:'");
    EXPECT_NE(result.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("2000 2xx"), std::string::npos) << result.output;
}

TEST(H2Proxy, TransportFailureAnswers502OverHTTP2) {
    ProxyServer server(TestTLS());
    server.transport().script = [](Request&, ScriptedTransport&) -> Task<Result<Response>> {
        co_return Error{"backend gone"};
    };
    // curl appends the status to the body, so one string shows both the error handler's text and
    // the code.
    auto result = RunCommand("curl -sk --http2 --max-time 20 -w ' %{http_code}' '" +
                             URL(server, "/x?y") + "'");
    EXPECT_EQ(result.output, "bad gateway 502");
    ASSERT_EQ(server.errors().size(), 1u);
    EXPECT_EQ(server.errors()[0].url, "http://backend.test:80/x?y");
}

TEST(H2Proxy, InformationalResponsesReachTheClient) {
    ProxyServer server(TestTLS());
    server.transport().script = &EarlyHintsThenNoContent;
    // With -v nghttp prints the header fields of interim answers too, not just those of the final
    // one.
    auto result =
        RunCommand("timeout 20 nghttp -v '" + URL(server, "/") + "' | grep -E ':status: |link: '");
    EXPECT_NE(result.output.find(":status: 103"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("link: </style.css>; rel=preload"), std::string::npos);
    EXPECT_NE(result.output.find(":status: 204"), std::string::npos);
}

// A Host field beside :authority must name the same authority; where it names another, the
// stream is answered 400 and nothing reaches the transport.
TEST(H2Proxy, HostDisagreeingWithAuthorityIsRefused) {
    struct Case {
        const char* fields;
        const char* status;
    };
    // A differing port counts as another authority, while a difference in letter case does not.
    const std::vector<Case> cases = {
        {"-H ':authority: a.test' -H 'host: b.test'", ":status: 400"},
        {"-H ':authority: a.test:8443' -H 'host: a.test:9443'", ":status: 400"},
        {"-H ':authority: a.test' -H 'host: A.Test'", ":status: 200"},
        {"-H ':authority: a.test'", ":status: 200"},
    };
    ProxyServer server(TestTLS());
    // Requests that should have got through so far; it grows with the accepted cases alone.
    std::size_t forwarded = 0;
    for (const auto& c : cases) {
        auto result = RunCommand("timeout 20 nghttp -v " + std::string(c.fields) + " '" +
                                 URL(server, "/h") + "' | grep ':status: '");
        EXPECT_NE(result.output.find(c.status), std::string::npos) << c.fields << result.output;
        if (std::string_view(c.status).ends_with("200")) {
            // For "A.Test" too, the transport sees the spelling of :authority.
            EXPECT_EQ(server.transport().WaitSeen(++forwarded).host, "a.test") << c.fields;
        }
        // Checked after refusals as well, where the count must have stayed the same.
        EXPECT_EQ(server.transport().SeenCount(), forwarded) << c.fields;
    }
}

// Answers "/early" with 403 at once, reading none of the request body; echoes any other.
Task<Result<Response>> RefuseEarlyOrEcho(Request& request, ScriptedTransport& self) {
    if (!request.target.starts_with("/early")) {
        co_return co_await ScriptedTransport::Echo(request, self);
    }
    // This path does not go through Echo, so nothing is recorded: in the tests below SeenCount
    // covers the echoed requests alone.
    Response response;
    response.status = 403;
    response.body = std::make_unique<StringBody>("early", true);
    co_return response;
}

// A file of `size` bytes, removed with the fixture.
struct UploadFile {
    explicit UploadFile(std::size_t size)
        : path("/tmp/qv-h2-early-" + std::to_string(::getpid()) + "-" + std::to_string(size)) {
        // The path member is initialised before this body runs, so the command can use it. The
        // size in the name keeps files of different sizes apart.
        RunCommand("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' 'u' > " + path);
    }
    ~UploadFile() { std::remove(path.c_str()); }
    const std::string path;
};

// An answer complete before the upload has been read (a refused Host, a backend that reads
// no body) ends the stream: the client gets the status and stops sending instead of waiting
// for a window that never opens.
TEST(H2Proxy, UploadAnsweredEarlyEndsPromptly) {
    struct Case {
        const char* fields;
        const char* path;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"-H ':authority: a.test' -H 'host: b.test'", "/h", ":status: 400"},
        {"", "/early", ":status: 403"},
    };
    ProxyServer server(TestTLS());
    server.transport().script = &RefuseEarlyOrEcho;
    UploadFile file(3000000);
    for (const auto& c : cases) {
        // The braces put nghttp's exit code into the same output as its headers, since the
        // pipeline itself would report grep's. A client stuck on a closed window would be stopped
        // by timeout and show 124 instead of 0.
        auto result =
            RunCommand("{ timeout 60 nghttp -v -d " + file.path + " " + c.fields + " '" +
                       URL(server, c.path) + "'; echo \"exit $?\"; } | grep -E ':status: |^exit '");
        EXPECT_NE(result.output.find(c.status), std::string::npos) << c.path << result.output;
        EXPECT_NE(result.output.find("exit 0"), std::string::npos) << c.path << result.output;
    }
    EXPECT_EQ(server.transport().SeenCount(), 0u);
}

// Many uploads answered early on one connection, together far beyond its window: the bytes
// they sent are credited back, so the request after them is still served.
TEST(H2Proxy, UploadsAnsweredEarlyLeaveTheConnectionWindowOpen) {
    ProxyServer server(TestTLS());
    server.transport().script = &RefuseEarlyOrEcho;
    UploadFile file(1000000);
    // 20 uploads of 1,000,000 bytes come to 20 MB if sent in full, so window space that was never
    // given back would run out along the way.
    constexpr int kEarly = 20;
    std::string urls;
    for (int i = 0; i < kEarly; ++i) urls += " '" + URL(server, "/early") + "'";
    urls += " '" + URL(server, "/after") + "'";
    // One connection with one stream at a time makes the requests follow one another, so "/after"
    // comes last and depends on what the refused ones left of the window.
    auto result =
        RunCommand("timeout 120 h2load -n " + std::to_string(kEarly + 1) + " -c 1 -m 1 -d " +
                   file.path + urls + " 2>&1 | grep -E '^requests:|^status codes:'");
    // h2load counts a 4xx as failed; a stalled stream would not be done.
    const std::string done = std::to_string(kEarly + 1) + " done, 1 succeeded, " +
                             std::to_string(kEarly) + " failed, 0 errored";
    EXPECT_NE(result.output.find(done), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("1 2xx, 0 3xx, " + std::to_string(kEarly) + " 4xx"),
              std::string::npos)
        << result.output;
    // Only "/after" is echoed and so recorded; its complete body shows that the connection could
    // still carry a full upload.
    ASSERT_EQ(server.transport().SeenCount(), 1u);
    Seen seen = server.transport().WaitSeen(1);
    EXPECT_EQ(seen.url, "http://backend.test:80/after");
    EXPECT_EQ(seen.body.size(), 1000000u);
}

}  // namespace
}  // namespace quorvane::http::proxytest
