#include "internal/orm/db.hpp"

#include "internal/orm/impl.hpp"
#include "internal/orm/migrate.hpp"

namespace quorvane::orm {

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(Dialect dialect, const std::string& target) {
    auto impl = Impl::Connect(dialect, target);
    if (!impl) return impl.error();
    return std::shared_ptr<DB>(new DB(std::move(*impl)));
}

Dialect DB::dialect() const {
    return impl_->dialect();
}

Status DB::Migrate() {
    return Transaction([this](Tx& tx) { return MigrateSchema(*impl_, Impl::SessionOf(tx)); });
}

Status DB::Transaction(const std::function<Status(Tx&)>& work) {
    auto lease = impl_->Acquire();
    if (!lease) return lease.error();
    void* session = lease->session();
    if (auto ok = impl_->Begin(session); !ok) return ok;
    Tx tx = Impl::MakeTx(session, *impl_);
    Status done = [&]() -> Status {
        try {
            return work(tx);
        } catch (const std::exception& e) {
            return Error{e.what()};
        }
    }();
    if (done && tx.failure_) done = *tx.failure_;
    if (!done) {
        impl_->Rollback(session);
        return done;
    }
    if (auto ok = impl_->Commit(session); !ok) {
        impl_->Rollback(session);
        return ok;
    }
    return {};
}

}  // namespace quorvane::orm
