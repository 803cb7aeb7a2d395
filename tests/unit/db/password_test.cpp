/*
 * Exercises password hashing, checking and generation against bcrypt's visible contract. Hashes
 * made here are fed straight back into the check, while fixed vectors pin the check to known
 * answers that do not depend on this code's own hashing. The tests share no state, so their order
 * does not matter.
 */
#include "internal/db/password.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::db {
namespace {

TEST(Password, HashesVerifyOnlyTheirOwnPassword) {
    // The 71-byte entry sits at bcrypt's edge: with "!" appended it is 72 bytes, the most the
    // algorithm reads, so the extra character still changes the result.
    const std::string passwords[] = {"secret", "", "pässwörd ✓", std::string(71, 'x')};
    for (const std::string& p : passwords) {
        auto hash = HashPassword(p);
        ASSERT_TRUE(hash.ok()) << hash.error().message;
        EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
        // 7 characters of prefix, 22 of salt and 31 of digest make 60.
        EXPECT_EQ(hash->size(), 60u);
        EXPECT_TRUE(CheckPassword(p, *hash)) << p;
        EXPECT_FALSE(CheckPassword(p + "!", *hash)) << p;
        EXPECT_NE(*hash, *HashPassword(p)) << "every hash has its own salt";
    }
    // A cost of 4 is written with two digits, as "04".
    EXPECT_TRUE(HashPassword("x", 4)->starts_with("$2b$04$"));
}

TEST(Password, ChecksHashesOfEveryBcryptVariant) {
    struct Case {
        const char* plain;
        const char* hash;
        bool match;
    };
    // Published bcrypt test vectors; the three variants agree on ASCII passwords.
    const Case cases[] = {
        {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.", true},
        {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe", true},
        {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", true},
        {"abc", "$2y$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", true},
        {"abc", "$2b$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", true},
        {"abd", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", false},
        {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0", false},
        {"abc", "$2x$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", false},
        {"abc", "$1$saltsalt$abcdefghijklmnopqrstuv", false},
        {"abc", "abc", false},
        {"abc", "", false},
        {"abc", "$2b$10$", false},
    };
    // The rejected rows cover a wrong password, a digest one character short, an unaccepted
    // variant, another scheme and a prefix with nothing after it.
    for (const Case& c : cases) EXPECT_EQ(CheckPassword(c.plain, c.hash), c.match) << c.hash;
}

TEST(Password, NulBytesAreRefusedNotCutOff) {
    // The explicit length 7 keeps the NUL and the tail; without it the string would end at "abc".
    const std::string withNul("abc\0def", 7);
    EXPECT_FALSE(HashPassword(withNul).ok());
    auto hash = HashPassword("abc");
    ASSERT_TRUE(hash.ok());
    // The hash is of "abc", so a check that stopped at the NUL would wrongly match here.
    EXPECT_FALSE(CheckPassword(withNul, *hash));
}

TEST(Password, GeneratedPasswordsAreUrlSafeAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto p = GeneratePassword();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->size(), 20u);
        EXPECT_EQ(p->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
                  std::string::npos)
            << *p;
        seen.insert(*p);
    }
    // The set drops duplicates, so 20 entries remain only if no password repeated.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace quorvane::db
