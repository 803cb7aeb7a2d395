/*
 * Implements the database handle on top of a pool of sessions: opening it, the start-up lock,
 * migration and transactions. A transaction leases one session, hands it to the caller's work
 * through a Tx, and reads back from that Tx whether an operation failed and whether configuration
 * was written. Those two marks decide between rollback and commit, and whether other nodes are
 * notified.
 */
#include "internal/orm/db.hpp"

#include <random>
#include <sstream>

#include "internal/orm/impl.hpp"
#include "internal/orm/migrate.hpp"

namespace quorvane::orm {

namespace {

// Any text that names this handle among the nodes; it carries no secret.
std::string RandomTag() {
    std::random_device random;
    std::ostringstream tag;
    // Numbers are not padded, so tags vary in length. Hex digits alone keep the tag valid inside
    // the quoted NOTIFY payload, which is built as text.
    tag << std::hex << random() << random() << random() << random();
    return tag.str();
}

// The advisory lock key of start-up: "quorvane" in ASCII.
constexpr int64_t kStartupLock = 0x71756f7276616e65;

}  // namespace

DB::DB(std::unique_ptr<Impl> impl, std::string target)
    : impl_(std::move(impl)), target_(std::move(target)), nodeTag_(RandomTag()) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(Dialect dialect, const std::string& target) {
    auto impl = Impl::Connect(dialect, target);
    if (!impl) return impl.error();
    return std::shared_ptr<DB>(new DB(std::move(*impl), target));
}

Dialect DB::dialect() const {
    return impl_->dialect();
}

const std::string& DB::target() const {
    return target_;
}

const std::string& DB::NodeTag() const {
    return nodeTag_;
}

Status DB::Exclusively(const std::function<Status()>& work) {
    if (dialect() != Dialect::PostgreSQL) return work();
    // An advisory lock belongs to its session, so this lease is kept until the unlock. DB calls
    // made by work lease other sessions meanwhile.
    auto lease = impl_->Acquire();
    if (!lease) return lease.error();
    auto call = [](std::string function) {
        Statement st{"SELECT 1 FROM " + function + "(", {}};
        st.Bind(kStartupLock);
        st.sql += ")";
        return st;
    };
    auto locked = impl_->Query(lease->session(), call("pg_advisory_lock"), 1);
    if (!locked) return locked.error();
    Status done = work();
    // A lock left behind ends with the session's connection at the latest.
    (void)impl_->Query(lease->session(), call("pg_advisory_unlock"), 1);
    return done;
}

Status DB::Migrate() {
    // Runs on the transaction's own session, so a step that fails also undoes the schema changes
    // before it.
    return Transaction([this](Tx& tx) { return MigrateSchema(*impl_, Impl::SessionOf(tx)); });
}

Status DB::Transaction(const std::function<Status(Tx&)>& work) {
    auto lease = impl_->Acquire();
    if (!lease) return lease.error();
    void* session = lease->session();
    if (auto ok = impl_->Begin(session); !ok) return ok;
    Tx tx = Impl::MakeTx(session, *impl_);
    // Turns an exception into an ordinary error, so that it reaches the rollback below instead of
    // leaving with the transaction open.
    Status done = [&]() -> Status {
        try {
            return work(tx);
        } catch (const std::exception& e) {
            return Error{e.what()};
        }
    }();
    // If an Insert fails and work ignores it and returns success, the kept failure replaces that
    // success: nothing is notified and the transaction rolls back.
    if (done && tx.failure_) done = *tx.failure_;
    if (done && tx.configWritten_ && dialect() == Dialect::PostgreSQL) {
        // Delivered with the commit, or not at all; the tag is ours, hex only.
        auto notified = impl_->Exec(
            session,
            Statement{std::string("NOTIFY ") + kConfigChannel + ", '" + nodeTag_ + "'", {}});
        if (!notified) done = notified.error();
    }
    if (!done) {
        impl_->Rollback(session);
        return done;
    }
    if (auto ok = impl_->Commit(session); !ok) {
        // Ends the transaction before the session returns to the pool, and the caller gets the
        // commit's error.
        impl_->Rollback(session);
        return ok;
    }
    return {};
}

}  // namespace quorvane::orm
