/*
 * Starts the database layer in an empty directory and checks what it leaves behind: which engine
 * the connection string picks, the tables, the first admin account and the files with their modes.
 * InitDB works with relative file names, so the fixture changes the working directory of the whole
 * process, along with an environment variable, and puts both back afterwards. Many tests call Init
 * twice, dropping the first handle in between, to show that a second start keeps what the first
 * one made. The PostgreSQL tests share one server but create their own databases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/db/password.hpp"
#include "internal/models/user.hpp"
#include "tests/support/postgres_server.hpp"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory with QUORVANE_ADMIN_PASSWORD as it chooses.
class InitDBTest : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvane-db-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
        // Saved before it is unset, so that TearDown can tell a variable that was absent from one
        // that was empty. Tests then start without the variable, whatever the caller's environment
        // holds.
        if (const char* v = std::getenv("QUORVANE_ADMIN_PASSWORD")) savedEnv_ = v;
        unsetenv("QUORVANE_ADMIN_PASSWORD");
    }
    void TearDown() override {
        // The process leaves the directory before it is deleted. Otherwise the next test would
        // start in a directory that no longer exists, and current_path() would fail there.
        fs::current_path(previous_);
        fs::remove_all(dir_);
        if (savedEnv_)
            setenv("QUORVANE_ADMIN_PASSWORD", savedEnv_->c_str(), 1);
        else
            unsetenv("QUORVANE_ADMIN_PASSWORD");
    }

    static std::string ReadFile(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Expects exactly one account. When there is none it returns an empty user, so the caller's
    // checks fail without reading past the end.
    static models::User OnlyUser(orm::DB& db) {
        auto users = db.Find<models::User>();
        EXPECT_TRUE(users.ok());
        EXPECT_EQ(users->size(), 1u);
        return users->empty() ? models::User{} : users->front();
    }
    // Runs InitDB with stderr captured into `log`.
    static std::shared_ptr<orm::DB> Init(const std::string& dsn, std::string* log = nullptr) {
        // Capture ends right after InitDB, before any expectation, so `log` holds only what
        // start-up printed. A failed start yields null, which callers must check before using the
        // handle.
        testing::internal::CaptureStderr();
        auto db = InitDB(dsn);
        const std::string err = testing::internal::GetCapturedStderr();
        if (log) *log = err;
        EXPECT_TRUE(db.ok()) << dsn << ": " << db.error().message;
        return db.ok() ? *db : nullptr;
    }

    fs::path dir_;

  private:
    fs::path previous_;
    std::optional<std::string> savedEnv_;
};

TEST_F(InitDBTest, AnythingButAPostgreSQLPrefixOpensTheSQLiteFile) {
    // With a password given, no password file is written, so the directory shows only what the
    // database itself creates.
    setenv("QUORVANE_ADMIN_PASSWORD", "pw", 1);
    // Near misses of the PostgreSQL forms: another scheme name, a capital letter or a leading
    // space is enough to get SQLite. The match is exact and at the very start of the string.
    const char* dsns[] = {"sqlite",
                          "",
                          "other.db",
                          "postgresql://u@127.0.0.1:1/x",
                          "Host=127.0.0.1",
                          " host=127.0.0.1",
                          "POSTGRES://u@127.0.0.1:1/x"};
    for (const char* dsn : dsns) {
        auto db = Init(dsn);
        ASSERT_TRUE(db) << dsn;
        EXPECT_EQ(db->dialect(), orm::Dialect::SQLite) << dsn;
        EXPECT_TRUE(fs::is_regular_file(dir_ / kSQLiteFile)) << dsn;
        // All rounds open the same file, so from the second round on this also shows that no
        // further admin is added.
        EXPECT_EQ(*db->Count<models::User>(), 1);
    }
    EXPECT_FALSE(fs::exists(dir_ / "other.db")) << "the DSN itself is not used as a file name";
}

TEST_F(InitDBTest, PostgreSQLPrefixesPassTheStringUnchanged) {
    setenv("QUORVANE_ADMIN_PASSWORD", "pw", 1);
    auto& server = quorvane::test::PostgresServer::Shared();
    const std::string keyValue = server.CreateDatabase();
    // The same kind of database addressed in URL form. The two strings name separate databases, so
    // each start finds an empty one and seeds it.
    const std::string url = server.URL(server.CreateDatabase());
    for (const std::string& dsn : {keyValue, url}) {
        auto db = Init(dsn);
        ASSERT_TRUE(db) << dsn;
        EXPECT_EQ(db->dialect(), orm::Dialect::PostgreSQL);
        EXPECT_EQ(OnlyUser(*db).Username, "admin");
    }
    EXPECT_FALSE(fs::exists(dir_ / kSQLiteFile));
}

// Nodes starting together on one empty database: the tables are made once, one admin row is
// seeded, and no node fails (without the lock, concurrent CREATE TABLE collide in the catalog).
TEST_F(InitDBTest, NodesStartingAtOnceOnOnePostgreSQLAllSucceedWithOneAdmin) {
    setenv("QUORVANE_ADMIN_PASSWORD", "pw", 1);
    const std::string dsn = quorvane::test::PostgresServer::Shared().CreateDatabase();
    std::vector<std::future<Result<std::shared_ptr<orm::DB>>>> nodes;
    for (int i = 0; i < 6; ++i) {
        // The async policy gives each start a thread of its own. A deferred one would run only at
        // get(), one after another, and nothing would collide. The lambda refers to `dsn`, which
        // outlives the futures.
        nodes.push_back(std::async(std::launch::async, [&] { return InitDB(dsn); }));
    }
    std::shared_ptr<orm::DB> any;
    for (auto& node : nodes) {
        auto db = node.get();
        ASSERT_TRUE(db.ok()) << db.error().message;
        // Any of the handles will do for the check below, since all of them reach the same
        // database.
        any = *db;
    }
    EXPECT_EQ(OnlyUser(*any).Username, "admin");
}

TEST_F(InitDBTest, UnreachablePostgreSQLFailsAtOpen) {
    // Port 1 of loopback stands for a server that isn't there, once in each form. The failure must
    // come back from InitDB itself and not from the first query later.
    for (const char* dsn : {"postgres://postgres@127.0.0.1:1/none?sslmode=disable",
                            "host=127.0.0.1 port=1 user=postgres dbname=none sslmode=disable"}) {
        auto db = InitDB(dsn);
        ASSERT_FALSE(db.ok()) << dsn;
        EXPECT_FALSE(db.error().message.empty());
    }
    // A failed PostgreSQL start must not fall back to SQLite, where a node would go on with an
    // empty database of its own.
    EXPECT_FALSE(fs::exists(dir_ / kSQLiteFile));
}

TEST_F(InitDBTest, SeedsTheAdminFromTheEnvironmentOnceAndNeverResetsIt) {
    setenv("QUORVANE_ADMIN_PASSWORD", "first secret", 1);
    std::string log;
    auto db = Init("sqlite", &log);
    ASSERT_TRUE(db);
    const models::User admin = OnlyUser(*db);
    EXPECT_EQ(admin.Username, "admin");
    EXPECT_EQ(admin.Role, "Admin");
    EXPECT_TRUE(admin.Password.starts_with("$2b$10$"));
    EXPECT_TRUE(CheckPassword("first secret", admin.Password));
    EXPECT_FALSE(fs::exists(dir_ / kInitialPasswordFile));
    EXPECT_EQ(log, "");
    // Drops the handle, so that the next Init is a real second start on the file.
    db.reset();

    setenv("QUORVANE_ADMIN_PASSWORD", "second secret", 1);
    db = Init("sqlite");
    ASSERT_TRUE(db);
    // Compares the hashes and not the passwords. bcrypt salts each hash, so even hashing the same
    // password again would give a different string.
    EXPECT_EQ(OnlyUser(*db).Password, admin.Password) << "a second start changes nothing";
}

TEST_F(InitDBTest, GeneratedPasswordGoesToAnOwnerOnlyFileNeverToTheLog) {
    std::string log;
    auto db = Init("sqlite", &log);
    ASSERT_TRUE(db);
    const fs::path file = dir_ / kInitialPasswordFile;
    ASSERT_TRUE(fs::is_regular_file(file));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string password = ReadFile(file);
    ASSERT_TRUE(password.ends_with("\n"));
    // The newline belongs to the file and not to the password, and the check against the hash
    // would fail with it.
    password.pop_back();
    EXPECT_EQ(password.size(), 20u);
    EXPECT_TRUE(CheckPassword(password, OnlyUser(*db).Password));
    EXPECT_NE(log.find("Initial admin password written to initial-admin-password\n"),
              std::string::npos)
        << log;
    // The log names the file but must not hold the password, since logs are often kept longer and
    // read by more people.
    EXPECT_EQ(log.find(password), std::string::npos);
    db.reset();

    db = Init("sqlite", &log);
    ASSERT_TRUE(db);
    EXPECT_EQ(ReadFile(file), password + "\n") << "a second start leaves the file alone";
    // Init overwrites `log`, so this covers the second start alone: nothing was generated and
    // nothing is announced.
    EXPECT_EQ(log, "");
}

TEST_F(InitDBTest, StaleFileIsReplacedWithoutWritingThroughASymlink) {
    std::ofstream(dir_ / "elsewhere") << "old";
    // Opening the link for writing would follow it and overwrite "elsewhere". The new file has to
    // take the link's place instead, so the old text remains and the name now belongs to a regular
    // file.
    fs::create_symlink(dir_ / "elsewhere", dir_ / kInitialPasswordFile);
    auto db = Init("sqlite");
    ASSERT_TRUE(db);
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "old");
    const fs::path file = dir_ / kInitialPasswordFile;
    ASSERT_FALSE(fs::is_symlink(file));
    std::string password = ReadFile(file);
    password.pop_back();
    EXPECT_TRUE(CheckPassword(password, OnlyUser(*db).Password));
}

TEST_F(InitDBTest, UnwritablePasswordFileLeavesNoAccountAndNoTrace) {
    // A directory under the file's name can't be replaced by a file, so writing the password must
    // fail.
    fs::create_directory(dir_ / kInitialPasswordFile);
    std::string log;
    auto db = Init("sqlite", &log);
    ASSERT_TRUE(db) << "seeding failures do not fail start-up";
    // An account whose generated password was written nowhere could not be used by anyone, and its
    // row would keep later starts from seeding. Hence no row at all.
    EXPECT_EQ(*db->Count<models::User>(), 0);
    EXPECT_EQ(log, "");
    // A temporary file would hold the password in plain text. Such files are recognised by the
    // password file's name followed by a dot.
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_FALSE(
            e.path().filename().string().starts_with(std::string(kInitialPasswordFile) + "."))
            << "temporary file left behind: " << e.path();
    }
    EXPECT_TRUE(fs::is_empty(dir_ / kInitialPasswordFile));
}

// The file holds private keys and the bot token: owner-only from its creation, with the
// companions SQLite makes beside it, even under a permissive umask; an earlier run's
// looser files are tightened at start with a line each.
TEST_F(InitDBTest, SQLiteFilesAreReadableByTheOwnerOnly) {
    setenv("QUORVANE_ADMIN_PASSWORD", "pw", 1);
    // Under this mask a file created with mode 0666 ends up as 0644, readable by all, so 0600
    // can't come from the umask. The mask belongs to the process and is put back at the end.
    const mode_t previousMask = umask(022);
    // Gives -1 when the file is missing, which no mode can equal, so a companion file that was
    // never made fails the comparison with 0600.
    auto modeOf = [&](const std::string& name) -> int {
        struct stat st {};
        return stat((dir_ / name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    const std::string db = kSQLiteFile;
    std::string log;
    auto opened = Init("sqlite", &log);
    ASSERT_TRUE(opened);
    EXPECT_EQ(log, "");
    // Checked while the database is open, because SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const std::string& name : {db, db + "-wal", db + "-shm"}) {
        EXPECT_EQ(modeOf(name), 0600) << name;
    }
    opened.reset();

    ASSERT_EQ(chmod((dir_ / db).c_str(), 0644), 0);
    std::ofstream(dir_ / (db + "-wal")).flush();  // an empty log, as a crash may leave one
    // chmod ignores the umask, so the file really gets 0664. Its mode differs from the main file's
    // 0644, which lets the two log lines be told apart.
    ASSERT_EQ(chmod((dir_ / (db + "-wal")).c_str(), 0664), 0);
    opened = Init("sqlite", &log);
    ASSERT_TRUE(opened);
    EXPECT_NE(log.find(" Restricted quorvane.db to its owner (mode 0644 to 0600)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" Restricted quorvane.db-wal to its owner (mode 0664 to 0600)\n"),
              std::string::npos)
        << log;
    // The account from the first start is still there, so tightening the modes didn't replace the
    // database.
    EXPECT_EQ(*opened->Count<models::User>(), 1);
    for (const std::string& name : {db, db + "-wal", db + "-shm"}) {
        EXPECT_EQ(modeOf(name), 0600) << name;
    }
    umask(previousMask);
}

TEST_F(InitDBTest, SeedingIgnoresADatabaseWithoutTables) {
    // Opened through the ORM alone, so the tables that InitDB would make are missing and seeding
    // can't read or write users. SeedDatabase must return without throwing, and no password file
    // may appear for an account that doesn't exist.
    auto db = orm::DB::Open(orm::Dialect::SQLite, (dir_ / "bare.db").string());
    ASSERT_TRUE(db.ok());
    SeedDatabase(**db);
    EXPECT_FALSE(fs::exists(dir_ / kInitialPasswordFile));
}

}  // namespace
}  // namespace quorvane::db
