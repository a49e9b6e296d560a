// The engine's key helpers against the reference tool: the same private key must give the same
// public key text on both sides, whichever side made the private key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "brenx_wg.h"
#include "fixtures/netns/Command.h"

namespace interop {
namespace {

constexpr int kKeysPerSource = 4;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string EngineText(brenx_wg_key key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string copy = text ? text : "";
    brenx_wg_string_free(text);
    return copy;
}

// The public key text that the reference tool derives from a private key text.
std::string ReferencePublic(const std::string& privateText) {
    brenx_test::CommandResult derived = brenx_test::RunCommand(
        {"sh", "-c", "printf '%s\\n' \"$1\" | wg pubkey", "pubkey", privateText});
    EXPECT_TRUE(derived.Succeeded()) << derived.Describe();
    return FirstLine(derived.output);
}

bool DecodeKey(const std::string& text, brenx_wg_key* key) {
    unsigned char decoded[48];
    if (text.size() != 44) return false;
    int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44);
    if (n != 33) return false;  // 32 bytes plus the zero byte that the padding stands for
    std::memcpy(key->bytes, decoded, sizeof key->bytes);
    return true;
}

TEST(KeyInterop, EngineDerivesReferencePublicKeysFromReferencePrivateKeys) {
    for (int i = 0; i < kKeysPerSource; ++i) {
        brenx_test::CommandResult made = brenx_test::RunCommand({"wg", "genkey"});
        ASSERT_TRUE(made.Succeeded()) << made.Describe();
        const std::string privateText = FirstLine(made.output);
        brenx_wg_key privateKey;
        ASSERT_TRUE(DecodeKey(privateText, &privateKey)) << privateText;

        EXPECT_EQ(EngineText(privateKey), privateText);
        EXPECT_EQ(EngineText(brenx_wg_public_key(privateKey)), ReferencePublic(privateText))
            << "private key " << i;
    }
}

TEST(KeyInterop, ReferenceDerivesEnginePublicKeysFromEnginePrivateKeys) {
    std::string previous;
    for (int i = 0; i < kKeysPerSource; ++i) {
        brenx_wg_key privateKey = brenx_wg_generate_private_key();
        const std::string privateText = EngineText(privateKey);
        ASSERT_EQ(privateText.size(), 44u) << privateText;
        EXPECT_NE(privateText, previous) << "the generator repeated itself";
        previous = privateText;

        EXPECT_EQ(EngineText(brenx_wg_public_key(privateKey)), ReferencePublic(privateText))
            << "private key " << i;
    }
}

}  // namespace
}  // namespace interop
