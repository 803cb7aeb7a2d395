#pragma once
// Engine test fixtures: the process log as tests read it, and a temporary SQLite database.

#include <memory>
#include <string>
#include <vector>

#include "internal/orm/db.hpp"

namespace quorvane::testing {

// True when the process log holds an entry with exactly this level and message.
bool Logged(const std::string& level, const std::string& message);
// The messages of the process log that contain `part`.
std::vector<std::string> LoggedContaining(const std::string& part);

// A fresh SQLite database in its own temporary directory, migrated, removed at the end.
class TempDB {
  public:
    TempDB();
    ~TempDB();
    std::shared_ptr<orm::DB> db;
    std::string path;
    // Runs raw SQL on a connection of its own (to break the schema on purpose).
    void Exec(const std::string& sql);

  private:
    std::string dir_;
};

}  // namespace quorvane::testing
