#pragma once
// The one declaration of a record's fields. Each record has a Table<R> with its table name
// and a tuple of Field entries, in field order; that tuple drives the DDL, the migration,
// the INSERT/UPDATE statements and the JSON form, so a name, its column and its key cannot drift.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::models {

enum FieldFlag : unsigned {
    kPrimaryKey = 1u << 0,   // "id": assigned by the database when zero
    kNotStored = 1u << 1,    // no column: run-time value, JSON only
    kNoJson = 1u << 2,       // column only: never written to or read from JSON
    kIndexed = 1u << 3,      // plain index "idx_<table>_<column>"
    kUniqueIndex = 1u << 4,  // unique index "idx_<table>_<column>"
    kOmitEmpty = 1u << 5,    // left out of the JSON when empty
    kCreatedAt = 1u << 6,    // set on insert when zero
    kUpdatedAt = 1u << 7,    // set on insert when zero and on every whole-record save
    kSoftDelete = 1u << 8,   // deletion stamps it; every read skips rows where it is set
    kLinked = 1u << 9,       // a linked record or list, loaded and written with its owner
};

template <class Record, class Member>
struct Field {
    using record_type = Record;
    using member_type = Member;

    std::string_view name;  // column name and JSON key
    Member Record::*member;
    unsigned flags = 0;
    // Column default; a zero value (0 or false) is written as this on insert.
    std::optional<int64_t> defaultValue = std::nullopt;

    constexpr bool has(FieldFlag f) const { return (flags & f) != 0; }
    constexpr bool stored() const { return !has(kNotStored) && !has(kLinked); }
    constexpr bool inJson() const { return !has(kNoJson); }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      unsigned flags = 0,
                                      std::optional<int64_t> defaultValue = std::nullopt) {
    return {name, member, flags, defaultValue};
}

// A foreign key held by the table of the record that declares it.
struct ForeignKey {
    std::string_view name;       // "fk_<owning table>_<linked field>"
    std::string_view column;     // column of this table
    std::string_view refTable;   // referenced table
    std::string_view refColumn;  // referenced column
};

// Specialised for each record next to its declaration.
template <class Record>
struct Table;

}  // namespace quorvane::models
