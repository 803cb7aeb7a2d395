/*
 * Builds SQL text and its bound values side by side from a Schema. Each builder starts a
 * Statement, adds its columns, and, except for inserts, passes through AppendFilter, which hides
 * soft-deleted rows and adds the caller's condition. Values reach the statement through Bind, so
 * parameter numbers follow the order in which the text is written.
 */
#include "internal/orm/statement.hpp"

namespace quorvane::orm {

void Statement::Bind(Value v) {
    // The value is stored first so that the new size is its number: the first one bound becomes
    // ":p1".
    params.push_back(std::move(v));
    sql += ":p" + std::to_string(params.size());
}

Status Statement::AppendCondition(const Where& where) {
    // A "?" inside a string literal is text, not a placeholder.
    std::size_t placeholders = 0;
    // The count runs over the whole clause before anything is appended, so a mismatch leaves sql
    // and params unchanged. For "a = ? AND b = 'why?'" it finds one placeholder. A doubled quote
    // inside a literal flips the flag twice and so stays within the literal.
    bool quoted = false;
    for (char ch : where.clause) {
        if (ch == '\'') quoted = !quoted;
        if (ch == '?' && !quoted) ++placeholders;
    }
    if (placeholders != where.params.size()) {
        return Error{"condition \"" + where.clause + "\" has " + std::to_string(placeholders) +
                     " placeholders for " + std::to_string(where.params.size()) + " values"};
    }
    std::size_t next = 0;
    quoted = false;
    for (char ch : where.clause) {
        if (ch == '\'') quoted = !quoted;
        if (ch == '?' && !quoted) {
            Bind(where.params[next++]);
        } else {
            sql.push_back(ch);
        }
    }
    return {};
}

std::string QuoteIdent(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    out.append(name);
    out.push_back('"');
    return out;
}

namespace {

std::string ColumnList(const Schema& s) {
    std::string out;
    for (const Column& c : s.columns) {
        if (!out.empty()) out += ",";
        out += QuoteIdent(c.name);
    }
    return out;
}

// " WHERE <soft-delete filter> AND (<condition>)", either part left out when absent.
Status AppendFilter(Statement& st, const Schema& s, const Where& where) {
    const Column* soft = s.softDelete();
    if (!soft && where.clause.empty()) return {};
    st.sql += " WHERE ";
    if (soft) {
        st.sql += QuoteIdent(soft->name) + " IS NULL";
        if (where.clause.empty()) return {};
        st.sql += " AND ";
    }
    // The parentheses keep an OR in the condition from escaping the soft-delete filter: without
    // them, "x IS NULL AND a OR b" would also match deleted rows for which b holds.
    st.sql += "(";
    if (auto ok = st.AppendCondition(where); !ok) return ok;
    st.sql += ")";
    return {};
}

}  // namespace

Result<Statement> SelectStatement(const Schema& s, const Where& where, bool firstOnly) {
    Statement st{"SELECT " + ColumnList(s) + " FROM " + QuoteIdent(s.table), {}};
    if (auto ok = AppendFilter(st, s, where); !ok) return ok.error();
    // Ordering by the primary key is what makes LIMIT 1 pick the lowest id, and gives full
    // listings a stable order.
    st.sql += " ORDER BY " + QuoteIdent(s.primaryKey().name);
    if (firstOnly) st.sql += " LIMIT 1";
    return st;
}

Result<Statement> CountStatement(const Schema& s, const Where& where) {
    Statement st{"SELECT count(*) FROM " + QuoteIdent(s.table), {}};
    if (auto ok = AppendFilter(st, s, where); !ok) return ok.error();
    return st;
}

Result<Statement> DeleteStatement(const Schema& s, const Where& where, const fmt::Time& now) {
    Statement st;
    if (const Column* soft = s.softDelete()) {
        st.sql = "UPDATE " + QuoteIdent(s.table) + " SET " + QuoteIdent(soft->name) + "=";
        // The time is bound before the filter is appended, so it is ":p1" and the condition's
        // values start at ":p2".
        st.Bind(now);
    } else {
        st.sql = "DELETE FROM " + QuoteIdent(s.table);
    }
    if (auto ok = AppendFilter(st, s, where); !ok) return ok.error();
    return st;
}

Statement UpdateStatement(const Schema& s, const void* record) {
    Statement st{"UPDATE " + QuoteIdent(s.table) + " SET ", {}};
    // Starts at 1 because column 0 is the primary key, which identifies the row and is not
    // rewritten. With three columns, the SET values are ":p1" and ":p2" and the id in the filter
    // is ":p3".
    for (std::size_t i = 1; i < s.columns.size(); ++i) {
        if (i > 1) st.sql += ",";
        st.sql += QuoteIdent(s.columns[i].name) + "=";
        st.Bind(s.columns[i].get(record));
    }
    // The clause is made here with one placeholder and one value, so the resulting status is
    // dropped.
    const Column& id = s.primaryKey();
    (void)AppendFilter(st, s, Where{QuoteIdent(id.name) + " = ?", {id.get(record)}});
    return st;
}

Statement InsertStatement(const Schema& s, const void* record,
                          const std::vector<const Column*>& columns, bool returningId) {
    Statement st{"INSERT INTO " + QuoteIdent(s.table) + " (", {}};
    for (const Column* c : columns) {
        if (c != columns.front()) st.sql += ",";
        st.sql += QuoteIdent(c->name);
    }
    st.sql += ") VALUES (";
    // Walks the columns in the same order as the name list above, since names and values are
    // matched by position.
    for (const Column* c : columns) {
        if (c != columns.front()) st.sql += ",";
        st.Bind(c->get(record));
    }
    st.sql += ")";
    if (returningId) st.sql += " RETURNING " + QuoteIdent(s.primaryKey().name);
    return st;
}

}  // namespace quorvane::orm
