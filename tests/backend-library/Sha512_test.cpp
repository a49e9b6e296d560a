#include <gtest/gtest.h>

#include "Vectors.h"
#include "brenx_backend.h"

using namespace backend_test;

namespace {

TEST(BackendSha512, KnownAnswers) {
    const auto vectors = loadVectors("sha512_keyhash.json");
    for (const auto& c : vectors["sha512"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto input = fromHex(c["input_hex"]);
        Sha512Digest d = Brenx_Sha512(input.data(), input.size());
        EXPECT_EQ(fieldBytes(d.digest), fromHex(c["digest_hex"]));
    }
}

// The key hash is the digest of the pin hash followed by the public-key text: check that the
// library hashes exactly those bytes, with an empty pin hash included.
TEST(BackendSha512, KeyHashInputsGiveTheSecuredValue) {
    const auto vectors = loadVectors("sha512_keyhash.json");
    for (const auto& c : vectors["key_hash"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto input = fromHex(c["pin_hash_hex"]);
        auto key = bytesOf(c["public_key"]);
        input.insert(input.end(), key.begin(), key.end());
        Sha512Digest d = Brenx_Sha512(input.data(), input.size());
        std::vector<uint8_t> text(100);
        uint64_t n = Brenx_Base64Encode(d.digest, sizeof d.digest, text.data(), text.size());
        EXPECT_EQ(std::string(text.begin(), text.begin() + long(n)),
                  c["secured"].get<std::string>());
    }
}

}  // namespace
