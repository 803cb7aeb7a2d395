#pragma once
// One fresh database per test, for each dialect: SQLite in a temporary directory and a database
// on the test process's own PostgreSQL server. Raw SQL goes past the ORM to inspect or prepare
// what is stored.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/orm/db.hpp"

namespace quorvane::orm::test {

class DatabaseTest : public testing::TestWithParam<Dialect> {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the handle on the test's database (a second handle on the same data is allowed).
    std::shared_ptr<DB> Open() const;
    // Opens and migrates; fails the test when either fails.
    std::shared_ptr<DB> OpenMigrated() const;

    // Runs statements straight on the database, outside the ORM.
    void Exec(const std::string& sql) const;
    // The rows of a query, every column as text (nullopt for NULL).
    std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql,
                                                              std::size_t columns) const;
    // The single value of a one-row, one-column query.
    std::optional<std::string> Scalar(const std::string& sql) const;

    bool postgres() const { return GetParam() == Dialect::PostgreSQL; }
    const std::string& target() const { return target_; }
    const std::string& dir() const { return dir_; }

    std::shared_ptr<DB> db_;

  private:
    std::string dir_;     // temporary directory of the SQLite file
    std::string target_;  // SQLite file path or PostgreSQL connection string
};

std::string DialectName(const testing::TestParamInfo<Dialect>& info);

#define QUORVANE_BOTH_DIALECTS(Suite)                                                        \
    INSTANTIATE_TEST_SUITE_P(                                                                \
        , Suite,                                                                             \
        testing::Values(quorvane::orm::Dialect::SQLite, quorvane::orm::Dialect::PostgreSQL), \
        quorvane::orm::test::DialectName)

}  // namespace quorvane::orm::test
