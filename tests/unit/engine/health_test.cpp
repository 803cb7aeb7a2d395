/*
 * Tests the health checker end to end: rows in a temporary database are probed over real loopback
 * connections, and the results are read back as recorded states, log lines, callback runs and
 * alert posts. Most tests add rows, run cycle(), which starts the probes and waits for them, and
 * then look at the outcome. A row that was never recorded counts as healthy, so a first success
 * changes nothing while a first failure does. The log is shared by the whole process, which is why
 * row names carry the test's name.
 */
#include "internal/engine/health.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/engine/telegram.hpp"
#include "tests/support/loopback_peers.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/engine/engine_fixtures.hpp"

namespace quorvane::engine {
namespace {

using testing::FreePort;
using testing::HTTPPeer;
using testing::Logged;
using testing::SeenRequest;
using testing::TCPPeer;
using testing::TempDB;
using testing::WaitUntil;

// The state text that closes an alert message, compared byte for byte in the alert tests.
const std::string kUp = "UP \xF0\x9F\x9F\xA2";
const std::string kDown = "DOWN \xF0\x9F\x94\xB4";

// Holds a database, one backend group and a checker whose loop is not started, so cycles run only
// when a test asks for one. SetUp() must run before add(), because rows need the group's ID.
class HealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        models::BackendGroup group;
        group.Name = "g";
        ASSERT_TRUE(tdb.db->Insert(group).ok());
        // Insert fills in the ID that add() puts on each row.
        groupID = group.ID;
        // Counts callback runs, which tests compare with the number of state changes they caused.
        checker->SetOnChange([this] { ++changes; });
    }

    // A row probed over `protocol` at 127.0.0.1:`port`, named after the running test.
    models::BackendServer add(const std::string& suffix, int64_t port,
                              const std::string& protocol = "tcp", const std::string& path = "") {
        models::BackendServer s;
        s.GroupID = groupID;
        // Log searches go by this name; the test's name in front keeps them from matching another
        // test's entries.
        s.Name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 "-" + suffix;
        s.Address = "127.0.0.1";
        s.Port = port;
        s.Enabled = true;
        s.HCEnabled = true;
        s.HCProtocol = protocol;
        s.HCPath = path;
        // One second, so a hanging probe ends soon; tests that need it to hang longer raise it.
        s.HCTimeout = 1;
        EXPECT_TRUE(tdb.db->Insert(s).ok());
        return s;
    }

    // The checker works from the stored rows, so an edit to the object has no effect on a cycle
    // until it is saved.
    void save(models::BackendServer& s) { ASSERT_TRUE(tdb.db->Save(s).ok()); }

    // checkAll() only starts the probes. Drain() waits until they have finished and been recorded,
    // without which the assertions that follow would race with them.
    void cycle() {
        checker->checkAll();
        checker->Drain();
    }

    static std::string target(const models::BackendServer& s) {
        return "127.0.0.1:" + std::to_string(s.HCPort > 0 ? s.HCPort : s.Port);
    }

    TempDB tdb;
    uint64_t groupID = 0;
    // The period of an hour would keep even a started loop from adding cycles of its own during a
    // test.
    std::shared_ptr<HealthChecker> checker = NewHealthChecker(tdb.db, std::chrono::hours(1));
    std::atomic<int> changes{0};
};

// A peer that accepts and closes at once: up for a TCP probe, down for an HTTP one.
std::unique_ptr<TCPPeer> acceptAndClose() {
    return std::make_unique<TCPPeer>([](boost::asio::ip::tcp::socket&) {});
}

// A listener that never accepts: connections complete in its backlog and are never answered.
class SilentListener {
  public:
    SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // The constructor already listens with a default backlog; this call asks for 1024 places,
        // since the connections are never accepted and each one keeps its place while it is open.
        acceptor_.listen(1024);
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// Linux lists one entry per thread of the process in this directory.
std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Open sockets of this process (database files come and go with the connection pool).
std::size_t socketCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A socket's link reads like "socket:[12345]", and rfind at position 0 is a prefix test. A
        // descriptor can close between listing and reading; the error then yields an empty path,
        // which is not counted.
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Runs 150 probes at once, 75 refused and 75 hanging, and compares thread and socket counts with a
// baseline taken just before.
TEST_F(HealthTest, HangingProbesTakeOneDescriptorAndNoThreadEach) {
    SilentListener silent;
    constexpr std::size_t kProbes = 150;
    std::vector<models::BackendServer> rows;
    for (std::size_t i = 0; i < kProbes; ++i) {
        // Odd rows become HTTP probes and even rows TCP probes; the even ones get a different port
        // below.
        rows.push_back(add(std::to_string(i), silent.port(), i % 2 ? "http" : "tcp"));
    }
    // TCP probes to a port bound but never listened on fail at once; holding the port keeps
    // a parallel test from listening there. HTTP ones hang, long enough to be seen hanging on
    // a loaded machine.
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> refusing;
    for (std::size_t i = 0; i < kProbes; ++i) {
        if (i % 2 == 0) {
            // This constructor opens and binds but does not listen, so connecting to the port is
            // refused. The vector keeps the sockets open for the whole test.
            refusing.emplace_back(
                io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            rows[i].Port = refusing.back().local_endpoint().port();
        } else {
            rows[i].HCTimeout = 5;
        }
        save(rows[i]);
    }
    const std::size_t threads = threadCount();
    // Taken after the refusing sockets were opened, so those are part of the baseline and only the
    // probes add to it.
    const std::size_t sockets = socketCount();
    checker->checkAll();
    // Once the refused ones are recorded, only the hanging ones hold sockets.
    ASSERT_TRUE(WaitUntil([&] {
        for (std::size_t i = 0; i < kProbes; i += 2) {
            if (checker->IsHealthy(rows[i].ID)) return false;
        }
        // 75 sockets above the baseline means that every hanging probe has its connection open at
        // the same moment.
        return socketCount() >= sockets + kProbes / 2;
    }));
    // A thread per hanging probe would add 75; two are allowed for the checker's own work.
    EXPECT_LE(threadCount(), threads + 2);
    EXPECT_LE(socketCount(), sockets + kProbes / 2 + 4);
    checker->Drain();
    for (const models::BackendServer& b : rows) EXPECT_FALSE(checker->IsHealthy(b.ID)) << b.Name;
    EXPECT_GE(changes.load(), 1);  // changes recorded together may share one callback run
    // After the drain the probe sockets must be gone again, give or take a few unrelated ones.
    EXPECT_LE(socketCount(), sockets + 4);
}

TEST_F(HealthTest, ProbesPastTheCapWaitForASlotAndGetTheirWholeLimit) {
    constexpr std::size_t kSlots = 2;
    // The third argument limits how many probes run at once. This checker is separate from the
    // fixture's but reads the same rows.
    auto capped = std::make_shared<HealthChecker>(tdb.db, std::chrono::hours(1), kSlots);
    SilentListener silent;
    auto live = acceptAndClose();
    std::vector<models::BackendServer> hanging;
    // Six probes that hang for one second each, two at a time, occupy the slots for about three
    // seconds.
    for (int i = 0; i < 6; ++i) hanging.push_back(add(std::to_string(i), silent.port(), "http"));
    // Last in line: its probe starts about three one-second limits after the cycle, and
    // would be recorded down had its limit been running while it waited.
    models::BackendServer healthy = add("healthy", live->port());
    const std::size_t sockets = socketCount();
    std::size_t most = 0;
    capped->checkAll();
    ASSERT_TRUE(WaitUntil([&] {
        // Each poll samples the socket count and keeps the highest, so a breach of the cap lasting
        // longer than a poll interval is seen.
        most = std::max(most, socketCount());
        // The peer's first connection shows that the last probe got its slot, which ends the
        // sampling.
        return live->accepted() >= 1;
    }));
    capped->Drain();
    EXPECT_TRUE(capped->IsHealthy(healthy.ID));
    EXPECT_LE(most, sockets + kSlots + 2);  // the peer's accepted socket may be counted too
    for (const models::BackendServer& b : hanging) EXPECT_FALSE(capped->IsHealthy(b.ID));
}

TEST_F(HealthTest, DownThenStaysDownThenUpEachRecordedOnce) {
    auto live = acceptAndClose();
    // Nothing listens on this port, so the probe is refused.
    models::BackendServer b = add("flip", FreePort());
    // Built now because target(b) follows the row's port, which changes further down.
    const std::string failed = "HealthCheck FAILED for " + b.Name + " (" + target(b) + ")";

    EXPECT_TRUE(checker->IsHealthy(b.ID));  // never recorded
    // An unrecorded row counts as healthy, so this first failure is a change: one log line and one
    // callback run.
    cycle();
    EXPECT_FALSE(checker->IsHealthy(b.ID));
    EXPECT_TRUE(Logged("WARN", failed));
    EXPECT_EQ(changes.load(), 1);

    cycle();  // still down: nothing new
    EXPECT_EQ(testing::LoggedContaining(failed).size(), 1u);
    EXPECT_EQ(changes.load(), 1);

    b.Port = live->port();
    // The row keeps its ID, so the recorded state carries over to the new port and the next
    // success counts as a recovery.
    save(b);
    cycle();
    EXPECT_TRUE(checker->IsHealthy(b.ID));
    EXPECT_TRUE(Logged("INFO", "HealthCheck OK for " + b.Name + " (" + target(b) + ")"));
    EXPECT_EQ(changes.load(), 2);
}

// Success on a row with no record is not a change, so it leaves neither a log line nor a callback
// run.
TEST_F(HealthTest, HealthyFromTheStartIsNeverRecorded) {
    auto live = acceptAndClose();
    models::BackendServer b = add("steady", live->port());
    cycle();
    cycle();
    EXPECT_TRUE(checker->IsHealthy(b.ID));
    EXPECT_EQ(changes.load(), 0);
    EXPECT_TRUE(testing::LoggedContaining(b.Name).empty());
    // Probed each cycle; a probe ends at the handshake, the peer's accept may come later.
    EXPECT_TRUE(WaitUntil([&] { return live->accepted() >= 2; }));
}

TEST_F(HealthTest, ProbesEndTheirConnectionsWithAReset) {
    // A FIN would leave a TIME_WAIT socket behind per probe; a reset leaves none.
    std::mutex mu;
    std::vector<boost::system::error_code> ends;
    // The handler serves both probe kinds. A TCP probe sends nothing, so the first read already
    // returns the end of the connection; an HTTP probe sends a request, gets its answer, and the
    // second read sees the end. Either way ec holds the error of the last read.
    TCPPeer peer([&](boost::asio::ip::tcp::socket& socket) {
        char buffer[4096];
        boost::system::error_code ec;
        if (socket.read_some(boost::asio::buffer(buffer), ec) > 0) {
            testing::WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            socket.read_some(boost::asio::buffer(buffer), ec);
        }
        // The handler does not run on the test's thread, so the list is shared under the mutex,
        // also while polling for its size.
        std::lock_guard lock(mu);
        ends.push_back(ec);
    });
    models::BackendServer tcp = add("tcp", peer.port());
    models::BackendServer http = add("http", peer.port(), "http");
    cycle();
    EXPECT_TRUE(checker->IsHealthy(tcp.ID));
    EXPECT_TRUE(checker->IsHealthy(http.ID));
    // The probes can be finished before the peer has noticed the end of both connections, hence
    // the wait after the cycle.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mu);
        return ends.size() == 2;
    }));
    for (const boost::system::error_code& ec : ends) {
        EXPECT_EQ(ec, boost::asio::error::connection_reset) << ec.message();
    }
}

TEST_F(HealthTest, HTTPProbeJudgesTheFinalStatus) {
    // The path picks the answer. "/s404" answers with the number after "/s", the "/to" paths
    // redirect once, and "/chainN" redirects N times before a 200.
    HTTPPeer http([](const SeenRequest& r) {
        HTTPPeer::Answer a;
        const std::string& t = r.target;
        if (t == "/hang")
            a.hang = true;
        else if (t == "/to200")
            a = {301, "Location: /s200\r\n", "moved", false};
        else if (t == "/to404")
            a = {302, "Location: /s404\r\n", "moved", false};
        else if (t == "/loop")
            a = {302, "Location: /loop\r\n", "", false};
        else if (t == "/bigfield")  // past what the parser library's field container holds
            a = {200, "X-Big: " + std::string(70 * 1024, 'b') + "\r\n", "", false};
        else if (t.rfind("/chain", 0) == 0) {
            // For "/chain10" the text after the six characters "/chain" is "10", so the answer
            // points to "/chain9", and so on down to "/chain0", which ends with a 200.
            const int left = std::stoi(t.substr(6));
            a = left == 0
                    ? HTTPPeer::Answer{200, "", "done", false}
                    : HTTPPeer::Answer{302, "Location: /chain" + std::to_string(left - 1) + "\r\n",
                                       "", false};
        } else
            a.status = std::stoi(t.substr(2));
        return a;
    });
    // Together these pin the rules: a final status from 200 to 399 is up, a redirect is judged by
    // where it ends, ten redirects are followed and an eleventh is a failure, and an answer that
    // does not come within the limit is down.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/s200", true},    {"/s204", true},     {"/s399", true},     {"/to200", true},
        {"/chain10", true}, {"/s199", false},    {"/s400", false},    {"/s404", false},
        {"/s500", false},   {"/to404", false},   {"/chain11", false}, {"/loop", false},
        {"/hang", false},   {"/bigfield", true},
    };
    std::vector<models::BackendServer> rows;
    // Rows are added in the order of the table, so rows[i] belongs to cases[i] below.
    for (const auto& [path, up] : cases) rows.push_back(add(path, http.port(), "http", path));
    cycle();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(checker->IsHealthy(rows[i].ID), cases[i].second) << cases[i].first;
    }
}

TEST_F(HealthTest, TargetPathAndProtocolRules) {
    HTTPPeer http([](const SeenRequest&) { return HTTPPeer::Answer{}; });
    auto silent = acceptAndClose();

    models::BackendServer emptyPath = add("empty-path", http.port(), "http", "");
    // The row's own port has no listener, so it can only be up if the probe went to HCPort.
    models::BackendServer hcPort = add("hc-port", FreePort(), "http", "/health?x=1");
    hcPort.HCPort = http.port();
    save(hcPort);
    models::BackendServer negativePort = add("negative-hc-port", silent->port());
    // A negative port must be ignored in favour of Port, where the peer does accept.
    negativePort.HCPort = -1;
    save(negativePort);
    // Both spellings go to a peer that accepts and closes. "HTTP" comes out up, so it was probed
    // as plain TCP; "http" comes out down because no response arrives.
    models::BackendServer upperCase = add("upper-case-is-tcp", silent->port(), "HTTP");
    models::BackendServer lowerCase = add("lower-case-is-http", silent->port(), "http");
    cycle();

    std::vector<std::string> targets;
    for (const SeenRequest& r : http.requests()) {
        targets.push_back(r.target);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.headers.count("accept"), 0u);
        EXPECT_EQ(r.headers.count("user-agent"), 0u);
    }
    // The two requests may arrive in either order, so they are sorted before comparing.
    std::sort(targets.begin(), targets.end());
    // An empty path is requested as "/", and a query string is sent along unchanged.
    EXPECT_EQ(targets, (std::vector<std::string>{"/", "/health?x=1"}));
    EXPECT_TRUE(checker->IsHealthy(hcPort.ID));
    EXPECT_TRUE(checker->IsHealthy(negativePort.ID));
    EXPECT_TRUE(checker->IsHealthy(upperCase.ID));
    EXPECT_FALSE(checker->IsHealthy(lowerCase.ID));
}

// `openssl s_server -www` on 127.0.0.1 with a throwaway self-signed certificate: a TLS
// peer whose certificate no verifying client would accept. Ended by its pid.
class TLSPeer {
  public:
    TLSPeer() : port_(FreePort()) {
        const std::string cert = dir_.path() + "/cert.pem";
        const std::string key = dir_.path() + "/key.pem";
        const std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-nodes -days 1 -subj /CN=backend.invalid -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        // On failure pid_ stays -1, so Ready() returns false and the test stops there.
        if (std::system(make.c_str()) != 0) return;
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                         accept,    "-cert",    cert,     "-key", key};
        // posix_spawnp wants a null-terminated array of mutable pointers. These point into args,
        // which must not change or go away before the call.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the pid is unspecified, so it is set back to -1 to keep the
        // destructor from touching it.
        if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~TLSPeer() {
        // The guard matters, since kill() with -1 would signal every process it is permitted to
        // reach. Waiting afterwards reaps the child so that no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True once the server accepts connections.
    bool Ready() const {
        // Checks the pid first, so a server that never started fails at once instead of after the
        // whole wait.
        return pid_ > 0 && WaitUntil([&] { return accepts(); });
    }
    uint16_t port() const { return port_; }

  private:
    // Each attempt uses a new socket, which closes again on return.
    bool accepts() const {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        return !ec;
    }
    testing::TempDir dir_;
    uint16_t port_;
    pid_t pid_ = -1;
};

TEST_F(HealthTest, HTTPSProbeDoesNotVerifyTheCertificate) {
    TLSPeer tls;
    ASSERT_TRUE(tls.Ready());
    models::BackendServer overTLS = add("https", tls.port(), "https", "/");
    // The same port probed without TLS must fail, which shows that the protocol on the row decides
    // whether a handshake is made.
    models::BackendServer plainToTLS = add("http-to-tls", tls.port(), "http", "/");
    cycle();
    EXPECT_TRUE(checker->IsHealthy(overTLS.ID));
    EXPECT_FALSE(checker->IsHealthy(plainToTLS.ID));
}

TEST_F(HealthTest, UDPProbeNeedsOnlyAUsableAddress) {
    models::BackendServer nothingListening = add("udp-closed", testing::FreeUDPPort(), "udp");
    models::BackendServer badAddress = add("udp-bad", 53, "udp");
    badAddress.Address = "::1";  // unbracketed: "::1:53" is not a host and port
    // The row is inserted with a usable address first and then changed, since add() fixes it to
    // 127.0.0.1.
    save(badAddress);
    cycle();
    EXPECT_TRUE(checker->IsHealthy(nothingListening.ID));
    EXPECT_FALSE(checker->IsHealthy(badAddress.ID));
}

TEST_F(HealthTest, SwitchedOffBackendKeepsItsRecordedState) {
    auto live = acceptAndClose();
    models::BackendServer disabled = add("disabled", FreePort());
    models::BackendServer unchecked = add("unchecked", FreePort());
    // Both rows are still switched on here, so both get recorded as down.
    cycle();
    ASSERT_FALSE(checker->IsHealthy(disabled.ID));
    ASSERT_FALSE(checker->IsHealthy(unchecked.ID));

    disabled.Port = live->port();
    disabled.Enabled = false;
    save(disabled);
    unchecked.Port = live->port();
    unchecked.HCEnabled = false;
    save(unchecked);
    cycle();
    EXPECT_FALSE(checker->IsHealthy(disabled.ID));
    EXPECT_FALSE(checker->IsHealthy(unchecked.ID));  // a probe of either would say up
}

TEST_F(HealthTest, DatabaseErrorSkipsTheCycle) {
    // Without the table the checker cannot read its rows, so the cycle ends with a log entry and
    // no state changes.
    tdb.Exec("DROP TABLE backend_servers");
    cycle();
    EXPECT_FALSE(testing::LoggedContaining("HealthChecker DB error: ").empty());
    EXPECT_EQ(changes.load(), 0);
}

TEST_F(HealthTest, LoopProbesEveryPeriodUntilStopped) {
    // A checker of its own with a 50 ms period; the fixture's is not started, so the changes
    // counted here come from this loop.
    auto fast = NewHealthChecker(tdb.db, std::chrono::milliseconds(50));
    std::atomic<int> fastChanges{0};
    fast->SetOnChange([&] { ++fastChanges; });
    auto live = acceptAndClose();
    models::BackendServer b = add("looped", FreePort());
    fast->Start();
    // Waiting for the down state before moving the row ensures that the loop sees both
    // transitions.
    ASSERT_TRUE(WaitUntil([&] { return !fast->IsHealthy(b.ID); }));
    b.Port = live->port();
    save(b);
    ASSERT_TRUE(WaitUntil([&] { return fast->IsHealthy(b.ID); }));
    fast->Stop();
    // Read after Stop(), when no cycle can add to it. The loop may have probed many times, but
    // only the change to down and the change to up ran the callback.
    EXPECT_EQ(fastChanges.load(), 2);
    fast->Stop();                        // idempotent
    EXPECT_TRUE(fast->IsHealthy(b.ID));  // states outlive the loop
}

// Adds a local HTTP peer in the role of the Telegram bot API. The peer is a member, so it is
// listening before SetUp() hands its address to the code under test through the environment.
class AlertTest : public HealthTest {
  protected:
    void SetUp() override {
        HealthTest::SetUp();
        setenv("QUORVANE_TELEGRAM_API", ("http://127.0.0.1:" + std::to_string(api.port())).c_str(),
               1);
    }
    // The environment belongs to the whole process; a leftover value would point later tests at a
    // peer that no longer exists.
    void TearDown() override { unsetenv("QUORVANE_TELEGRAM_API"); }

    void settings(bool enabled, std::string token, std::string chat) {
        models::Settings s;
        s.NotificationsEnabled = enabled;
        s.TelegramBotToken = std::move(token);
        s.TelegramChatID = std::move(chat);
        ASSERT_TRUE(tdb.db->Insert(s).ok());
    }

    HTTPPeer api{[](const SeenRequest&) {
        return HTTPPeer::Answer{200, "", "{\"ok\":true}", false};
    }};
};

TEST_F(AlertTest, StateChangesArePostedToTheBotAPI) {
    settings(true, "123:tok", "-42");
    auto live = acceptAndClose();
    models::BackendServer b = add("alerted", FreePort());
    // Saved before the port changes, as the first alert names the old address and the second the
    // new one.
    const std::string downTarget = target(b);
    cycle();
    b.Port = live->port();
    save(b);
    cycle();

    // The first cycle is drained before the second begins, so the down alert comes first.
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const SeenRequest& r : requests) {
        EXPECT_EQ(r.method, "POST");
        // The token becomes part of the path, directly after "bot".
        EXPECT_EQ(r.target, "/bot123:tok/sendMessage");
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
    }
    const std::string prefix = "Backend **" + b.Name + "** (";
    EXPECT_EQ(requests[0].body,
              TelegramMessageBody("-42", prefix + downTarget + ") is now " + kDown));
    EXPECT_EQ(requests[1].body, TelegramMessageBody("-42", prefix + target(b) + ") is now " + kUp));
}

TEST_F(AlertTest, NothingIsSentUnlessFullyConfigured) {
    const std::vector<std::tuple<bool, std::string, std::string>> cases = {
        {false, "123:tok", "-42"},  // notifications off
        {true, "123:tok", ""},      // no chat
        {true, "", "-42"},          // no token
    };
    for (const auto& [enabled, token, chat] : cases) {
        // Removes the previous case's record, so that the one inserted next is the only one.
        tdb.Exec("DELETE FROM settings");
        settings(enabled, token, chat);
        // Each round adds a new row. Rows from earlier rounds stay down, which is no change, so
        // three rounds give three callback runs.
        models::BackendServer b = add("quiet", FreePort());
        cycle();
        EXPECT_FALSE(checker->IsHealthy(b.ID));
    }
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(changes.load(), 3);  // the callback runs whether or not an alert went out
}

// No settings row was inserted at all, which must not keep the failure from being recorded.
TEST_F(AlertTest, NoSettingsRecordMeansNoAlert) {
    models::BackendServer b = add("no-settings", FreePort());
    cycle();
    EXPECT_FALSE(checker->IsHealthy(b.ID));
    EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace quorvane::engine
