#pragma once
// bcrypt password hashes (libxcrypt) and the generated initial password.

#include <string>
#include <string_view>

#include "internal/platform/result.hpp"

namespace quorvane::db {

// A "$2b$" bcrypt hash of `plain` at the given cost, with a fresh random salt.
// Fails for a password with a NUL byte, which bcrypt would silently cut off there.
Result<std::string> HashPassword(std::string_view plain, int cost = 10);

// True when `hash` is a "$2a$", "$2b$" or "$2y$" bcrypt hash of `plain`.
bool CheckPassword(std::string_view plain, std::string_view hash);

// Whether `hash` names one of the bcrypt variants CheckPassword reads.
bool IsBcryptHash(std::string_view hash);

// The hash of a random password at the default cost, made once per process. A login whose
// user has no usable hash is checked against it, so it costs the bcrypt work of a wrong
// password and cannot be told apart by its answer time.
const std::string& DummyHash();

// A random password of 20 URL-safe characters (120 bits from the OpenSSL generator).
Result<std::string> GeneratePassword();

}  // namespace quorvane::db
