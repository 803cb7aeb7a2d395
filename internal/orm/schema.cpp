#include "internal/orm/schema.hpp"

#include <charconv>

namespace quorvane::orm {

bool IsZero(const Value& v) {
    struct {
        bool operator()(std::monostate) const { return true; }
        bool operator()(int64_t x) const { return x == 0; }
        bool operator()(uint64_t x) const { return x == 0; }
        bool operator()(bool x) const { return !x; }
        bool operator()(const std::string& x) const { return x.empty(); }
        bool operator()(const fmt::Time& x) const { return x.IsZero(); }
    } zero;
    return std::visit(zero, v);
}

Value DefaultOf(const Column& c) {
    if (!c.defaultValue) return {};
    switch (c.kind) {
        case ColumnKind::Int:
            return *c.defaultValue;
        case ColumnKind::UInt:
            return static_cast<uint64_t>(*c.defaultValue);
        case ColumnKind::Bool:
            return *c.defaultValue != 0;
        default:
            return {};
    }
}

namespace {

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// SQLite keeps booleans as 1/0; PostgreSQL's text form is t/f.
std::optional<bool> ParseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "true" || text == "TRUE") return true;
    if (text == "0" || text == "f" || text == "false" || text == "FALSE") return false;
    return std::nullopt;
}

std::optional<Value> ParseKind(ColumnKind kind, const std::string& text) {
    switch (kind) {
        case ColumnKind::Int:
            if (auto v = ParseNumber<int64_t>(text)) return Value{*v};
            return std::nullopt;
        case ColumnKind::UInt:
            if (auto v = ParseNumber<uint64_t>(text)) return Value{*v};
            return std::nullopt;
        case ColumnKind::Text:
            return Value{text};
        case ColumnKind::Bool:
            if (auto v = ParseBool(text)) return Value{*v};
            return std::nullopt;
        case ColumnKind::Time:
        case ColumnKind::OptionalTime:
            if (auto v = fmt::ParseTime(text)) return Value{*v};
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Result<Value> ParseColumnText(const Column& c, const std::optional<std::string>& text) {
    // NULL (a column added to rows that existed before it) reads as the zero value.
    if (!text) return Value{};
    if (auto v = ParseKind(c.kind, *text)) return *std::move(v);
    return Error{"cannot read column " + std::string(c.name) + " from \"" + *text + "\""};
}

}  // namespace quorvane::orm
