// The record operations of Tx and DB, with the rules for linked records, instantiated for the
// five records.

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "internal/orm/db.hpp"
#include "internal/orm/impl.hpp"
#include "internal/orm/row_ops.hpp"
#include "internal/orm/schema.hpp"

namespace quorvane::orm {

namespace {

using models::BackendGroup;
using models::BackendServer;
using models::LoadBalancer;

// "<column> IN (?,?,...)" over the given ids.
Where IdIn(std::string_view column, const std::vector<uint64_t>& ids) {
    // For "id" and the ids 3 and 7 this gives "id IN (?,?)" with 3 and 7 as parameters. An empty
    // list would give "IN ()", which PostgreSQL rejects, so both callers return before that.
    Where w{std::string(column) + " IN (", {}};
    for (uint64_t id : ids) {
        w.clause += w.params.empty() ? "?" : ",?";
        w.params.emplace_back(id);
    }
    w.clause += ")";
    return w;
}

// Preloading: a record type without an association path has nothing to load.
template <class R>
Status LoadLinked(Tx&, std::vector<R>&) {
    // Chosen for record types without an overload of their own below, and reached only when a
    // preload was asked for.
    return Error{"table " + std::string(models::Table<R>::name) + " has no association to preload"};
}

// The "Backends" of groups: every group loaded this way gets a list, maybe empty.
Status LoadLinked(Tx& tx, std::vector<BackendGroup>& groups) {
    if (groups.empty()) return {};
    std::vector<uint64_t> ids;
    std::unordered_map<uint64_t, BackendGroup*> byId;
    for (BackendGroup& g : groups) {
        // An empty list means loaded but without servers; an unset one means not loaded.
        // WriteLinkedServers depends on the difference.
        g.Backends.emplace();
        // The map points into groups, which must not be resized meanwhile. A repeated ID is
        // queried once, and only the first group with it receives the servers.
        if (byId.emplace(g.ID, &g).second) ids.push_back(g.ID);
    }
    // One query covers all groups, so the cost does not grow by a round trip per group.
    auto servers = tx.Find<BackendServer>(IdIn("group_id", ids));
    if (!servers) return servers.error();
    for (BackendServer& s : *servers) {
        if (auto it = byId.find(s.GroupID); it != byId.end()) it->second->Backends->push_back(s);
    }
    return {};
}

// "BackendGroup.Backends" of load balancers; one whose group is missing keeps a zero group.
Status LoadLinked(Tx& tx, std::vector<LoadBalancer>& lbs) {
    std::vector<uint64_t> ids;
    for (const LoadBalancer& lb : lbs) {
        // An ID of 0 stands for no group and is left out of the query.
        if (lb.BackendGroupID != 0) ids.push_back(lb.BackendGroupID);
    }
    if (ids.empty()) return {};
    // Several balancers may share a group: 5, 2, 5 becomes 2, 5. Sorting must come first, since
    // std::unique only drops neighbours.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The preload makes this call fill each group's Backends through the overload above, so
    // balancers, groups and servers take three queries in total.
    auto groups = tx.Find<BackendGroup>(IdIn("id", ids), Preload::BackendGroupBackends);
    if (!groups) return groups.error();
    std::unordered_map<uint64_t, const BackendGroup*> byId;
    for (const BackendGroup& g : *groups) byId.emplace(g.ID, &g);
    for (LoadBalancer& lb : lbs) {
        // Each balancer gets its own copy of the group with its servers, as the groups found here
        // end with this function.
        if (auto it = byId.find(lb.BackendGroupID); it != byId.end()) lb.BackendGroup = *it->second;
    }
    return {};
}

// Linked servers of a written group: an existing row keeps its columns but is moved to the
// group; a missing one is inserted.
Status WriteLinkedServers(Tx& tx, BackendGroup& g) {
    // An unset list leaves the stored servers alone. Servers that belong to the group but are not
    // in a given list are not detached either.
    if (!g.Backends) return {};
    const Impl& impl = Impl::Of(tx);
    for (BackendServer& s : *g.Backends) {
        // The group's ID must be final by now. Setting it first means that both the update and the
        // insert below store it, whatever the server held before.
        s.GroupID = g.ID;
        if (s.ID != 0) {
            Statement st{"UPDATE " + QuoteIdent(SchemaOf<BackendServer>().table) + " SET " +
                             QuoteIdent("group_id") + "=",
                         {}};
            st.Bind(s.GroupID);
            st.sql += " WHERE " + QuoteIdent("id") + "=";
            st.Bind(s.ID);
            auto moved = impl.Exec(Impl::SessionOf(tx), st);
            if (!moved) return moved.error();
            // Both databases count matched rows even if the value stays the same, so 0 means there
            // is no row with this ID. The server is then inserted with the ID it carries.
            if (*moved > 0) continue;
        }
        if (auto ok = InsertRow(impl, Impl::SessionOf(tx), SchemaOf<BackendServer>(), &s); !ok)
            return ok;
    }
    return {};
}

// The linked group of a written load balancer: kept when its row exists, else inserted.
Status WriteLinkedGroup(Tx& tx, BackendGroup& g) {
    bool exists = false;
    // A zero ID cannot belong to a stored row, so the lookup is skipped and the insert assigns an
    // ID.
    if (g.ID != 0) {
        auto n = tx.Count<BackendGroup>(ById(g.ID));
        if (!n) return n.error();
        exists = *n > 0;
    }
    if (!exists) {
        const Impl& impl = Impl::Of(tx);
        if (auto ok = InsertRow(impl, Impl::SessionOf(tx), SchemaOf<BackendGroup>(), &g); !ok)
            return ok;
    }
    // The servers are written for a kept group too, even though its own columns are not updated.
    return WriteLinkedServers(tx, g);
}

// A nested group counts only when any of its fields is set.
bool HasAnyField(const BackendGroup& g) {
    return g.ID != 0 || !g.Name.empty() || g.Backends.has_value();
}

// Linked records written before the record itself (belongs-to) ...
template <class R>
Status WriteBefore(Tx&, R&) {
    return {};
}
Status WriteBefore(Tx& tx, LoadBalancer& lb) {
    // A balancer that only sets BackendGroupID, say to 4, has a blank nested group. Without this
    // check a blank group would be inserted and the 4 replaced by its ID.
    if (!HasAnyField(lb.BackendGroup)) return {};
    if (auto ok = WriteLinkedGroup(tx, lb.BackendGroup); !ok) return ok;
    // Copied only after the write, because a new group gets its ID from the insert. The nested
    // group's ID thus wins over a BackendGroupID set by the caller.
    lb.BackendGroupID = lb.BackendGroup.ID;
    return {};
}

// ... and after it (has-many).
template <class R>
Status WriteAfter(Tx&, R&) {
    return {};
}
Status WriteAfter(Tx& tx, BackendGroup& g) {
    // The servers refer to the group's ID, which a new group has only once its own row is written.
    return WriteLinkedServers(tx, g);
}

template <class R>
Result<std::vector<R>> FindRecords(Tx& tx, const Where& where, Preload preload, bool firstOnly) {
    const Schema& s = SchemaOf<R>();
    auto st = SelectStatement(s, where, firstOnly);
    if (!st) return st.error();
    // The column count must match the select list, which is built from the same schema; ReadRows
    // then relies on the same order.
    auto rows = Impl::Of(tx).Query(Impl::SessionOf(tx), *st, s.columns.size());
    if (!rows) return rows.error();
    std::vector<R> out;
    if (auto ok = ReadRows(s, *rows, out); !ok) return ok.error();
    // Any value other than None loads the whole association path of the record type; which value
    // it is makes no difference here.
    if (preload != Preload::None) {
        if (auto ok = LoadLinked(tx, out); !ok) return ok.error();
    }
    return out;
}

// Runs `fn` with a Tx on a pooled session, outside any transaction.
template <class Fn>
auto OnSession(const Impl& impl, Fn&& fn) -> decltype(fn(std::declval<Tx&>())) {
    // Declared before the Tx, so the session returns to the pool only after the Tx is gone and the
    // result has been built.
    auto lease = impl.Acquire();
    if (!lease) return lease.error();
    Tx tx = Impl::MakeTx(lease->session(), impl);
    return fn(tx);
}

}  // namespace

// The records whose writes change what the engine runs.
template <class R>
constexpr bool kConfiguration = std::is_same_v<R, LoadBalancer> ||
                                std::is_same_v<R, BackendGroup> || std::is_same_v<R, BackendServer>;

template <class T>
T Tx::Note(T result) {
    // Keeps the first error only and passes each result through unchanged. A failure thus stays
    // recorded in the Tx even if the caller ignores the returned value.
    if (!result && !failure_) failure_ = result.error();
    return result;
}

template <class R>
Result<std::vector<R>> Tx::Find(const Where& where, Preload preload) {
    return Note(FindRecords<R>(*this, where, preload, false));
}

template <class R>
Result<std::optional<R>> Tx::First(const Where& where, Preload preload) {
    auto found = Note(FindRecords<R>(*this, where, preload, true));
    if (!found) return found.error();
    // No match is a success holding an empty optional, so callers can tell it from a failed query.
    if (found->empty()) return std::optional<R>{};
    return std::optional<R>(std::move(found->front()));
}

template <class R>
Result<int64_t> Tx::Count(const Where& where) {
    auto st = CountStatement(SchemaOf<R>(), where);
    // The statement and row errors are of other types, so they are wrapped as a Result<int64_t>
    // before Note can record them.
    if (!st) return Note(Result<int64_t>(st.error()));
    auto rows = impl_.Query(session_, *st, 1);
    if (!rows) return Note(Result<int64_t>(rows.error()));
    return Note(ReadCount(*rows));
}

template <class R>
Status Tx::Insert(R& record) {
    // Set before anything is written and never cleared here, so one configuration record among
    // several writes is enough, and a failed attempt counts as well.
    configWritten_ = configWritten_ || kConfiguration<R>;
    // The order follows the foreign keys. For a balancer with a new group, the group and its
    // servers are written first, the balancer then stores the group's ID, and WriteAfter does
    // nothing. For a group, its own row comes first and its servers last.
    if (auto ok = WriteBefore(*this, record); !ok) return Note(ok);
    if (auto ok = InsertRow(impl_, session_, SchemaOf<R>(), &record); !ok) return Note(ok);
    return Note(WriteAfter(*this, record));
}

template <class R>
Status Tx::Save(R& record) {
    // Without an ID there is no row to update. Insert already sets the flag and notes its errors.
    if (record.ID == 0) return Insert(record);
    configWritten_ = configWritten_ || kConfiguration<R>;
    if (auto ok = WriteBefore(*this, record); !ok) return Note(ok);
    auto updated = UpdateRow(impl_, session_, SchemaOf<R>(), &record);
    if (!updated) return Note(Status(updated.error()));
    // No row has this ID, so the record is inserted under the ID it carries; Save therefore works
    // as an upsert.
    if (!*updated) {
        if (auto ok = InsertRow(impl_, session_, SchemaOf<R>(), &record); !ok) return Note(ok);
    }
    return Note(WriteAfter(*this, record));
}

template <class R>
Status Tx::Delete(const Where& where) {
    configWritten_ = configWritten_ || kConfiguration<R>;
    // The current time is handed to the statement builder together with the condition.
    auto st = DeleteStatement(SchemaOf<R>(), where, fmt::Time::Now());
    if (!st) return Note(Status(st.error()));
    auto r = impl_.Exec(session_, *st);
    // The number of affected rows is ignored: a condition that matches nothing is still a success.
    if (!r) return Note(Status(r.error()));
    return {};
}

template <class R>
Result<std::vector<R>> DB::Find(const Where& where, Preload preload) {
    // Reads need no transaction and run on a leased session, whereas the writes below use one
    // because a single record can touch several tables.
    return OnSession(*impl_, [&](Tx& tx) { return tx.Find<R>(where, preload); });
}

template <class R>
Result<std::optional<R>> DB::First(const Where& where, Preload preload) {
    return OnSession(*impl_, [&](Tx& tx) { return tx.First<R>(where, preload); });
}

template <class R>
Result<int64_t> DB::Count(const Where& where) {
    return OnSession(*impl_, [&](Tx& tx) { return tx.Count<R>(where); });
}

template <class R>
Status DB::Insert(R& record) {
    return Transaction([&](Tx& tx) { return tx.Insert(record); });
}

template <class R>
Status DB::Save(R& record) {
    return Transaction([&](Tx& tx) { return tx.Save(record); });
}

template <class R>
Status DB::Delete(const Where& where) {
    return Transaction([&](Tx& tx) { return tx.Delete<R>(where); });
}

// The templates are defined in this source file only, so other code can link just the
// instantiations listed below. A new record type needs its own line there.
#define QUORVANE_ORM_INSTANTIATE(R)                                        \
    template Result<std::vector<R>> Tx::Find<R>(const Where&, Preload);    \
    template Result<std::optional<R>> Tx::First<R>(const Where&, Preload); \
    template Result<int64_t> Tx::Count<R>(const Where&);                   \
    template Status Tx::Insert<R>(R&);                                     \
    template Status Tx::Save<R>(R&);                                       \
    template Status Tx::Delete<R>(const Where&);                           \
    template Result<std::vector<R>> DB::Find<R>(const Where&, Preload);    \
    template Result<std::optional<R>> DB::First<R>(const Where&, Preload); \
    template Result<int64_t> DB::Count<R>(const Where&);                   \
    template Status DB::Insert<R>(R&);                                     \
    template Status DB::Save<R>(R&);                                       \
    template Status DB::Delete<R>(const Where&);

QUORVANE_ORM_INSTANTIATE(models::LoadBalancer)
QUORVANE_ORM_INSTANTIATE(models::BackendGroup)
QUORVANE_ORM_INSTANTIATE(models::BackendServer)
QUORVANE_ORM_INSTANTIATE(models::User)
QUORVANE_ORM_INSTANTIATE(models::Settings)

#undef QUORVANE_ORM_INSTANTIATE

}  // namespace quorvane::orm
