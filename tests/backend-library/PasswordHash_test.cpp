#include <gtest/gtest.h>

#include "Vectors.h"
#include "brenx_backend.h"

using namespace backend_test;

namespace {

TEST(BackendPasswordHash, KnownAnswersAndRefusedSalts) {
    auto vectors = loadVectors("argon2d_pinhash.json");
    ASSERT_EQ(vectors["parameters"]["memory_kib"], 32768);
    for (const auto& c : vectors["cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto password = fromHex(c["password_hex"]);
        auto salt = fromHex(c["salt_hex"]);
        PasswordHashResult r =
            Brenx_CalculatePasswordHash(password.data(), password.size(), salt.data(), salt.size());
        EXPECT_EQ(r.ok, c["ok"].get<bool>() ? 1 : 0);
        EXPECT_EQ(fieldBytes(r.hash), fromHex(c["hash_hex"]));
    }
}

// Only the salt length decides whether the hash is made: 7 bytes is refused, 8 is enough even
// for an empty password.
TEST(BackendPasswordHash, SaltLengthBoundary) {
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        size_t saltLen;
        uint8_t ok;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}};
    for (const auto& c : cases) {
        PasswordHashResult r = Brenx_CalculatePasswordHash(nullptr, 0, salt, c.saltLen);
        EXPECT_EQ(r.ok, c.ok) << c.saltLen;
        if (!c.ok) {
            EXPECT_EQ(fieldBytes(r.hash), std::vector<uint8_t>(64, 0));
        }
    }
}

}  // namespace
