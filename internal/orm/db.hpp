#pragma once
// The ORM layer over SOCI. Every statement is built from a record's field table;
// values only ever travel as bound parameters.
//
// Rules that reach the stored data:
//  - every read of a table with a soft-delete column skips rows where it is set;
//  - First is the matching row with the lowest id;
//  - Insert: id left to the database when 0; created_at/updated_at set when zero; a field with
//    a column default that holds its zero value is written as the default (and the record takes
//    it); linked records (a LoadBalancer's BackendGroup, a group's Backends) are inserted
//    first/after;
//  - Save writes every column, sets updated_at, inserts when the id names no row, and writes the
//    linked records (existing linked rows keep their columns except a server's group_id);
//  - Delete soft-deletes where the table has a soft-delete column, else removes for good;
//  - each write runs in a transaction of its own unless it runs inside Transaction();
//  - on PostgreSQL a transaction that wrote load balancers, groups or servers notifies
//    kConfigChannel as it commits, with this handle's NodeTag() as the payload.
//
// On PostgreSQL a foreign key column holding 0 names no row, so such an insert fails; SQLite
// leaves foreign keys unenforced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/models/models.hpp"
#include "internal/platform/fmt/time.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

enum class Dialect { SQLite, PostgreSQL };

// The PostgreSQL notification channel of configuration writes.
inline constexpr const char* kConfigChannel = "quorvane_config";

// A bound parameter value. monostate binds NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, bool, std::string, fmt::Time>;

// A condition with "?" placeholders, e.g. {"username = ?", {name}}; empty means every row.
// A "?" inside a quoted literal is text; the number of placeholders must equal params.size().
struct Where {
    std::string clause;
    std::vector<Value> params;
};

inline Where ById(uint64_t id) {
    return {"id = ?", {id}};
}

// Association paths that can be loaded with a read.
enum class Preload {
    None,
    BackendGroupBackends,  // "BackendGroup.Backends" of load balancers ("Backends" of groups)
};

class Impl;  // SOCI sessions, the dialect and the statement builders

// Operations bound to one transaction. Obtained only inside DB::Transaction.
class Tx {
  public:
    template <class R>
    Result<std::vector<R>> Find(const Where& where = {}, Preload preload = Preload::None);
    template <class R>
    Result<std::optional<R>> First(const Where& where = {}, Preload preload = Preload::None);
    template <class R>
    Result<int64_t> Count(const Where& where = {});
    template <class R>
    Status Insert(R& record);
    template <class R>
    Status Save(R& record);
    template <class R>
    Status Delete(const Where& where);

  private:
    friend class DB;
    friend class Impl;
    explicit Tx(void* session, const Impl& impl) : session_(session), impl_(impl) {}
    // Keeps the first failure: PostgreSQL ends a transaction at its first error, and a later
    // COMMIT would roll back without saying so.
    template <class T>
    T Note(T result);

    void* session_;  // soci::session*, kept opaque so SOCI stays out of callers
    const Impl& impl_;
    std::optional<Error> failure_;
    bool configWritten_ = false;  // the commit notifies the other nodes
};

// The shared database handle: safe for use from any thread at once (a session pool).
class DB {
  public:
    // Opens the database and does a first round trip (a ping).
    // SQLite: `target` is the file path. PostgreSQL: the connection string, passed unchanged.
    static Result<std::shared_ptr<DB>> Open(Dialect dialect, const std::string& target);
    ~DB();

    Dialect dialect() const;
    // The connection string or file path Open was given.
    const std::string& target() const;
    // Random per handle: the payload of this handle's notifications, so that a node can
    // tell its own writes from the others'.
    const std::string& NodeTag() const;

    // Runs `work` while holding a database-wide lock that every node takes for the same
    // purpose (a PostgreSQL advisory lock on a session of its own), so that nodes starting
    // at once on one database create the schema and the first administrator one at a time.
    // On SQLite `work` simply runs.
    Status Exclusively(const std::function<Status()>& work);

    // Creates missing tables (with defaults, foreign keys, indexes) and brings existing ones up
    // to date for the five records. Never drops anything.
    Status Migrate();

    // Each call runs on its own pooled session; writes in a transaction of their own.
    template <class R>
    Result<std::vector<R>> Find(const Where& where = {}, Preload preload = Preload::None);
    template <class R>
    Result<std::optional<R>> First(const Where& where = {}, Preload preload = Preload::None);
    template <class R>
    Result<int64_t> Count(const Where& where = {});
    template <class R>
    Status Insert(R& record);
    template <class R>
    Status Save(R& record);
    template <class R>
    Status Delete(const Where& where);

    // Runs `work` in one transaction: committed when it returns success, rolled back otherwise
    // (the returned error is passed on), on a database failure and when `work` throws.
    // Any failed Tx operation fails the whole transaction, even when `work` goes on after it.
    // `work` uses only its Tx: a DB call from inside would take a second session and, on
    // SQLite, wait for the write lock this transaction holds.
    Status Transaction(const std::function<Status(Tx&)>& work);

  private:
    DB(std::unique_ptr<Impl> impl, std::string target);
    std::unique_ptr<Impl> impl_;
    std::string target_;
    std::string nodeTag_;
};

}  // namespace quorvane::orm
