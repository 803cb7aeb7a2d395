#pragma once
// The connection side of the ORM: a pool of SOCI sessions and the running of statements.
// SOCI itself stays in impl.cpp; sessions travel as opaque pointers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/orm/db.hpp"
#include "internal/orm/statement.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

class Impl {
  public:
    using Row = std::vector<std::optional<std::string>>;  // nullopt: NULL
    static constexpr std::size_t kPoolSize = 8;

    // Opens every pooled session and does a first round trip on one.
    static Result<std::unique_ptr<Impl>> Connect(Dialect dialect, const std::string& target);
    ~Impl();

    Dialect dialect() const { return dialect_; }

    // A pooled session, handed back when the lease ends.
    class Lease {
      public:
        Lease(const Impl& impl, std::size_t pos, void* session)
            : impl_(&impl), pos_(pos), session_(session) {}
        Lease(Lease&& o) noexcept : impl_(o.impl_), pos_(o.pos_), session_(o.session_) {
            o.impl_ = nullptr;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        void* session() const { return session_; }

      private:
        const Impl* impl_;
        std::size_t pos_;
        void* session_;
    };
    // Waits for a free session; one whose connection was lost is reconnected first (on
    // PostgreSQL the check is an empty statement, one round trip per lease).
    Result<Lease> Acquire() const;

    // Runs a query whose rows have `columns` columns, each read back as text.
    Result<std::vector<Row>> Query(void* session, const Statement& st, std::size_t columns) const;
    // Runs a statement; returns the number of rows it changed.
    Result<int64_t> Exec(void* session, const Statement& st) const;

    Status Begin(void* session) const;
    Status Commit(void* session) const;
    void Rollback(void* session) const;

    // Access for the record operations, which run on a Tx's session.
    static void* SessionOf(const Tx& tx) { return tx.session_; }
    static const Impl& Of(const Tx& tx) { return tx.impl_; }
    static Tx MakeTx(void* session, const Impl& impl) { return Tx(session, impl); }

  private:
    struct Pool;
    Impl(Dialect dialect, std::unique_ptr<Pool> pool);

    Dialect dialect_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace quorvane::orm
