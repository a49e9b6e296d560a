#include <gtest/gtest.h>

#include "Vectors.h"
#include "brenx_backend.h"
#include "lib/SrpSteps.h"

using namespace backend_test;

namespace {

// A number given as text or hex, placed right-aligned in a 512-byte big-endian field.
template <size_t N>
void putNumber(uint8_t (&field)[N], std::vector<uint8_t> bytes) {
    ASSERT_LE(bytes.size(), N);
    std::fill(field, field + N, 0);
    std::copy(bytes.begin(), bytes.end(), field + (N - bytes.size()));
}

std::vector<uint8_t> decodeText(const std::string& text) {
    std::vector<uint8_t> out(text.size());
    uint64_t n = Brenx_Base64Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(BackendSrpServer, StepOneGivesTheKnownPublicValue) {
    const auto c = loadVectors("srp.json")["server_step1"];
    SrpServerStep1Input in{};
    putNumber(in.verifier, decodeText(c["verifier"]));
    auto b = fromHex(c["b_hex"]);
    SrpServerStep1Result r = backend_lib::srpServerStep1(in, b.data());
    auto expected = decodeText(c["B"]);
    expected.resize(512, 0);
    EXPECT_EQ(fieldBytes(r.b_pub), expected);
    EXPECT_EQ(fieldBytes(r.b), b);
}

TEST(BackendSrpServer, StepTwoVerifiesTheClientProof) {
    const auto vectors = loadVectors("srp.json");
    for (const auto& c : vectors["server_step2_cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        SrpServerStep2Input in{};
        putNumber(in.verifier, decodeText(c["verifier"]));
        putNumber(in.a_pub, fromHex(c["a_pub_hex"]));
        fillField(in.b, fromHex(c["b_hex"]));
        fillField(in.client_proof, fromHex(c["client_proof_hex"]));
        SrpServerStep2Result r = Brenx_SrpStep2(in);
        EXPECT_EQ(r.failed, c["failed"].get<int>());
        std::vector<uint8_t> expected(576, 0);
        if (r.failed == 0) {
            auto m2 = fromHex(c["M2_hex"]);
            std::copy(m2.begin(), m2.end(), expected.begin() + 512);
        } else {
            std::string error = c["error"];
            std::copy(error.begin(), error.end(), expected.begin());
        }
        EXPECT_EQ(fieldBytes(r.data), expected);
    }
}

// The two sides agree with each other for fresh random secrets.
TEST(BackendSrpServer, RandomClientAndServerAgree) {
    SrpClientStep2Input in{};
    in.step1 = Brenx_SrpClient1();
    for (size_t i = 0; i < sizeof in.password; ++i) in.password[i] = uint8_t(i);
    for (size_t i = 0; i < 16; ++i) in.salt[i] = uint8_t(0xA0 + i);
    SrpClientStep2Result verifierOnly = Brenx_SrpClient2(in);

    SrpServerStep1Input s1{};
    putNumber(s1.verifier, decodeText(std::string(reinterpret_cast<char*>(verifierOnly.verifier),
                                                  verifierOnly.verifier_len)));
    // The record carries no length for B: draw until B fills all 512 bytes, so that its
    // minimal bytes are the whole field.
    SrpServerStep1Result b = Brenx_SrpStep1(s1);
    while (b.b_pub[511] == 0 || b.b_pub[0] == 0) b = Brenx_SrpStep1(s1);
    in.has_b_pub = 1;
    in.b_pub_len = Brenx_Base64Encode(b.b_pub, 512, in.b_pub, sizeof in.b_pub);
    SrpClientStep2Result proof = Brenx_SrpClient2(in);
    ASSERT_EQ(proof.has_client_proof, 1);

    SrpServerStep2Input s2{};
    std::copy(s1.verifier, s1.verifier + 512, s2.verifier);
    putNumber(s2.a_pub,
              decodeText(std::string(reinterpret_cast<char*>(in.step1.a_pub), in.step1.a_pub_len)));
    std::copy(b.b, b.b + 64, s2.b);
    auto m1 = decodeText(
        std::string(reinterpret_cast<char*>(proof.client_proof), proof.client_proof_len));
    fillField(s2.client_proof, m1);
    EXPECT_EQ(Brenx_SrpStep2(s2).failed, 0);
}

}  // namespace
