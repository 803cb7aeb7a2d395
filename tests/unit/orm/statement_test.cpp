/*
 * Checks the SQL text and the table descriptions that the ORM works from, without opening a
 * database. Conditions with question marks become numbered parameters, select statements combine
 * such a condition with the soft-delete filter, and the schema supplies the column names and their
 * order. The expected texts are exact, so a change in quoting, spacing or field order shows up
 * here first.
 */
#include "internal/orm/statement.hpp"

#include <gtest/gtest.h>

#include "internal/models/models.hpp"

namespace quorvane::orm {
namespace {

// One condition with its values and the text it should become. A null sql marks a condition whose
// placeholders and values do not match in number.
struct ConditionCase {
    const char* clause;
    std::vector<Value> params;
    const char* sql;  // nullptr: the condition is refused
};

TEST(StatementCondition, TurnsEveryPlaceholderIntoABoundValue) {
    // Numbers follow the order of the placeholders, so b IN (?,?) after one earlier value gives
    // :p2 and :p3. A question mark inside quotes is plain text and uses no value; in 'it''s?' the
    // doubled quote does not end the literal, so the mark is still inside.
    const ConditionCase cases[] = {
        {"username = ?", {std::string("admin")}, "username = :p1"},
        {"a = ? AND b IN (?,?)", {int64_t{1}, uint64_t{2}, true}, "a = :p1 AND b IN (:p2,:p3)"},
        {"name = '?' OR id = ?", {uint64_t{7}}, "name = '?' OR id = :p1"},
        {"name = 'it''s?' AND id = ?", {uint64_t{7}}, "name = 'it''s?' AND id = :p1"},
        {"id = 1", {}, "id = 1"},
        {"id = ?", {}, nullptr},
        {"id = 1", {uint64_t{1}}, nullptr},
        {"a = ? AND b = ?", {uint64_t{1}}, nullptr},
    };
    for (const ConditionCase& c : cases) {
        // A new statement for each case, so that numbering starts at :p1 and no values are left
        // from the case before.
        Statement st;
        Status ok = st.AppendCondition(Where{c.clause, c.params});
        if (!c.sql) {
            EXPECT_FALSE(ok.ok()) << c.clause;
            continue;
        }
        ASSERT_TRUE(ok.ok()) << c.clause << ": " << ok.error().message;
        EXPECT_EQ(st.sql, c.sql);
        // The values are kept in placeholder order and with their types, as true next to two
        // integers shows.
        EXPECT_EQ(st.params, c.params) << c.clause;
    }
}

TEST(StatementSelect, FiltersSoftDeletedRowsOnlyWhereTheTableHasTheColumn) {
    auto lb = SelectStatement(SchemaOf<models::LoadBalancer>(),
                              Where{"name = ?", {std::string("x")}}, true);
    ASSERT_TRUE(lb.ok());
    // The brackets around the condition matter: without them, an OR inside it would let deleted
    // rows through. The final argument, true here, adds LIMIT 1.
    EXPECT_NE(lb->sql.find(R"(WHERE "deleted_at" IS NULL AND (name = :p1) ORDER BY "id" LIMIT 1)"),
              std::string::npos)
        << lb->sql;
    // An empty condition on a table without deleted_at leaves no WHERE at all, and false leaves
    // out the limit.
    auto users = SelectStatement(SchemaOf<models::User>(), Where{}, false);
    ASSERT_TRUE(users.ok());
    EXPECT_EQ(users->sql, R"(SELECT "id","username","password","role" FROM "users" ORDER BY "id")");
}

TEST(StatementSchema, HoldsStoredColumnsOnlyInFieldOrder) {
    std::vector<std::string> names;
    // Copied into strings so that the comparison below is by content and covers order as well as
    // names.
    for (const Column& c : SchemaOf<models::BackendServer>().columns) names.emplace_back(c.name);
    const std::vector<std::string> want{"id",
                                        "group_id",
                                        "name",
                                        "address",
                                        "port",
                                        "weight",
                                        "enabled",
                                        "backup",
                                        "max_conns",
                                        "tls_enabled",
                                        "hc_enabled",
                                        "hc_protocol",
                                        "hc_port",
                                        "hc_path",
                                        "hc_interval",
                                        "hc_timeout",
                                        "hc_failure_threshold",
                                        "hc_recovery_threshold"};
    EXPECT_EQ(names, want);
    // A stored field added to the model changes this number, which then has to be updated along
    // with it.
    EXPECT_EQ(SchemaOf<models::LoadBalancer>().columns.size(), 25u);
    EXPECT_EQ(SchemaOf<models::LoadBalancer>().softDelete()->name, "deleted_at");
    // A null pointer is how a schema says that its rows are deleted for good.
    EXPECT_EQ(SchemaOf<models::User>().softDelete(), nullptr);
}

}  // namespace
}  // namespace quorvane::orm
