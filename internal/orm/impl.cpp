/*
 * Opens a fixed pool of SOCI sessions for SQLite or PostgreSQL and runs statements on them, with
 * failures passed on as error values instead of exceptions. Connect opens and configures the
 * sessions; Acquire lends one out, and the Lease gives it back when destroyed. Query and Exec bind
 * their parameters through Binder and run on the session they are handed. A transaction belongs to
 * one connection, so Begin, the statements inside it and Commit or Rollback must all get the same
 * session pointer.
 */
#include "internal/orm/impl.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <deque>
#include <string_view>

namespace quorvane::orm {

struct Impl::Pool {
    soci::connection_pool sessions{kPoolSize};
};

namespace {

// The pointer must come from a soci::session, as the one in a Lease does; the cast cannot check
// this.
soci::session& SessionRef(void* session) {
    return *static_cast<soci::session*>(session);
}

// The database's own words: SOCI's SQLite backend prefixes its function name.
Error DatabaseError(const soci::soci_error& e) {
    std::string text = e.get_error_message();
    // For example, "sqlite3_statement_backend::prepare: no such table: t" becomes "no such table:
    // t". The "::" does not match, because the search wants a colon followed by a space.
    if (text.rfind("sqlite3_", 0) == 0) {
        if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error{std::move(text)};
}

// Runs `fn`, turning what SOCI throws into an error value.
template <class Fn>
auto Guarded(Fn&& fn) -> decltype(fn()) {
    // soci_error is itself a std::exception, so its handler has to come first or the message would
    // skip the cleanup in DatabaseError. The return type of fn must be constructible from Error.
    try {
        return fn();
    } catch (const soci::soci_error& e) {
        return DatabaseError(e);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

// Keeps the bound values alive, in the form SOCI binds, until the statement has run.
class Binder {
  public:
    explicit Binder(const std::vector<Value>& params) {
        for (std::size_t i = 0; i < params.size(); ++i) Add(params[i]);
    }
    void Exchange(soci::statement& st) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            // Names count from one: the value at index 0 is bound as p1, the next as p2. The
            // placeholders in the SQL have to follow the same numbering.
            const std::string name = "p" + std::to_string(i + 1);
            switch (s.type) {
                case Slot::kInt:
                    st.exchange(soci::use(s.i, name));
                    break;
                case Slot::kUInt:
                    st.exchange(soci::use(s.u, name));
                    break;
                case Slot::kText:
                    // Only text slots carry an indicator, so NULL is bound through this case too.
                    st.exchange(soci::use(s.text, s.ind, name));
                    break;
            }
        }
    }

  private:
    struct Slot {
        enum Type { kInt, kUInt, kText } type = kText;
        long long i = 0;
        unsigned long long u = 0;
        std::string text;
        soci::indicator ind = soci::i_ok;
    };
    void Add(const Value& v) {
        Slot& s = slots_.emplace_back();
        struct {
            Slot& s;
            // The slot keeps its default type kText and an empty string; the indicator alone makes
            // it NULL.
            void operator()(std::monostate) { s.ind = soci::i_null; }
            void operator()(int64_t x) { s.type = Slot::kInt, s.i = x; }
            void operator()(uint64_t x) { s.type = Slot::kUInt, s.u = x; }
            // SQLite stores booleans as 1/0; PostgreSQL reads "1"/"0" as boolean input.
            void operator()(bool x) { s.type = Slot::kInt, s.i = x ? 1 : 0; }
            void operator()(const std::string& x) { s.text = x; }
            void operator()(const fmt::Time& x) { s.text = fmt::FormatSQLiteTime(x); }
        } fill{s};
        std::visit(fill, v);
    }
    std::deque<Slot> slots_;
};

// Settings every session needs: WAL and a busy wait on SQLite; on PostgreSQL text forms that
// the reader understands (UTC keeps historic zone offsets of whole minutes) and no notices.
void SetUpSession(soci::session& s, Dialect dialect) {
    if (dialect == Dialect::SQLite) {
        std::string mode;
        s << "PRAGMA journal_mode=WAL", soci::into(mode);
        int timeout = 0;
        s << "PRAGMA busy_timeout=5000", soci::into(timeout);
    } else {
        s << "SET TIME ZONE 'UTC'";
        s << "SET DateStyle TO ISO";
        s << "SET client_min_messages TO WARNING";
    }
}

void OpenSession(soci::session& s, Dialect dialect, const std::string& target) {
    if (dialect == Dialect::SQLite) {
        // The quotes keep a path with spaces together as one value. This timeout is in seconds and
        // already applies while SetUpSession switches the journal mode, before its own
        // busy_timeout of 5000 milliseconds is set.
        s.open(soci::sqlite3, "db=\"" + target + "\" timeout=5");
    } else {
        s.open(soci::postgresql, target);
    }
    SetUpSession(s, dialect);
}

}  // namespace

Impl::Impl(Dialect dialect, std::unique_ptr<Pool> pool)
    : dialect_(dialect), pool_(std::move(pool)) {}
// Defined here because Pool is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
Impl::~Impl() = default;

Result<std::unique_ptr<Impl>> Impl::Connect(Dialect dialect, const std::string& target) {
    auto pool = std::make_unique<Pool>();
    // The first session that fails to open throws out of the loop, and the error ends Connect; the
    // local pool then closes what was already opened.
    Status opened = Guarded([&]() -> Status {
        for (std::size_t i = 0; i < kPoolSize; ++i)
            OpenSession(pool->sessions.at(i), dialect, target);
        int one = 0;
        pool->sessions.at(0) << "SELECT 1", soci::into(one);
        return {};
    });
    if (!opened) return opened.error();
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<Impl>(new Impl(dialect, std::move(pool)));
}

Impl::Lease::~Lease() {
    // A moved-from lease has a null impl_, so each position goes back once. The Impl must outlive
    // its leases.
    if (impl_) impl_->pool_->sessions.give_back(pos_);
}

Result<Impl::Lease> Impl::Acquire() const {
    const std::size_t pos = pool_->sessions.lease();
    // The lease takes over the position at once, so the early return below also hands the session
    // back to the pool.
    Lease lease(*this, pos, &pool_->sessions.at(pos));
    soci::session& s = SessionRef(lease.session());
    if (!s.is_connected()) {
        Status back = Guarded([&]() -> Status {
            s.reconnect();
            // The settings belong to the connection and are lost with it, so a reconnected session
            // needs them again.
            SetUpSession(s, dialect_);
            return {};
        });
        if (!back) return back.error();
    }
    return lease;
}

Result<std::vector<Impl::Row>> Impl::Query(void* session, const Statement& st,
                                           std::size_t columns) const {
    return Guarded([&]() -> Result<std::vector<Row>> {
        soci::statement stmt(SessionRef(session));
        // SOCI keeps the addresses of these elements and writes every fetched row into them, so
        // neither container may change size before the loop ends.
        std::deque<std::string> out(columns);
        std::deque<soci::indicator> ind(columns);
        for (std::size_t i = 0; i < columns; ++i) stmt.exchange(soci::into(out[i], ind[i]));
        Binder binder(st.params);
        binder.Exchange(stmt);
        // The into and use elements are exchanged first; alloc, prepare, define_and_bind and
        // execute then follow in the order SOCI requires.
        stmt.alloc();
        stmt.prepare(st.sql, soci::details::st_one_time_query);
        stmt.define_and_bind();
        std::vector<Row> rows;
        // execute(true) already fetches the first row. With two rows, execute delivers the first,
        // one fetch the second, and the next fetch returns false. With no rows, execute returns
        // false and the result is an empty vector.
        for (bool got = stmt.execute(true); got; got = stmt.fetch()) {
            // The new row starts with every cell as nullopt, so a NULL column needs no assignment.
            // The text is copied, since the next fetch overwrites the buffer.
            Row& row = rows.emplace_back(columns);
            for (std::size_t i = 0; i < columns; ++i) {
                if (ind[i] != soci::i_null) row[i] = out[i];
            }
        }
        return rows;
    });
}

Result<int64_t> Impl::Exec(void* session, const Statement& st) const {
    return Guarded([&]() -> Result<int64_t> {
        soci::statement stmt(SessionRef(session));
        Binder binder(st.params);
        binder.Exchange(stmt);
        stmt.alloc();
        stmt.prepare(st.sql, soci::details::st_one_time_query);
        stmt.define_and_bind();
        // The argument asks for data exchange, without which the bound values would not be sent.
        stmt.execute(true);
        return static_cast<int64_t>(stmt.get_affected_rows());
    });
}

Status Impl::Begin(void* session) const {
    // IMMEDIATE takes SQLite's write lock at once, so two writers wait on the busy timeout
    // instead of failing when a read lock cannot be upgraded.
    const char* sql = dialect_ == Dialect::SQLite ? "BEGIN IMMEDIATE" : "BEGIN";
    auto r = Exec(session, Statement{sql, {}});
    if (!r) return r.error();
    return {};
}

Status Impl::Commit(void* session) const {
    auto r = Exec(session, Statement{"COMMIT", {}});
    if (!r) return r.error();
    return {};
}

void Impl::Rollback(void* session) const {
    try {
        // Bypasses Exec because there is no result to report; whatever is thrown stops here, so a
        // caller can roll back while handling another error.
        SessionRef(session) << "ROLLBACK";
    } catch (...) {
        // The transaction is gone with the connection; nothing left to undo.
    }
}

}  // namespace quorvane::orm
