// Load balancer list, create, update and delete over a real SQLite database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/unit/api/api_fixture.hpp"

namespace quorvane::api::testing {
namespace {

using models::BackendServer;
using models::LoadBalancer;

// Listens nowhere reachable: port 0 of loopback, so the reloads after writes bind harmlessly.
constexpr const char* kCreateBody = R"({
  "name": "web", "protocol": "tcp", "listen_ip": "127.0.0.1", "listen_port": 0,
  "algorithm": "round_robin", "key_data": "PRIVATE KEY",
  "backend_group": {"name": "pool", "backends": [
    {"name": "a", "address": "127.0.0.1", "port": 9001, "weight": 0, "enabled": false},
    {"name": "b", "address": "127.0.0.1", "port": 9002, "weight": 5, "enabled": true}]}})";

// The helpers call the Server's methods directly, without the router and its layers, so these
// tests need no token and see no CORS headers. Each one returns the raw reply, and stored() then
// shows what really reached the database.
class LoadBalancersTest : public APITest {
  protected:
    Response list() { return call(&Server::handleLoadBalancers, "GET", "/api/v1/load-balancers"); }
    Response create(std::string body) {
        return call(&Server::handleLoadBalancers, "POST", "/api/v1/load-balancers",
                    std::move(body));
    }
    Response update(std::string body) {
        return call(&Server::updateLoadBalancer, "PUT", "/api/v1/load-balancers/update",
                    std::move(body));
    }
    // The query is appended to the path as given, so the caller supplies the "?" and any percent
    // escapes. An empty string sends no query at all.
    Response remove(std::string query) {
        return call(&Server::deleteLoadBalancer, "GET", "/api/v1/load-balancers/delete" + query);
    }
    // Reads through the ORM and not through the list handler, so the key comes back unmasked. The
    // preload fills the group and its backends as well. If the row can't be read, the test is
    // marked failed and an empty object is returned, so that the caller's later checks still have
    // something to look at.
    LoadBalancer stored(uint64_t id) {
        auto lb = db->First<LoadBalancer>(orm::ById(id), orm::Preload::BackendGroupBackends);
        EXPECT_TRUE(lb && lb->has_value());
        return lb && lb->has_value() ? lb->value() : LoadBalancer{};
    }
    // Runs SQL on the database file beside the ORM's sessions.
    void execSQL(const std::string& sql) {
        // A second connection to the same file. What it creates in the schema is stored in the
        // database, so the server's own sessions meet it too.
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() + "/quorvane.db").c_str(), &handle), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        // Must come after the check above, which still reads the message. SQLite accepts a null
        // pointer here, so the successful case needs no test.
        sqlite3_free(err);
        sqlite3_close(handle);
    }
};

TEST_F(LoadBalancersTest, EmptyDatabaseListsAnEmptyArray) {
    Response w = list();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "[]\n");
}

TEST_F(LoadBalancersTest, OtherMethodsOfTheCollectionAre405) {
    for (const char* method : {"PUT", "DELETE", "PATCH", "get"}) {
        SCOPED_TRACE(method);
        Response w = call(&Server::handleLoadBalancers, method, "/api/v1/load-balancers");
        EXPECT_EQ(w.status, 405);
        EXPECT_EQ(w.body, "Method not allowed\n");
    }
}

// Weight 0 and enabled false count as unset when a row is inserted, so backend "a" is stored with
// weight 1 and enabled true. Backend "b" keeps its weight of 5.
TEST_F(LoadBalancersTest, CreateStoresGroupAndBackendsWithInsertionDefaults) {
    Response w = create(kCreateBody);
    ASSERT_EQ(w.status, 201) << w.body;
    EXPECT_EQ(w.body, "");
    // The first row inserted into an empty table gets id 1, which the later tests rely on as well.
    const LoadBalancer lb = stored(1);
    EXPECT_EQ(lb.Name, "web");
    EXPECT_EQ(lb.KeyData, "PRIVATE KEY");
    // The request body names no version, so the 2 is a default as well.
    EXPECT_EQ(lb.ProxyProtocolVersion, 2);
    EXPECT_EQ(lb.BackendGroupID, lb.BackendGroup.ID);
    ASSERT_EQ(lb.BackendGroup.Backends->size(), 2u);
    const BackendServer& a = lb.BackendGroup.Backends->at(0);
    EXPECT_EQ(a.Weight, 1);
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(lb.BackendGroup.Backends->at(1).Weight, 5);
}

// The first load balancer has a group and a key, the second has neither, so one list shows both
// forms of each field.
TEST_F(LoadBalancersTest, ListAddsLiveStateAndMasksTheKey) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    ASSERT_EQ(create(R"({"name":"bare","listen_port":0,"protocol":"tcp"})").status, 201);
    auto lbs = parse(list()).as_array();
    ASSERT_EQ(lbs.size(), 2u);
    const auto& web = lbs[0].as_object();
    EXPECT_EQ(web.at("key_data"), "********");
    EXPECT_EQ(web.at("acme_status"), "");
    EXPECT_EQ(web.at("metrics").as_object().at("total_requests"), 0);
    for (const auto& b : web.at("backend_group").at("backends").as_array()) {
        EXPECT_EQ(b.as_object().at("status"), "UP");
    }
    const auto& bare = lbs[1].as_object();
    // An empty key is left empty and not masked, so a client can tell whether a key is stored.
    EXPECT_EQ(bare.at("key_data"), "");
    EXPECT_EQ(bare.at("backend_group").at("id"), 0);
    // Without a group the object is still present, with id 0 and null in place of the backend
    // array. Clients must handle null here and not just an empty array.
    EXPECT_TRUE(bare.at("backend_group").at("backends").is_null());
}

TEST_F(LoadBalancersTest, UpdateReplacesFieldsAndBackendsWithNewRows) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    // Taken before the update, as the group id, creation time and highest backend id are compared
    // against it below.
    const LoadBalancer before = stored(1);
    // The body mixes fields that are taken over with two that must not be: a group id of 999 and a
    // creation time in 2001. The masked key is what a client sends back after reading the list,
    // and it must not overwrite the real one.
    Response w = update(R"({"id":1,"name":"web2","listen_port":0,"protocol":"udp",
        "backend_group_id":999,"created_at":"2001-01-01T00:00:00Z","key_data":"********",
        "backend_group":{"name":"pool2","backends":[
          {"name":"c","address":"127.0.0.1","port":9003,"enabled":false}]}})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, "");
    const LoadBalancer after = stored(1);
    EXPECT_EQ(after.Name, "web2");
    EXPECT_EQ(after.Protocol, "udp");
    EXPECT_EQ(after.Algorithm, "");           // copied whole, empty included
    EXPECT_EQ(after.KeyData, "PRIVATE KEY");  // the mask came back
    EXPECT_EQ(after.BackendGroupID, before.BackendGroupID);
    EXPECT_TRUE(after.CreatedAt.SameInstant(before.CreatedAt));
    EXPECT_EQ(after.BackendGroup.Name, "pool2");
    ASSERT_EQ(after.BackendGroup.Backends->size(), 1u);
    const BackendServer& c = after.BackendGroup.Backends->front();
    EXPECT_EQ(c.Name, "c");
    EXPECT_TRUE(c.Enabled);  // insertion default
    // Ids grow with insertion, so an id above the last old one proves that a new row was made and
    // not an old one rewritten.
    EXPECT_GT(c.ID, before.BackendGroup.Backends->back().ID);
}

TEST_F(LoadBalancersTest, UpdateWithoutGroupEmptiesTheStoredGroup) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    // A body without a group decodes to a group with no name and no backends, and that is stored
    // like any other. Leaving the group out is thus not a way to keep it.
    ASSERT_EQ(update(R"({"id":1,"name":"web","key_data":""})").status, 200);
    const LoadBalancer lb = stored(1);
    EXPECT_EQ(lb.BackendGroup.Name, "");
    EXPECT_TRUE(lb.BackendGroup.Backends->empty());
    EXPECT_EQ(lb.KeyData, "");  // anything but the mask is stored as sent
    // Counts over the whole table and not just this group, so old backends that had merely been
    // detached from the group would show up here.
    EXPECT_EQ(db->Count<BackendServer>().value(), 0);
}

// A load balancer created without a group has nothing to update in place, so the update must
// insert a group and also write its new id into the load balancer. Checking both ids catches a
// group that was stored but never linked.
TEST_F(LoadBalancersTest, UpdateOfALoadBalancerWithoutGroupGivesItOne) {
    ASSERT_EQ(create(R"({"name":"bare","listen_port":0,"protocol":"tcp"})").status, 201);
    ASSERT_EQ(update(R"({"id":1,"name":"bare","protocol":"tcp","backend_group":{"name":"new",
        "backends":[{"address":"127.0.0.1","port":9005}]}})")
                  .status,
              200);
    const LoadBalancer lb = stored(1);
    EXPECT_NE(lb.BackendGroupID, 0u);
    EXPECT_EQ(lb.BackendGroup.ID, lb.BackendGroupID);
    EXPECT_EQ(lb.BackendGroup.Name, "new");
    ASSERT_EQ(lb.BackendGroup.Backends->size(), 1u);
    EXPECT_EQ(lb.BackendGroup.Backends->front().Port, 9005);
}

TEST_F(LoadBalancersTest, FailedUpdateChangesNothing) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    // Set up only after the create, because the trigger refuses each insert of a backend,
    // including those the create needs. The update then fails at its new backends.
    execSQL(
        "CREATE TRIGGER refuse BEFORE INSERT ON backend_servers "
        "BEGIN SELECT RAISE(ABORT, 'backend rows are frozen'); END;");
    Response w = update(R"({"id":1,"name":"changed","backend_group":{"name":"changed",
        "backends":[{"address":"10.9.9.9","port":1}]}})");
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(w.body.find("backend rows are frozen"), std::string::npos) << w.body;
    // The name, the group's name and the two old backends are checked together, since an update
    // outside one transaction could leave some of them changed. The old backends must be back even
    // if they were deleted before the failing insert.
    const LoadBalancer lb = stored(1);
    EXPECT_EQ(lb.Name, "web");
    EXPECT_EQ(lb.BackendGroup.Name, "pool");
    EXPECT_EQ(lb.BackendGroup.Backends->size(), 2u);
}

TEST_F(LoadBalancersTest, UpdateOfNoLiveLoadBalancerIs404) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    // Makes id 1 a deleted row, so the loop covers three kinds of miss: id 0, sent or left out, a
    // deleted id, and the id 2 that was never given out.
    ASSERT_EQ(remove("?id=1").status, 200);
    for (const char* body : {R"({"id":0})", "{}", R"({"id":1})", R"({"id":2})"}) {
        SCOPED_TRACE(body);
        Response w = update(body);
        EXPECT_EQ(w.status, 404);
        EXPECT_EQ(w.body, "Load balancer not found\n");
    }
    // An empty body and an id sent as a string fail while the body is decoded, before any lookup,
    // hence 400 and not 404.
    EXPECT_EQ(update("").status, 400);
    EXPECT_EQ(update(R"({"id":"1"})").status, 400);
}

TEST_F(LoadBalancersTest, DeleteSoftDeletesAndKeepsTheBackends) {
    ASSERT_EQ(create(kCreateBody).status, 201);
    struct Case {
        std::string query;
        int status;
    };
    // Only a missing or empty id is refused. Text that is no number, a negative id and an unknown
    // one answer 200 and delete nothing. The fourth query decodes to "1 OR 1=1", which must
    // neither match row 1 nor reach the SQL as a condition.
    for (const Case& c :
         {Case{"", 400}, Case{"?id=", 400}, Case{"?id=abc", 200}, Case{"?id=1%20OR%201=1", 200},
          Case{"?id=-1", 200}, Case{"?id=99", 200}}) {
        SCOPED_TRACE(c.query);
        Response w = remove(c.query);
        EXPECT_EQ(w.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(w.body, "Missing id\n");
        }
    }
    // The load balancer is still listed, so none of the six requests above deleted it.
    EXPECT_EQ(parse(list()).as_array().size(), 1u);
    EXPECT_EQ(remove("?id=1").status, 200);
    // Deleting the same id again also answers 200, so a client may repeat the request.
    EXPECT_EQ(remove("?id=1").status, 200);
    EXPECT_EQ(list().body, "[]\n");
    // The group's two backends are still listed after their load balancer has gone: the delete
    // doesn't cascade.
    EXPECT_EQ(parse(call(&Server::getBackends, "GET", "/")).as_array().size(), 2u);
}

}  // namespace
}  // namespace quorvane::api::testing
