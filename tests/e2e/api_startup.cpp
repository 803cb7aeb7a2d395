// Process start-up as an operator sees it: the stderr lines, the tables and the seeded admin on
// both databases, and the ways start-up ends with status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/api_e2e.hpp"

namespace quorvane::testing::e2e {
namespace {

// Starts servers under different environments and checks what each one writes to stderr, stores in
// its database and answers, or the status it exits with. Messages splits stderr through Lines,
// checks every line against this pattern and strips the prefix, so the tests compare plain text.
// Where start-up has to fail, the test sets waitForAPI to false and calls WaitExit before it reads
// stderr; the others need the API to be ready first. StartupTest runs once per store, while the
// plain tests choose their database through DB_DSN.
const std::regex kStartupLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

// Only text that ends in a newline counts as a line: "a\n\nb" gives "a" and an empty string, and
// the unfinished "b" is dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

// The messages of the start-up lines, each checked for its date and time prefix.
std::vector<std::string> Messages(const std::string& stderrText) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(stderrText)) {
        EXPECT_TRUE(std::regex_match(line, kStartupLine)) << line;
        // The prefix is 20 characters: 10 for the date, 8 for the time and a space after each. A
        // line no longer than that is kept whole, so it still shows up in a failed comparison.
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
}

class StartupTest : public ::testing::TestWithParam<Store> {};

TEST_P(StartupTest, CreatesTheTablesAndSeedsOneAdminOnce) {
    Database db(GetParam());
    TempDir dir;
    {
        // The inner scope ends the first server before the tables are read and the second one
        // starts. Both use the same directory, because with SQLite the database file lies there.
        ProcessOptions first;
        first.workDir = dir.path();
        RunningServer server(db, first);
        // Comparing the whole list also rules out any warning when the server starts with the test
        // secrets.
        EXPECT_EQ(Messages(server.process->Stderr()),
                  std::vector<std::string>{"Starting Quorvane..."});
        EXPECT_FALSE(server.token.empty());
    }
    // SQLite keeps internal tables whose names start with "sqlite_", so they are filtered out.
    // Sorting by name lets one expected string serve both databases.
    const std::string tables =
        db.store() == Store::SQLite
            ? "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY name"
            : "SELECT table_name FROM information_schema.tables WHERE table_schema='public' "
              "ORDER BY table_name";
    EXPECT_EQ(db.SQL(dir.path(), tables).output,
              "backend_groups\nbackend_servers\nload_balancers\nsettings\nusers\n");
    // The id is part of the row, so running this again after the second start shows both that no
    // admin was added and that the first was not replaced.
    const std::string users = "SELECT id, username, role FROM users";
    EXPECT_EQ(db.SQL(dir.path(), users).output, "1|admin|Admin\n");

    // A second start with another configured password keeps the first account as it was.
    ProcessOptions second;
    second.workDir = dir.path();
    second.env["DB_DSN"] = db.dsn();
    second.env["QUORVANE_ADMIN_PASSWORD"] = "a-different-password";
    QuorvaneProcess again(second);
    ASSERT_TRUE(again.apiReady()) << again.Stderr();
    // The configured password counts only when the account is created: the old one still logs in
    // and the new one is refused.
    EXPECT_TRUE(Login(again.apiPort(), "admin", kTestAdminPassword).has_value());
    EXPECT_FALSE(Login(again.apiPort(), "admin", "a-different-password").has_value());
    EXPECT_EQ(db.SQL(dir.path(), users).output, "1|admin|Admin\n");
}

// StoreName supplies the last part of each test's name, as in
// Stores/StartupTest.CreatesTheTablesAndSeedsOneAdminOnce/SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, StartupTest, ::testing::Values(Store::SQLite, Store::PostgreSQL),
                         StoreName);

TEST(Startup, AnyOtherDSNUsesTheSQLiteFileInTheWorkingDirectory) {
    // The second value looks like a PostgreSQL URL and the third like a file path, but neither is
    // used as such: the server gets ready without reaching port 1, and the file appears in its
    // working directory.
    for (const char* dsn : {"sqlite", "postgresql://127.0.0.1:1/x", "/tmp/elsewhere.db"}) {
        SCOPED_TRACE(dsn);
        ProcessOptions options;
        options.env["DB_DSN"] = dsn;
        QuorvaneProcess p(options);
        ASSERT_TRUE(p.apiReady()) << p.Stderr();
        EXPECT_TRUE(std::filesystem::exists(p.workDir() + "/quorvane.db"));
    }
}

TEST(Startup, UnsetSigningKeyIsWarnedAboutAndTokensStillWork) {
    ProcessOptions options;
    options.env["QUORVANE_JWT_SECRET"] = std::nullopt;
    QuorvaneProcess p(options);
    ASSERT_TRUE(p.apiReady()) << p.Stderr();
    const auto messages = Messages(p.Stderr());
    // Has to stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(messages.size(), 2u) << p.Stderr();
    EXPECT_EQ(messages[0], "Starting Quorvane...");
    // Only the variable's name and the word "restart" are required, so the rest of the warning can
    // be reworded freely.
    EXPECT_NE(messages[1].find("QUORVANE_JWT_SECRET"), std::string::npos);
    EXPECT_NE(messages[1].find("restart"), std::string::npos);
    auto token = Login(p.apiPort(), "admin", kTestAdminPassword);
    ASSERT_TRUE(token);
    EXPECT_EQ(HttpRequest(p.apiPort(), "GET", "/api/v1/logs", {}, Bearer(*token)).status, 200);
}

TEST(Startup, UnsetDSNTriesTheLocalPostgreSQLAndEndsWhenItFails) {
    ProcessOptions options;
    options.env["DB_DSN"] = std::nullopt;
    // No database of this name should exist, so start-up fails whether or not a PostgreSQL server
    // runs on the machine.
    options.env["QUORVANE_PG_DB"] = "quorvane_e2e_no_such_database";
    options.waitForAPI = false;
    QuorvaneProcess p(options);
    EXPECT_EQ(p.WaitExit(), 1);
    const auto messages = Messages(p.Stderr());
    ASSERT_EQ(messages.size(), 3u) << p.Stderr();
    EXPECT_EQ(messages[0], "Starting Quorvane...");
    EXPECT_EQ(messages[1], "DB_DSN not set, using default for local dev");
    // Only the start is compared, because the reason after it depends on what the machine has
    // running.
    EXPECT_TRUE(messages[2].starts_with("Failed to connect to database: ")) << messages[2];
}

TEST(Startup, UnreachableDatabaseEndsBeforeAnythingListens) {
    const uint16_t dbPort = FreePort();
    // The same target written as a URL and as keyword pairs; both forms have to select PostgreSQL
    // rather than fall back to SQLite. connect_timeout limits how long an attempt may hang.
    for (const std::string& dsn : {"postgres://postgres@127.0.0.1:" + std::to_string(dbPort) +
                                       "/x?sslmode=disable&connect_timeout=5",
                                   "host=127.0.0.1 port=" + std::to_string(dbPort) +
                                       " user=postgres dbname=x connect_timeout=5"}) {
        SCOPED_TRACE(dsn);
        ProcessOptions options;
        options.env["DB_DSN"] = dsn;
        options.waitForAPI = false;
        QuorvaneProcess p(options);
        EXPECT_EQ(p.WaitExit(), 1);
        const auto messages = Messages(p.Stderr());
        ASSERT_EQ(messages.size(), 2u) << p.Stderr();
        EXPECT_EQ(messages[0], "Starting Quorvane...");
        EXPECT_TRUE(messages[1].starts_with("Failed to connect to database: ")) << messages[1];
        // No HTTP reply has status 0, so this value means that none came.
        EXPECT_EQ(HttpRequest(p.apiPort(), "GET", "/metrics").status, 0);
    }
}

// Holds a loopback port with a listening socket of its own.
class BusyPort {
  public:
    // The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
    // reads back which it was. The socket also listens, so on Linux another bind to the port fails
    // even with SO_REUSEADDR.
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    // Closing gives the port up, so the object has to outlive the server that is meant to find it
    // taken.
    ~BusyPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(Startup, APIPortInUseEndsWithAPIServerError) {
    BusyPort busy;
    ProcessOptions options;
    options.env["QUORVANE_API_ADDR"] = "127.0.0.1:" + std::to_string(busy.port());
    options.waitForAPI = false;
    QuorvaneProcess p(options);
    EXPECT_EQ(p.WaitExit(), 1);
    const auto messages = Messages(p.Stderr());
    ASSERT_EQ(messages.size(), 2u) << p.Stderr();
    // Compared in full, with the address and the system's own text for the failed bind.
    EXPECT_EQ(messages[1], "API Server error: listen tcp 127.0.0.1:" + std::to_string(busy.port()) +
                               ": bind: Address already in use");
}

TEST(Startup, EmptyHostListensOnIPv4AndIPv6) {
    const uint16_t port = FreePort();
    ProcessOptions options;
    // Nothing stands before the colon, so the host part is empty.
    options.env["QUORVANE_API_ADDR"] = ":" + std::to_string(port);
    QuorvaneProcess p(options);
    ASSERT_TRUE(p.apiReady()) << p.Stderr();
    EXPECT_EQ(HttpRequest(port, "GET", "/metrics").status, 200);
    // The quotes keep the shell from treating the brackets of the IPv6 address as a pattern. The
    // machine needs an IPv6 loopback for this to pass.
    auto v6 =
        RunCommand("curl -s -o /dev/null -w '%{http_code}' 'http://[::1]:" + std::to_string(port) +
                   "/metrics'");
    EXPECT_EQ(v6.output, "200");
}

}  // namespace
}  // namespace quorvane::testing::e2e
