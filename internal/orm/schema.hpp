#pragma once
// A record's stored columns, erased from its field table once per record type, so that the
// statement builders and the migration are ordinary non-template code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/models/field.hpp"
#include "internal/orm/db.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

enum class ColumnKind { Int, UInt, Text, Bool, Time, OptionalTime };

struct Column {
    std::string_view name;
    ColumnKind kind;
    unsigned flags;
    std::optional<int64_t> defaultValue;
    std::function<Value(const void*)> get;         // the member as a bound value
    std::function<void(void*, const Value&)> set;  // monostate sets the zero value / nullopt

    bool has(models::FieldFlag f) const { return (flags & f) != 0; }
};

struct Schema {
    std::string_view table;
    std::vector<Column> columns;  // stored fields, in field order
    std::vector<models::ForeignKey> foreignKeys;

    const Column& primaryKey() const { return columns.front(); }
    // The soft-delete column, or nullptr when rows of this table are removed for good.
    const Column* softDelete() const {
        for (const Column& c : columns) {
            if (c.has(models::kSoftDelete)) return &c;
        }
        return nullptr;
    }
};

// True when the value is the zero value of its kind (0, false, "", the zero time, NULL).
bool IsZero(const Value& v);
// The column default as a value of the column's kind; monostate when it has none.
Value DefaultOf(const Column& c);
// A column read back as text (nullopt for NULL) turned into a value of the column's kind.
Result<Value> ParseColumnText(const Column& c, const std::optional<std::string>& text);

namespace detail {

template <class M>
constexpr std::optional<ColumnKind> KindOf() {
    if constexpr (std::is_same_v<M, int64_t>) return ColumnKind::Int;
    if constexpr (std::is_same_v<M, uint64_t>) return ColumnKind::UInt;
    if constexpr (std::is_same_v<M, std::string>) return ColumnKind::Text;
    if constexpr (std::is_same_v<M, bool>) return ColumnKind::Bool;
    if constexpr (std::is_same_v<M, fmt::Time>) return ColumnKind::Time;
    if constexpr (std::is_same_v<M, std::optional<fmt::Time>>) return ColumnKind::OptionalTime;
    return std::nullopt;
}

template <class R, class M>
Column MakeColumn(const models::Field<R, M>& f) {
    M R::*member = f.member;
    Column c{f.name, *KindOf<M>(), f.flags, f.defaultValue, nullptr, nullptr};
    c.get = [member](const void* rec) -> Value {
        const M& v = static_cast<const R*>(rec)->*member;
        if constexpr (std::is_same_v<M, std::optional<fmt::Time>>) {
            return v ? Value{*v} : Value{};
        } else {
            return Value{v};
        }
    };
    c.set = [member](void* rec, const Value& v) {
        M& out = static_cast<R*>(rec)->*member;
        if constexpr (std::is_same_v<M, std::optional<fmt::Time>>) {
            out = std::holds_alternative<fmt::Time>(v) ? std::optional(std::get<fmt::Time>(v))
                                                       : std::nullopt;
        } else {
            out = std::holds_alternative<M>(v) ? std::get<M>(v) : M{};
        }
    };
    return c;
}

template <class R, std::size_t... I>
Schema BuildSchema(std::index_sequence<I...>) {
    using T = models::Table<R>;
    Schema s{T::name, {}, {T::foreignKeys.begin(), T::foreignKeys.end()}};
    auto add = [&s]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        constexpr auto f = std::get<N>(T::fields);
        if constexpr (f.stored()) {
            using M = typename decltype(f)::member_type;
            static_assert(KindOf<M>().has_value(), "stored field of a type without a column");
            s.columns.push_back(MakeColumn(f));
        }
    };
    (add(std::integral_constant<std::size_t, I>{}), ...);
    return s;
}

}  // namespace detail

// The columns of record R, built on first use.
template <class R>
const Schema& SchemaOf() {
    static const Schema schema = detail::BuildSchema<R>(
        std::make_index_sequence<std::tuple_size_v<decltype(models::Table<R>::fields)>>{});
    return schema;
}

}  // namespace quorvane::orm
