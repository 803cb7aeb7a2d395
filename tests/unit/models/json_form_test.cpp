/*
 * Checks the codec that turns model records into JSON and back, driven by a table of fields for
 * each type. Writing goes from ToJson to json::Serialize, with Text joining the two steps; reading
 * goes through DecodeBody, which takes a body as text, or FromJson, which fills an existing record
 * from a parsed value. The order of a table sets the order of keys in the output and also decides
 * which of several bad fields is reported. A type defined here gets its own table, to show that
 * the codec is not tied to the built-in models. Server and FullLoadBalancer supply the filled
 * records the tests share.
 */
#include "internal/models/json_form.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/models/models.hpp"
#include "internal/platform/json/serialize.hpp"

// A request type of another module, given the record codec by a table of its own.
struct LoginLikeRequest {
    std::string Username;
    std::string Password;
    // Zero counts as empty for this field's omission, so it appears in the output after being set
    // to another value.
    int64_t Attempts = 0;
    // Being optional, it can tell an absent note from an empty one, which the omission rule relies
    // on.
    std::optional<std::string> Note;
};

// The specialization has to come before the first use of the codec with this type, as C++ does not
// allow specializing a template after it was instantiated implicitly.
template <>
struct quorvane::models::Table<LoginLikeRequest> {
    // The order of the entries is the order of the keys in the output. Fields without kOmitEmpty
    // are written even when empty.
    static constexpr auto fields =
        std::make_tuple(field("username", &LoginLikeRequest::Username),
                        field("password", &LoginLikeRequest::Password),
                        field("attempts", &LoginLikeRequest::Attempts, kOmitEmpty),
                        field("note", &LoginLikeRequest::Note, kOmitEmpty));
};

namespace quorvane::models {
namespace {

// Works for a single record as well as for a vector of records. Comparing text covers key order,
// omitted keys and escaping in one go.
template <class T>
std::string Text(const T& v) {
    return json::Serialize(ToJson(v));
}

std::vector<std::string> Keys(const boost::json::value& v) {
    std::vector<std::string> keys;
    // Copies the keys into strings of their own, so the result stays valid when the argument is a
    // temporary, as in Keys(ToJson(lb)). The value has to be an object; as_object throws
    // otherwise.
    for (const auto& member : v.as_object()) keys.emplace_back(member.key());
    return keys;
}

// Fields not set here keep their defaults, and the tests expect those to be written as 0 or false.
BackendServer Server(uint64_t id, std::string name) {
    BackendServer s;
    s.ID = id;
    s.GroupID = 7;
    s.Name = std::move(name);
    s.Address = "10.0.0.1";
    s.Port = 8080;
    s.Weight = 3;
    s.Enabled = true;
    s.HCProtocol = "http";
    s.HCPath = "/health";
    s.Status = "UP";
    return s;
}

LoadBalancer FullLoadBalancer() {
    LoadBalancer lb;
    lb.ID = 12;
    lb.CreatedAt = fmt::Time{1797809308, 123456789, 0};
    // The offset of 19800 seconds is five and a half hours, which tests that minutes in an offset
    // are kept.
    lb.UpdatedAt = fmt::Time{1797809308, 500000000, 19800};
    // Set on purpose although it has no key in the output: the tests can then tell a hidden field
    // from an empty one.
    lb.DeletedAt = fmt::Time{1797809400, 0, 0};
    lb.Name = "web <primary> & co";
    lb.Protocol = "http";
    lb.ListenPort = 443;
    lb.Algorithm = "least_conn";
    lb.BackendGroupID = 7;
    lb.BackendGroup.ID = 7;
    lb.BackendGroup.Name = "pool";
    lb.BackendGroup.Backends = std::vector<BackendServer>{Server(1, "a"), Server(2, "b")};
    lb.SSLEnabled = true;
    lb.CertData = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n";
    lb.ACMEDomains = "a.example,b.example";
    lb.ACMEStatus = "ok";
    lb.ProxyProtocolEnabled = true;
    lb.ProxyProtocolVersion = 1;
    lb.StickySessionType = "cookie";
    // Deliberately not in alphabetical order, and mixing integers with fractions.
    lb.Metrics = {{"total_requests", 10}, {"error_rate", 1.0 / 3.0 * 100}, {"avg_latency_ms", 2.5}};
    return lb;
}

TEST(RecordToJson, WritesKeysInFieldOrderWithoutHiddenFields) {
    const auto v = ToJson(FullLoadBalancer());
    const std::vector<std::string> expected = {"id",
                                               "created_at",
                                               "updated_at",
                                               "name",
                                               "protocol",
                                               "listen_ip",
                                               "listen_port",
                                               "algorithm",
                                               "backend_group_id",
                                               "backend_group",
                                               "ssl_enabled",
                                               "auto_ssl",
                                               "cert_path",
                                               "key_path",
                                               "cert_data",
                                               "key_data",
                                               "acme_enabled",
                                               "acme_email",
                                               "acme_domains",
                                               "acme_status",
                                               "acme_error",
                                               "http3_enabled",
                                               "backend_http2_enabled",
                                               "proxy_protocol_enabled",
                                               "proxy_protocol_version",
                                               "sticky_sessions_enabled",
                                               "sticky_session_type",
                                               "metrics"};
    // Compares the whole list, so a missing, additional or misplaced key fails. deleted_at is
    // absent although the record has a value for it.
    EXPECT_EQ(Keys(v), expected);
    const auto& obj = v.as_object();
    // A zero offset is written as Z and the nine digits of the fraction are kept. The next time is
    // the same second on a clock five and a half hours ahead, which takes it past midnight, and
    // its fraction of 500000000 ns shortens to .5.
    EXPECT_EQ(obj.at("created_at"), "2026-12-20T23:28:28.123456789Z");
    EXPECT_EQ(obj.at("updated_at"), "2026-12-21T04:58:28.5+05:30");
    // Metrics come out sorted by key, not in the order they were assigned.
    EXPECT_EQ(json::Serialize(obj.at("metrics")),
              R"({"avg_latency_ms":2.5,"error_rate":33.33333333333333,"total_requests":10})");
    EXPECT_EQ(Keys(obj.at("backend_group")), (std::vector<std::string>{"id", "name", "backends"}));
    // Escaping belongs to Serialize: had ToJson escaped the name already, the backslashes would be
    // doubled here.
    EXPECT_EQ(json::Serialize(obj.at("name")), R"("web \u003cprimary\u003e \u0026 co")");
}

TEST(RecordToJson, WritesAServerInFull) {
    // Zero numbers and false flags are written out, so a reader of the JSON finds the same keys
    // whatever the server's settings.
    EXPECT_EQ(Text(Server(1, "a")),
              R"({"id":1,"group_id":7,"name":"a","address":"10.0.0.1","port":8080,"weight":3,)"
              R"("enabled":true,"backup":false,"max_conns":0,"tls_enabled":false,)"
              R"("hc_enabled":false,"hc_protocol":"http","hc_port":0,"hc_path":"/health",)"
              R"("hc_interval":0,"hc_timeout":0,"hc_failure_threshold":0,)"
              R"("hc_recovery_threshold":0,"status":"UP"})");
}

TEST(RecordToJson, DistinguishesUnloadedFromEmptyLists) {
    LoadBalancer lb;
    // A list that was not loaded is an unset optional and becomes null.
    EXPECT_EQ(json::Serialize(ToJson(lb).as_object().at("backend_group")),
              R"({"id":0,"name":"","backends":null})");
    // Creates the list without elements; from here on it counts as loaded and is written as [].
    lb.BackendGroup.Backends.emplace();
    EXPECT_EQ(json::Serialize(ToJson(lb).as_object().at("backend_group")),
              R"({"id":0,"name":"","backends":[]})");
    EXPECT_EQ(Text(std::vector<LoadBalancer>{}), "[]");
    // The parentheses build a vector of one default record, so the text shows a Settings with its
    // empty fields.
    EXPECT_EQ(
        Text(std::vector<Settings>(1)),
        R"([{"id":0,"telegram_bot_token":"","telegram_chat_id":"","notifications_enabled":false}])");
}

TEST(RecordToJson, LeavesOutEmptyMetricsAndNeverWritesSecrets) {
    LoadBalancer lb;
    // Gives the field a value, so its absence below cannot be explained by an unset optional.
    lb.DeletedAt = fmt::Time{};
    const std::string text = Text(lb);
    EXPECT_EQ(text.find("metrics"), std::string::npos);
    EXPECT_EQ(text.find("deleted_at"), std::string::npos);
    // Without metrics the last key is the one that precedes it in the field order.
    EXPECT_EQ(Keys(ToJson(lb)).back(), "sticky_session_type");

    User u;
    u.ID = 1;
    u.Username = "admin";
    // A recognisable non-empty password: the expected text below would differ if it were written
    // under whatever key.
    u.Password = "$2b$10$abcdefghijklmnopqrstuv";
    u.Role = "Admin";
    EXPECT_EQ(Text(u), R"({"id":1,"username":"admin","role":"Admin"})");
}

TEST(RecordFromJson, RoundTripsEveryJsonField) {
    const LoadBalancer original = FullLoadBalancer();
    auto decoded = DecodeBody<LoadBalancer>(Text(original));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    // Compares the written form of both records, which covers the fields that have a key.
    // DeletedAt is not part of that text, so its loss is checked separately on the next line.
    EXPECT_EQ(Text(*decoded), Text(original));
    EXPECT_FALSE(decoded->DeletedAt.has_value());
    EXPECT_EQ(decoded->UpdatedAt, original.UpdatedAt);
    ASSERT_TRUE(decoded->BackendGroup.Backends.has_value());
    EXPECT_EQ(decoded->BackendGroup.Backends->at(1).Name, "b");
    EXPECT_EQ(decoded->Metrics.at("total_requests"), 10);
}

TEST(RecordFromJson, MatchesKeysRegardlessOfCaseAndIgnoresUnknownOnes) {
    // Folding applies to the keys, not to the values: Admin keeps its capital. The unknown member
    // is skipped together with the object and list inside it.
    auto u = DecodeBody<User>(R"({"USERNAME":"Admin","Role":"ops","Id":5,"extra":{"x":[1]}})");
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->Username, "Admin");
    EXPECT_EQ(u->Role, "ops");
    EXPECT_EQ(u->ID, 5u);

    // Both orders are tried, because simply taking the last match would pass one of them and fail
    // the other.
    for (const char* body : {R"({"username":"exact","USERNAME":"folded"})",
                             R"({"USERNAME":"folded","username":"exact"})"}) {
        auto v = DecodeBody<User>(body);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->Username, "exact") << body;
    }
}

TEST(RecordFromJson, NeverReadsHiddenFieldsButReadsRunTimeOnes) {
    // The password has no entry for reading in this type, so neither spelling reaches it and the
    // body is still accepted. LoginLikeRequest, whose table lists a password, does read one.
    auto u = DecodeBody<User>(R"({"username":"a","password":"secret","PASSWORD":"x"})");
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u->Password.empty());

    // Of the fields set while the program runs, the status, error and metrics are taken from the
    // body. deleted_at is ignored without an error, even though its text is a valid time.
    auto lb = DecodeBody<LoadBalancer>(
        R"({"deleted_at":"2026-01-01T00:00:00Z","acme_status":"ok","acme_error":"e",)"
        R"("metrics":{"k":1},"backend_group":{"backends":[{"status":"DOWN"}]}})");
    ASSERT_TRUE(lb.ok()) << lb.error().message;
    EXPECT_FALSE(lb->DeletedAt.has_value());
    EXPECT_EQ(lb->ACMEStatus, "ok");
    EXPECT_EQ(lb->ACMEError, "e");
    EXPECT_EQ(lb->Metrics.at("k"), 1);
    EXPECT_EQ(lb->BackendGroup.Backends->at(0).Status, "DOWN");
}

TEST(RecordFromJson, NullAndAbsentKeysLeaveZeroValues) {
    auto lb = DecodeBody<LoadBalancer>(
        R"({"name":null,"listen_port":null,"backend_group":null,"metrics":null,)"
        R"("created_at":null,"ssl_enabled":null})");
    ASSERT_TRUE(lb.ok()) << lb.error().message;
    // DecodeBody begins with a new record and null changes nothing in it, so the result writes the
    // same text as a default one.
    EXPECT_EQ(Text(*lb), Text(LoadBalancer{}));

    // The difference between null and an empty list survives reading: the first leaves the
    // optional unset, the second creates a list without elements. Together with the writing test
    // this keeps unloaded and empty apart in both directions.
    auto nulls = DecodeBody<BackendGroup>(R"({"backends":null})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->Backends.has_value());
    auto empty = DecodeBody<BackendGroup>(R"({"backends":[]})");
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty->Backends.has_value());
    EXPECT_TRUE(empty->Backends->empty());

    // A bare null is accepted as a whole body and gives a default record, while a list, string or
    // number at the top level is an error in the next test.
    auto top = DecodeBody<Settings>("null");
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(Text(*top), Text(Settings{}));
}

TEST(RecordFromJson, ReportsWhatCannotBeRead) {
    struct Case {
        std::string body;
        const char* message;
    };
    // Syntax errors arrive with the parser's own message, before a field is looked at. Errors of
    // type carry the path as the table spells it: the body says Listen_Port, the message
    // listen_port. In the list of backends it is the second port that fails, but the path has no
    // index to say so.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {R"({"name":"x",)", "unexpected end of JSON input"},
        {R"({"name" "x"})", "invalid character '\"' after object key at offset 8"},
        {R"({"listen_port":"80"})",
         R"(json: cannot decode string into field "listen_port" of type int64)"},
        {R"({"Listen_Port":80.5})",
         R"(json: cannot decode number 80.5 into field "listen_port" of type int64)"},
        {R"({"backend_group_id":-1})",
         R"(json: cannot decode number -1 into field "backend_group_id" of type uint64)"},
        {R"({"ssl_enabled":"true"})",
         R"(json: cannot decode string into field "ssl_enabled" of type bool)"},
        {R"({"created_at":"soon"})",
         R"(json: cannot decode "soon" into field "created_at" of type time)"},
        {R"({"backend_group":[]})",
         R"(json: cannot decode array into field "backend_group" of type object)"},
        {R"({"backend_group":{"backends":{}}})",
         R"(json: cannot decode object into field "backend_group.backends" of type array)"},
        {R"({"backend_group":{"backends":[{"port":1},{"port":"x"}]}})",
         R"(json: cannot decode string into field "backend_group.backends.port" of type int64)"},
        {R"({"metrics":[1]})", R"(json: cannot decode array into field "metrics" of type object)"},
        {"[]", "json: cannot decode array into value of type object"},
        {R"("text")", "json: cannot decode string into value of type object"},
        {"42", "json: cannot decode number into value of type object"},
    };
    for (const auto& c : cases) {
        auto lb = DecodeBody<LoadBalancer>(c.body);
        ASSERT_FALSE(lb.ok()) << c.body;
        EXPECT_EQ(lb.error().message, c.message) << c.body;
    }
}

TEST(RecordFromJson, ReadsOnlyTheFirstValueOfTheBody) {
    // The second object and the junk after it are not looked at, so the chat id stays 42 and no
    // syntax error is raised.
    auto s = DecodeBody<Settings>(R"({"telegram_chat_id":"42"} {"telegram_chat_id":"43"} junk)");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->TelegramChatID, "42");
}

TEST(RecordFromJson, StopsAtTheFirstBadFieldInFieldOrder) {
    BackendServer s;
    // The body names weight first, but fields are read in table order, where port comes before
    // weight, so the error is about port. Reading in the order of the body would report weight.
    auto st = FromJson(boost::json::parse(R"({"weight":"x","name":"n","port":"y"})"), s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, R"(json: cannot decode string into field "port" of type int64)");
}

TEST(OwnTable, GivesAnyTypeTheSameCodec) {
    // The keys differ in case from the table and text follows the object; both are accepted, just
    // as for the models.
    auto req = DecodeBody<LoginLikeRequest>(R"({"Username":"admin","PASSWORD":"pw"} trailing)");
    ASSERT_TRUE(req.ok()) << req.error().message;
    EXPECT_EQ(req->Username, "admin");
    EXPECT_EQ(req->Password, "pw");
    // Both optional keys are missing: Attempts is zero and Note is unset. The following steps
    // change the same record one field at a time.
    EXPECT_EQ(Text(*req), R"({"username":"admin","password":"pw"})");
    req->Attempts = 2;
    EXPECT_EQ(Text(*req), R"({"username":"admin","password":"pw","attempts":2})");
    // An empty string still counts as present, because for an optional the omission depends on
    // whether it holds a value, not on what that value is.
    req->Note = "";
    EXPECT_EQ(Text(*req), R"({"username":"admin","password":"pw","attempts":2,"note":""})");
    // Username and password lack the omission flag, so a default record shows them as empty
    // strings.
    EXPECT_EQ(Text(std::vector<LoginLikeRequest>(1)), R"([{"username":"","password":""}])");
}

}  // namespace
}  // namespace quorvane::models
