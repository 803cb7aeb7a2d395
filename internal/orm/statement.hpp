#pragma once
// SQL text built from a record's columns, with every value kept apart as a bound parameter.
// Placeholders are ":p1", ":p2", ... which both SOCI backends understand.

#include <string>
#include <string_view>
#include <vector>

#include "internal/orm/db.hpp"
#include "internal/orm/schema.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

struct Statement {
    std::string sql;
    std::vector<Value> params;

    // Appends a placeholder for `v` to the text.
    void Bind(Value v);
    // Appends the condition with its "?" placeholders turned into bound parameters;
    // fails when the number of "?" and of values differ.
    Status AppendCondition(const Where& where);
};

// "name" quoted as an identifier.
std::string QuoteIdent(std::string_view name);

// SELECT of every column; the soft-delete filter is added where the table has one.
// `firstOnly` asks for the row with the lowest id.
Result<Statement> SelectStatement(const Schema& s, const Where& where, bool firstOnly);
Result<Statement> CountStatement(const Schema& s, const Where& where);
// Soft delete (deleted_at = now on live rows) where the table has the column, else DELETE.
Result<Statement> DeleteStatement(const Schema& s, const Where& where, const fmt::Time& now);
// UPDATE of every column but the id, of the live row with the record's id.
Statement UpdateStatement(const Schema& s, const void* record);
// INSERT of the given columns with the record's values.
Statement InsertStatement(const Schema& s, const void* record,
                          const std::vector<const Column*>& columns, bool returningId);

}  // namespace quorvane::orm
