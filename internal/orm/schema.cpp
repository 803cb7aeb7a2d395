/*
 * Turns the text a database returns into typed column values, and tells zero values and column
 * defaults apart from real ones. ParseColumnText chooses a parser by the column's kind, and its
 * result has the alternative that Column::set looks for. The monostate alternative stands for both
 * NULL and "no default", so IsZero counts it as zero. Nothing here keeps state between calls.
 */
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
    // std::visit needs an overload for each alternative of Value, so a new alternative has to be
    // added above as well.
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
        // The stored default is an integer, so text and time columns give monostate even when one
        // is set.
        default:
            return {};
    }
}

namespace {

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "12" parses, while "12a", an empty text or a number too
    // large for T gives nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// SQLite keeps booleans as 1/0; PostgreSQL's text form is t/f.
std::optional<bool> ParseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "true" || text == "TRUE") return true;
    if (text == "0" || text == "f" || text == "false" || text == "FALSE") return false;
    return std::nullopt;
}

// Writes the value into `out`; false when the text is no value of the kind.
bool ParseKind(ColumnKind kind, const std::string& text, Value& out) {
    // `out` must arrive holding monostate. A failed parse leaves it untouched, and the
    // holds_alternative checks then report false; a value left from an earlier call would pass as
    // success.
    switch (kind) {
        case ColumnKind::Int:
            if (auto v = ParseNumber<int64_t>(text)) out = *v;
            return std::holds_alternative<int64_t>(out);
        case ColumnKind::UInt:
            if (auto v = ParseNumber<uint64_t>(text)) out = *v;
            return std::holds_alternative<uint64_t>(out);
        case ColumnKind::Text:
            out = text;
            return true;
        case ColumnKind::Bool:
            if (auto v = ParseBool(text)) out = *v;
            return std::holds_alternative<bool>(out);
        case ColumnKind::Time:
        case ColumnKind::OptionalTime:
            if (auto v = fmt::ParseTime(text)) out = *v;
            return std::holds_alternative<fmt::Time>(out);
    }
    return false;
}

}  // namespace

Result<Value> ParseColumnText(const Column& c, const std::optional<std::string>& text) {
    // NULL (a column added to rows that existed before it) reads as the zero value.
    Value v;
    if (!text || ParseKind(c.kind, *text, v)) return v;
    return Error{"cannot read column " + std::string(c.name) + " from \"" + *text + "\""};
}

}  // namespace quorvane::orm
