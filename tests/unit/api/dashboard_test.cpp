// Settings, backends, metrics overview and logs handlers over a real SQLite database.

#include <gtest/gtest.h>

#include "internal/engine/logs.hpp"
#include "tests/unit/api/api_fixture.hpp"

namespace quorvane::api::testing {
namespace {

// Calls the handlers through the pointers that call() takes, so a test sees what a handler itself
// writes, with no routing in between. GoogleTest builds a new fixture for each test, so each
// begins with its own migrated, empty database.
class DashboardTest : public APITest {
  protected:
    Response settings() { return call(&Server::getSettings, "GET", "/api/v1/settings"); }
    Response updateSettings(std::string body) {
        return call(&Server::updateSettings, "POST", "/api/v1/settings/update", std::move(body));
    }
    // Reads the table through the ORM instead of the handler, so the bot token comes back
    // unmasked. It also checks that updates never leave a second row. An empty table yields a
    // default record, because front() on an empty vector is undefined.
    models::Settings storedSettings() {
        auto all = db->Find<models::Settings>();
        EXPECT_TRUE(all);
        EXPECT_EQ(all->size(), 1u);
        return all->empty() ? models::Settings{} : all->front();
    }
};

TEST_F(DashboardTest, SettingsOfAFreshDatabaseAreTheZeroRecord) {
    Response w = settings();
    EXPECT_EQ(w.status, 200);
    // Compared as text, not as parsed JSON, which also fixes the key order and the newline at the
    // end.
    EXPECT_EQ(
        w.body,
        R"({"id":0,"telegram_bot_token":"","telegram_chat_id":"","notifications_enabled":false})"
        "\n");
}

TEST_F(DashboardTest, FirstUpdateInsertsLaterOnesChangeTheSameRecord) {
    Response first = updateSettings(
        R"({"telegram_bot_token":"123:abc","telegram_chat_id":"42","notifications_enabled":true})");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "");
    // This body leaves out the chat id and the flag, both set by the first update. An update
    // replaces the whole record instead of merging, so "42" becomes the empty text and true
    // becomes false.
    Response second = updateSettings(R"({"id":77,"telegram_bot_token":"456:def"})");
    EXPECT_EQ(second.status, 200);
    const models::Settings s = storedSettings();
    EXPECT_EQ(s.ID, 1u);  // an id in the body is ignored once a record exists
    EXPECT_EQ(s.TelegramBotToken, "456:def");
    EXPECT_EQ(s.TelegramChatID, "");  // left out: stored as the empty text
    EXPECT_FALSE(s.NotificationsEnabled);
}

TEST_F(DashboardTest, BotTokenIsMaskedInRepliesAndTheMaskKeepsTheStoredValue) {
    ASSERT_EQ(updateSettings(R"({"telegram_bot_token":"123:abc","telegram_chat_id":"42"})").status,
              200);
    auto shown = parse(settings()).as_object();
    EXPECT_EQ(shown.at("telegram_bot_token"), "********");
    EXPECT_EQ(shown.at("telegram_chat_id"), "42");

    // A client that sends back what it was shown must not overwrite the token with asterisks. The
    // mask keeps "123:abc", while the chat id in the same body still changes from 42 to 43.
    ASSERT_EQ(updateSettings(R"({"telegram_bot_token":"********","telegram_chat_id":"43"})").status,
              200);
    EXPECT_EQ(storedSettings().TelegramBotToken, "123:abc");
    EXPECT_EQ(storedSettings().TelegramChatID, "43");

    // The empty text is a value of its own, unlike the mask: it clears the token, and the reply
    // then shows it empty instead of masked.
    ASSERT_EQ(updateSettings(R"({"telegram_bot_token":""})").status, 200);
    EXPECT_EQ(storedSettings().TelegramBotToken, "");
    EXPECT_EQ(parse(settings()).as_object().at("telegram_bot_token"), "");
}

TEST_F(DashboardTest, UnreadableSettingsBodyStoresNothing) {
    // One body of each kind: no JSON at all, a field of the wrong type, and valid JSON that is not
    // an object.
    for (const char* body : {"", R"({"notifications_enabled":"yes"})", "[]"}) {
        SCOPED_TRACE(body);
        Response w = updateSettings(body);
        EXPECT_EQ(w.status, 400);
    }
    EXPECT_EQ(db->Count<models::Settings>().value(), 0);
}

TEST_F(DashboardTest, BackendsListEveryRowWithAnEmptyStatus) {
    EXPECT_EQ(call(&Server::getBackends, "GET", "/api/v1/backends").body, "[]\n");
    models::BackendGroup group{0, "g", std::vector<models::BackendServer>(2)};
    (*group.Backends)[0].Address = "10.0.0.1";
    (*group.Backends)[1].Address = "10.0.0.2";
    // The group starts with ID 0. The check below expects each listed row to carry the ID that the
    // group holds after this insert, so the row's link to its group is tested too.
    ASSERT_TRUE(db->Insert(group));
    auto list = parse(call(&Server::getBackends, "GET", "/api/v1/backends")).as_array();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& b : list) {
        EXPECT_EQ(b.as_object().at("status"), "");
        EXPECT_EQ(b.as_object().at("group_id"), group.ID);
    }
}

// The engine of the fixture is never started, so no backend here has a health result. Such a
// backend counts as healthy: three new rows give 3 of 3.
TEST_F(DashboardTest, OverviewCountsBackendsNeverCheckedAsHealthy) {
    auto empty = parse(call(&Server::getMetricsOverview, "GET", "/")).as_object();
    EXPECT_EQ(empty.at("healthy_backends"), 0);
    EXPECT_EQ(empty.at("total_backends"), 0);

    models::BackendGroup group{0, "g", std::vector<models::BackendServer>(3)};
    ASSERT_TRUE(db->Insert(group));
    Response w = call(&Server::getMetricsOverview, "GET", "/");
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    auto overview = parse(w).as_object();
    EXPECT_EQ(overview.at("healthy_backends"), 3);
    EXPECT_EQ(overview.at("total_backends"), 3);
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in the order its keys were parsed, so this compares the order
    // in the reply, which is alphabetical.
    for (const auto& kv : overview) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"average_latency_ms", "error_rate_percent",
                                        "healthy_backends", "total_backends", "total_requests"}));
}

TEST_F(DashboardTest, LogsAreAJSONArrayOldestFirstWithEscapedText) {
    engine::Logger().Info("first <entry> & more");
    engine::Logger().Warn("second");
    Response w = call(&Server::getLogs, "GET", "/api/v1/logs");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    ASSERT_FALSE(w.body.empty());
    EXPECT_EQ(w.body.back(), '\n');
    // Searched in the raw body, since parsing would turn the escapes back into plain characters
    // and hide whether they were written.
    EXPECT_NE(w.body.find(R"("message":"first \u003centry\u003e \u0026 more")"), std::string::npos);
    auto logs = parse(w).as_array();
    ASSERT_GE(logs.size(), 2u);
    // The log may already hold other entries, so only the last two are looked at: the Info entry
    // second to last, the Warn entry last.
    EXPECT_EQ(logs[logs.size() - 2].as_object().at("level"), "INFO");
    EXPECT_EQ(logs.back().as_object().at("level"), "WARN");
    EXPECT_EQ(logs.back().as_object().at("message"), "second");
}

}  // namespace
}  // namespace quorvane::api::testing
