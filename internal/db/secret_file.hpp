#pragma once
// Writing a file that holds a secret: readable by its owner only, never through a symlink or a
// file that others could have opened before.

#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::db {

// Writes `content` to a fresh mode-0600 file beside `path` and renames it over `path`, so the
// secret never lands in an existing file (nor one a symlink points to) and readers see either
// the old file or the whole new one.
Status WriteSecretFile(const std::string& path, std::string_view content);

}  // namespace quorvane::db
