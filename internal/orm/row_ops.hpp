#pragma once
// Reading and writing one row of any record through its columns, by the rules that reach the
// stored data: ids from the database, time stamps, insertion defaults.

#include "internal/orm/impl.hpp"
#include "internal/orm/schema.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

template <class R>
Status ReadRows(const Schema& s, const std::vector<Impl::Row>& rows, std::vector<R>& out);

// Fills the record from a row of the schema's columns.
Status ReadRow(const Schema& s, const Impl::Row& row, void* record);

// The single number a "SELECT count(*)" returns.
Result<int64_t> ReadCount(const std::vector<Impl::Row>& rows);

// Inserts the record: an id of 0 is left to the database and then put into the record; zero
// created_at/updated_at become now; a zero field with a column default is written as the
// default, and the record takes it.
Status InsertRow(const Impl& impl, void* session, const Schema& s, void* record);

// Writes every column of the live row with the record's id, updated_at set to now.
// Returns false when no such row exists.
Result<bool> UpdateRow(const Impl& impl, void* session, const Schema& s, void* record);

template <class R>
Status ReadRows(const Schema& s, const std::vector<Impl::Row>& rows, std::vector<R>& out) {
    out.reserve(rows.size());
    for (const Impl::Row& row : rows) {
        if (auto ok = ReadRow(s, row, &out.emplace_back()); !ok) return ok;
    }
    return {};
}

}  // namespace quorvane::orm
