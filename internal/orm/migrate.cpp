/*
 * Compares the record schemas with the tables in the database and issues the DDL that closes the
 * gap. Each table is either created whole or updated column by column from what the catalog
 * reports, and its indexes follow in both cases. The steps run in sequence on the caller's
 * session, and the first error ends the migration. No transaction is opened here, so undoing a
 * half-done migration is up to the caller.
 */
#include "internal/orm/migrate.hpp"

#include <map>

#include "internal/models/models.hpp"
#include "internal/orm/row_ops.hpp"
#include "internal/orm/schema.hpp"
#include "internal/orm/statement.hpp"

namespace quorvane::orm {

namespace {

// A column as the catalog describes it: the type in the database's own spelling, and the default
// expression as text, or nullopt when there is none.
struct ExistingColumn {
    std::string type;
    std::optional<std::string> defaultValue;
};
using ExistingColumns = std::map<std::string, ExistingColumn, std::less<>>;

// The type names used in DDL. Each PostgreSQL name here must have its counterpart in CatalogType,
// or AlterColumn would see a difference on every run.
std::string ColumnType(Dialect d, const Column& c) {
    const bool pg = d == Dialect::PostgreSQL;
    switch (c.kind) {
        case ColumnKind::Int:
        case ColumnKind::UInt:
            return pg ? "bigint" : "integer";
        case ColumnKind::Text:
            return "text";
        case ColumnKind::Bool:
            return pg ? "boolean" : "numeric";
        case ColumnKind::Time:
        case ColumnKind::OptionalTime:
            return pg ? "timestamptz" : "datetime";
    }
    return "text";
}

// The type as PostgreSQL's information_schema names it.
std::string CatalogType(const Column& c) {
    // For example, a Time column is created as timestamptz but reported as "timestamp with time
    // zone", so the two spellings cannot be compared directly.
    switch (c.kind) {
        case ColumnKind::Bool:
            return "boolean";
        case ColumnKind::Text:
            return "text";
        case ColumnKind::Time:
        case ColumnKind::OptionalTime:
            return "timestamp with time zone";
        default:
            return "bigint";
    }
}

// Defaults are held as integers: a Bool column with 1 gives "true", an integer column with 5 gives
// "5". A column without a default gives nullopt, which is different from a default of 0.
std::optional<std::string> DefaultLiteral(const Column& c) {
    if (!c.defaultValue) return std::nullopt;
    if (c.kind == ColumnKind::Bool) return *c.defaultValue ? "true" : "false";
    return std::to_string(*c.defaultValue);
}

// `inCreate`: the id column of a new table carries its key; a column added later cannot.
std::string ColumnDefinition(Dialect d, const Column& c, bool inCreate) {
    std::string def = QuoteIdent(c.name) + " ";
    // A primary key ignores the column's kind and default; its type is fixed by how the database
    // hands out ids.
    if (c.has(models::kPrimaryKey)) {
        // bigserial creates the sequence that inserts draw ids from. The key constraint is not
        // part of it, so CreateTableSql adds that as a separate clause.
        if (d == Dialect::PostgreSQL) return def + "bigserial";
        // SQLite accepts AUTOINCREMENT only directly after "integer PRIMARY KEY", so the key has
        // to be declared inside the column.
        return def + (inCreate ? "integer PRIMARY KEY AUTOINCREMENT" : "integer");
    }
    def += ColumnType(d, c);
    if (auto lit = DefaultLiteral(c)) def += " DEFAULT " + *lit;
    return def;
}

// The constraint gets an explicit name because AddForeignKeys later looks it up by that name.
std::string ForeignKeyClause(const models::ForeignKey& fk) {
    return "CONSTRAINT " + QuoteIdent(fk.name) + " FOREIGN KEY (" + QuoteIdent(fk.column) +
           ") REFERENCES " + QuoteIdent(fk.refTable) + "(" + QuoteIdent(fk.refColumn) + ")";
}

std::string CreateTableSql(Dialect d, const Schema& s) {
    std::string sql = "CREATE TABLE " + QuoteIdent(s.table) + " (";
    for (const Column& c : s.columns) {
        // Comparing addresses singles out the first column, so a comma goes before each of the
        // others.
        if (&c != &s.columns.front()) sql += ",";
        sql += ColumnDefinition(d, c, true);
    }
    if (d == Dialect::PostgreSQL) sql += ",PRIMARY KEY (" + QuoteIdent(s.primaryKey().name) + ")";
    for (const models::ForeignKey& fk : s.foreignKeys) sql += "," + ForeignKeyClause(fk);
    return sql + ")";
}

Status Run(const Impl& impl, void* session, Statement st) {
    auto r = impl.Exec(session, st);
    if (!r) return r.error();
    return {};
}

// The statement must select a single count; ReadCount turns any other result shape into an error.
Result<int64_t> CountOf(const Impl& impl, void* session, Statement st) {
    auto rows = impl.Query(session, st, 1);
    if (!rows) return rows.error();
    return ReadCount(*rows);
}

Result<bool> TableExists(const Impl& impl, void* session, std::string_view table) {
    // Both texts stop right where the bound table name belongs, so Bind has to come directly
    // after.
    Statement st{impl.dialect() == Dialect::PostgreSQL
                     ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                       "current_schema() AND table_type = 'BASE TABLE' AND table_name = "
                     : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ",
                 {}};
    st.Bind(std::string(table));
    auto n = CountOf(impl, session, std::move(st));
    if (!n) return n.error();
    return *n > 0;
}

Result<ExistingColumns> ColumnsOf(const Impl& impl, void* session, std::string_view table) {
    // Both queries return name, type and default in this order, which the loop below relies on by
    // index.
    Statement st{impl.dialect() == Dialect::PostgreSQL
                     ? "SELECT column_name, data_type, column_default FROM "
                       "information_schema.columns WHERE table_schema = current_schema() AND "
                       "table_name = "
                     : "SELECT name, type, dflt_value FROM pragma_table_info(",
                 {}};
    st.Bind(std::string(table));
    // In SQLite the table name is the argument of a function call, which still has to be closed
    // after binding.
    if (impl.dialect() == Dialect::SQLite) st.sql += ")";
    auto rows = impl.Query(session, st, 3);
    if (!rows) return rows.error();
    ExistingColumns out;
    for (const Impl::Row& r : *rows) {
        // A NULL type becomes an empty string, while a NULL default stays nullopt so that it
        // differs from any literal.
        if (r[0]) out[*r[0]] = ExistingColumn{r[1].value_or(""), r[2]};
    }
    return out;
}

// PostgreSQL can change a column in place; SQLite cannot, so there a differing column stays.
Status AlterColumn(const Impl& impl, void* session, const Schema& s, const Column& c,
                   const ExistingColumn& have) {
    if (impl.dialect() != Dialect::PostgreSQL || c.has(models::kPrimaryKey)) return {};
    const std::string alter =
        "ALTER TABLE " + QuoteIdent(s.table) + " ALTER COLUMN " + QuoteIdent(c.name);
    if (have.type != CatalogType(c)) {
        const std::string type = ColumnType(Dialect::PostgreSQL, c);
        // PostgreSQL refuses some changes, such as text to bigint, without an explicit conversion,
        // hence the USING clause. A stored value that cannot be cast makes the statement fail, and
        // the migration stops with that error.
        auto ok = Run(
            impl, session,
            {alter + " TYPE " + type + " USING CAST(" + QuoteIdent(c.name) + " AS " + type + ")",
             {}});
        if (!ok) return ok;
    }
    // The texts are compared as they stand: a schema default of 5 against a catalog "5" does
    // nothing, against "3" or no default it sets 5. A column whose schema has no default keeps the
    // one it has. SET DEFAULT affects later inserts only, not stored rows.
    if (auto lit = DefaultLiteral(c); lit && have.defaultValue != lit) {
        return Run(impl, session, {alter + " SET DEFAULT " + *lit, {}});
    }
    return {};
}

Status AddForeignKeys(const Impl& impl, void* session, const Schema& s) {
    if (impl.dialect() != Dialect::PostgreSQL) return {};  // SQLite cannot add one later
    for (const models::ForeignKey& fk : s.foreignKeys) {
        Statement st{
            "SELECT count(*) FROM information_schema.table_constraints WHERE "
            "table_schema = current_schema() AND constraint_type = 'FOREIGN KEY' AND "
            "table_name = ",
            {}};
        // The lookup names the table as well as the constraint, because PostgreSQL allows the same
        // constraint name on different tables.
        st.Bind(std::string(s.table));
        st.sql += " AND constraint_name = ";
        st.Bind(std::string(fk.name));
        auto n = CountOf(impl, session, std::move(st));
        if (!n) return n.error();
        // A constraint counts as present by its name alone; its columns are not compared.
        if (*n > 0) continue;
        auto ok = Run(impl, session,
                      {"ALTER TABLE " + QuoteIdent(s.table) + " ADD " + ForeignKeyClause(fk), {}});
        if (!ok) return ok;
    }
    return {};
}

Status UpdateTable(const Impl& impl, void* session, const Schema& s) {
    // The columns are read once, before any change. Columns that exist only in the database are
    // never visited and so stay as they are.
    auto have = ColumnsOf(impl, session, s.table);
    if (!have) return have.error();
    for (const Column& c : s.columns) {
        auto it = have->find(c.name);
        Status ok = it == have->end() ? Run(impl, session,
                                            {"ALTER TABLE " + QuoteIdent(s.table) + " ADD COLUMN " +
                                                 ColumnDefinition(impl.dialect(), c, false),
                                             {}})
                                      : AlterColumn(impl, session, s, c, it->second);
        if (!ok) return ok;
    }
    // Foreign keys come after the columns, since a key may be on a column that was only just
    // added.
    return AddForeignKeys(impl, session, s);
}

Status CreateIndexes(const Impl& impl, void* session, const Schema& s) {
    for (const Column& c : s.columns) {
        // A column with both flags gets one index, the unique one.
        const bool unique = c.has(models::kUniqueIndex);
        if (!unique && !c.has(models::kIndexed)) continue;
        // Column c of table t gets idx_t_c. With IF NOT EXISTS this name alone decides whether
        // there is anything to create, so repeated runs change nothing.
        const std::string name = "idx_" + std::string(s.table) + "_" + std::string(c.name);
        auto ok = Run(
            impl, session,
            {std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
                 QuoteIdent(name) + " ON " + QuoteIdent(s.table) + " (" + QuoteIdent(c.name) + ")",
             {}});
        if (!ok) return ok;
    }
    return {};
}

Status MigrateTable(const Impl& impl, void* session, const Schema& s) {
    auto exists = TableExists(impl, session, s.table);
    if (!exists) return exists.error();
    Status ok = *exists ? UpdateTable(impl, session, s)
                        : Run(impl, session, {CreateTableSql(impl.dialect(), s), {}});
    if (!ok) return ok;
    // Indexes come last for new and existing tables alike, because the columns they cover must
    // exist by then.
    return CreateIndexes(impl, session, s);
}

}  // namespace

Status MigrateSchema(const Impl& impl, void* session) {
    for (const Schema* s : {&SchemaOf<models::BackendGroup>(), &SchemaOf<models::LoadBalancer>(),
                            &SchemaOf<models::BackendServer>(), &SchemaOf<models::User>(),
                            &SchemaOf<models::Settings>()}) {
        // The list order matters: a table has to come after those its foreign keys refer to.
        if (auto ok = MigrateTable(impl, session, *s); !ok) return ok;
    }
    return {};
}

}  // namespace quorvane::orm
