#pragma once
// Schema creation and update for the five records, in one transaction on one session.

#include "internal/orm/impl.hpp"
#include "internal/platform/result.hpp"

namespace quorvane::orm {

// Creates missing tables (backend_groups first, for the foreign keys of the two tables that
// refer to it) with defaults, foreign keys and indexes; brings existing tables up to date by
// adding missing columns, indexes and (PostgreSQL) foreign keys and, on PostgreSQL, changing
// column types and defaults that differ. Never drops anything.
Status MigrateSchema(const Impl& impl, void* session);

}  // namespace quorvane::orm
