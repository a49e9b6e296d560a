// Keys as text: the engine must agree with wireguard-tools on the public key of a private key
// and on the Base64 form, and refuse every text that is not exactly a padded 32-byte key.
#include "KeyText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "brenx_wg.h"
#include "wireguard-engine/WgTestSupport.h"

namespace brenx::wg {
namespace {

std::string Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[128] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(KeyText, PublicKeyMatchesWgPubkey) {
    for (int i = 0; i < 4; ++i) {
        std::string private_text = Shell("wg genkey");
        ASSERT_EQ(private_text.size(), 44u);
        std::string expected = Shell("echo " + private_text + " | wg pubkey");
        auto private_key = KeyFromBase64(private_text.c_str());
        ASSERT_TRUE(private_key.has_value()) << private_text;
        EXPECT_EQ(KeyToBase64(*private_key), private_text);
        brenx_wg_key record;
        std::copy(private_key->begin(), private_key->end(), record.bytes);
        EXPECT_EQ(testing::KeyText(brenx_wg_public_key(record)), expected) << private_text;
    }
}

TEST(KeyText, GeneratedKeyIsAcceptedByWgPubkey) {
    brenx_wg_key key = brenx_wg_generate_private_key();
    std::string private_text = testing::KeyText(key);
    std::string ours = testing::KeyText(brenx_wg_public_key(key));
    EXPECT_EQ(ours, Shell("echo " + private_text + " | wg pubkey"));
}

TEST(KeyText, RefusesTextsThatAreNotOneKey) {
    const std::string good = "YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQQG0=";
    ASSERT_TRUE(KeyFromBase64(good.c_str()).has_value());
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {good.substr(0, 43), "padding missing"},
        {good + "=", "too long"},
        {"YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQQG1=", "spare bits set"},
        {"YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQQG-=", "URL-safe alphabet"},
        {"YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQ G0=", "space"},
        {"YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQQ==0", "padding inside"},
        {"YAnz4yRXGSSDOOGvmMZxjCPuy3Gp8wFEhN1nONsQQ0==", "31 bytes"},
    };
    for (const auto& c : cases) EXPECT_FALSE(KeyFromBase64(c.text.c_str()).has_value()) << c.why;
    EXPECT_FALSE(KeyFromBase64(nullptr).has_value());
}

TEST(KeyText, TunnelNeedsUsableKeys) {
    std::string own = testing::KeyText(brenx_wg_generate_private_key());
    std::string peer = testing::KeyText(brenx_wg_public_key(brenx_wg_generate_private_key()));
    brenx_wg_tunnel* good = brenx_wg_tunnel_new(own.c_str(), peer.c_str(), nullptr, 40, 0);
    EXPECT_NE(good, nullptr);
    brenx_wg_tunnel_free(good);
    const struct {
        std::string own, peer;
        const char* why;
    } cases[] = {
        {"not base64", peer, "bad private key text"},
        {own, peer.substr(0, 40), "short public key"},
        {own, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "zero public key"},
        {own, "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "low-order public key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brenx_wg_tunnel_new(c.own.c_str(), c.peer.c_str(), nullptr, 40, 0), nullptr)
            << c.why;
    EXPECT_EQ(brenx_wg_tunnel_new(nullptr, peer.c_str(), nullptr, 40, 0), nullptr);
    brenx_wg_tunnel_free(nullptr);
}

}  // namespace
}  // namespace brenx::wg
