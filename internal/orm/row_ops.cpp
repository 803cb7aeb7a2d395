/*
 * Moves records to and from database rows using the column list of their Schema, so one set of
 * functions serves all record types through void pointers. Inserting first completes the record in
 * memory with times and defaults, then writes it and stores the id the database assigned. The
 * record pointer must be of the type the Schema describes.
 */
#include "internal/orm/row_ops.hpp"

#include <charconv>

namespace quorvane::orm {

Status ReadRow(const Schema& s, const Impl::Row& row, void* record) {
    // Cells are matched to columns by position, so the row needs at least as many cells as the
    // schema has columns. On a parse error the fields before it are already set.
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
        auto v = ParseColumnText(s.columns[i], row[i]);
        if (!v) return v.error();
        s.columns[i].set(record, *v);
    }
    return {};
}

namespace {

// The one integer of a one-row, one-column result.
template <class T>
std::optional<T> SingleInteger(const std::vector<Impl::Row>& rows) {
    T v{};
    // A wrong shape or a NULL cell gives nullopt, which the callers turn into their own error.
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) return std::nullopt;
    const std::string& t = *rows[0][0];
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be the number: "12x" stops early and is refused, as are an overflow and,
    // for unsigned types, "-1".
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

Result<uint64_t> ParseId(const std::vector<Impl::Row>& rows) {
    if (auto id = SingleInteger<uint64_t>(rows)) return *id;
    return Error{"the database returned no id for the inserted row"};
}

// PostgreSQL's id sequence does not see ids given explicitly: move it past such an id so that
// later inserts with database-assigned ids do not collide with it (SQLite does this itself).
Status AdvanceSequence(const Impl& impl, void* session, const Schema& s, const Value& id) {
    Statement st{"SELECT setval(pg_get_serial_sequence(", {}};
    st.Bind(std::string(s.table));
    st.sql += ", 'id'), ";
    st.Bind(id);
    st.sql += ") WHERE ";
    st.Bind(id);
    // The condition only lets the sequence move forward. With a last value of 10, id 50 sets it to
    // 50 and the next id is 51, while id 7 selects no row and changes nothing. An unused sequence
    // has a NULL last value, taken as 0. Zero rows is therefore a normal outcome, and the result
    // is not read.
    st.sql += " > COALESCE(pg_sequence_last_value(CAST(pg_get_serial_sequence(";
    st.Bind(std::string(s.table));
    st.sql += ", 'id') AS regclass)), 0)";
    auto r = impl.Query(session, st, 1);
    if (!r) return r.error();
    return {};
}

}  // namespace

Result<int64_t> ReadCount(const std::vector<Impl::Row>& rows) {
    if (auto n = SingleInteger<int64_t>(rows)) return *n;
    return Error{"the database returned no count"};
}

namespace {

// Applies the insertion rules to the record; returns the columns to write (all but a zero id).
std::vector<const Column*> PrepareInsert(const Schema& s, void* record) {
    // One timestamp for the whole record, so creation and update times start out equal.
    const fmt::Time now = fmt::Time::Now();
    std::vector<const Column*> columns;
    for (const Column& c : s.columns) {
        const bool zero = IsZero(c.get(record));
        if (c.has(models::kPrimaryKey) && zero) continue;
        if (zero && (c.has(models::kCreatedAt) || c.has(models::kUpdatedAt))) {
            c.set(record, now);
        } else if (zero && c.defaultValue) {
            // A zero set on purpose looks the same as an unset field: with a default of 5, a 0 is
            // stored as 5. The record is changed too, so it matches its row.
            c.set(record, DefaultOf(c));
        }
        columns.push_back(&c);
    }
    return columns;
}

Status TakeId(const Schema& s, void* record, const Result<std::vector<Impl::Row>>& rows) {
    if (!rows) return rows.error();
    auto id = ParseId(*rows);
    if (!id) return id.error();
    s.primaryKey().set(record, *id);
    return {};
}

}  // namespace

Status InsertRow(const Impl& impl, void* session, const Schema& s, void* record) {
    const std::vector<const Column*> columns = PrepareInsert(s, record);
    // PrepareInsert leaves out a zero id, so a list that does not begin with the key means the
    // database assigns it. This relies on the key being the first column of the schema.
    const bool assignId = columns.empty() || columns.front() != &s.primaryKey();
    const bool postgres = impl.dialect() == Dialect::PostgreSQL;
    if (postgres && assignId) {
        // On PostgreSQL the insert itself returns the new id as a row, hence Query rather than
        // Exec.
        return TakeId(s, record, impl.Query(session, InsertStatement(s, record, columns, true), 1));
    }
    if (auto r = impl.Exec(session, InsertStatement(s, record, columns, false)); !r)
        return r.error();
    if (!assignId) {
        return postgres ? AdvanceSequence(impl, session, s, s.primaryKey().get(record)) : Status{};
    }
    // SQLite keeps this value per connection, so it must be read on the same session, before
    // another insert replaces it.
    return TakeId(s, record, impl.Query(session, Statement{"SELECT last_insert_rowid()", {}}, 1));
}

Result<bool> UpdateRow(const Impl& impl, void* session, const Schema& s, void* record) {
    const fmt::Time now = fmt::Time::Now();
    for (const Column& c : s.columns) {
        // Unlike on insert, the update time is replaced even when the record already holds one.
        if (c.has(models::kUpdatedAt)) c.set(record, now);
    }
    auto changed = impl.Exec(session, UpdateStatement(s, record));
    if (!changed) return changed.error();
    // False means no row matched the record, which Tx::Save takes as the sign to insert it.
    return *changed > 0;
}

}  // namespace quorvane::orm
