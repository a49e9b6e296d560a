#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "Vectors.h"
#include "brenx_backend.h"
#include "lib/SrpSteps.h"

using namespace backend_test;

namespace {

std::string textOf(const uint8_t* field, uint64_t len) {
    return std::string(reinterpret_cast<const char*>(field), len);
}

SrpClientStep1Result stepOneWith(const std::string& aHex) {
    auto a = fromHex(aHex);
    return backend_lib::srpClientStep1(a.data());
}

// The input that the peer exchange makes: empty user, the pin hash as password, the salt
// field, and B's text when there is one.
SrpClientStep2Input stepTwoInput(const SrpClientStep1Result& step1, const std::string& pinHex,
                                 const std::string& saltHex, const nlohmann::json& bPub) {
    SrpClientStep2Input in{};
    in.step1 = step1;
    fillField(in.password, fromHex(pinHex));
    fillField(in.salt, fromHex(saltHex));
    if (!bPub.is_null()) {
        std::string text = bPub;
        in.has_b_pub = 1;
        fillField(in.b_pub, bytesOf(text));
        in.b_pub_len = text.size();
    }
    return in;
}

TEST(BackendSrpClient, LoginCasesGiveTheKnownValues) {
    const auto vectors = loadVectors("srp.json");
    for (const auto& c : vectors["login_cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        SrpClientStep1Result s1 = stepOneWith(c["a_hex"]);
        EXPECT_EQ(textOf(s1.a_pub, s1.a_pub_len), c["A"].get<std::string>());
        EXPECT_EQ(fieldBytes(s1.a_pub, sizeof s1.a_pub).size() - s1.a_pub_len,
                  std::count(s1.a_pub + s1.a_pub_len, s1.a_pub + sizeof s1.a_pub, 0));

        SrpClientStep2Input in = stepTwoInput(s1, c["pin_hash_hex"], c["salt_field_hex"], c["B"]);
        SrpClientStep2Result r = Brenx_SrpClient2(in);
        EXPECT_EQ(textOf(r.verifier, r.verifier_len), c["verifier"].get<std::string>());
        ASSERT_EQ(r.has_client_proof, 1);
        EXPECT_EQ(r.client_proof_len, 86u);
        EXPECT_EQ(textOf(r.client_proof, r.client_proof_len), c["client_proof"].get<std::string>());
        EXPECT_EQ(std::memcmp(&r.input, &in, sizeof in), 0);
    }
}

TEST(BackendSrpClient, VerifierDependsOnlyOnPasswordAndWholeSaltField) {
    auto vectors = loadVectors("srp.json");
    SrpClientStep1Result random1 = Brenx_SrpClient1();
    SrpClientStep1Result random2 = Brenx_SrpClient1();
    EXPECT_NE(fieldBytes(random1.a), fieldBytes(random2.a));
    for (const auto& c : vectors["verifier_cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        for (const auto& step1 : {random1, random2}) {
            SrpClientStep2Result r = Brenx_SrpClient2(
                stepTwoInput(step1, c["pin_hash_hex"], c["salt_field_hex"], nullptr));
            EXPECT_EQ(textOf(r.verifier, r.verifier_len), c["verifier"].get<std::string>());
            EXPECT_EQ(r.has_client_proof, 0);
            EXPECT_EQ(r.client_proof_len, 0u);
            EXPECT_EQ(fieldBytes(r.client_proof), std::vector<uint8_t>(89, 0));
        }
    }
}

// B texts that do not decode, or whose number is a multiple of N, give no proof; leading zero
// bytes and B + N change nothing or only through the formula.
TEST(BackendSrpClient, ServerPublicValueCases) {
    auto vectors = loadVectors("srp.json");
    const auto& login = vectors["login_cases"][0];
    SrpClientStep1Result s1 = stepOneWith(login["a_hex"]);
    for (const auto& c : vectors["b_pub_cases"]) {
        if (c["refused_by_exchange"].get<bool>()) continue;
        SCOPED_TRACE(c["note"].get<std::string>());
        SrpClientStep2Result r = Brenx_SrpClient2(
            stepTwoInput(s1, login["pin_hash_hex"], login["salt_field_hex"], c["b_pub"]));
        EXPECT_EQ(textOf(r.verifier, r.verifier_len), login["verifier"].get<std::string>());
        if (c["client_proof"].is_null()) {
            EXPECT_EQ(r.has_client_proof, 0);
            EXPECT_EQ(r.client_proof_len, 0u);
        } else {
            EXPECT_EQ(r.has_client_proof, 1);
            EXPECT_EQ(textOf(r.client_proof, r.client_proof_len),
                      c["client_proof"].get<std::string>());
        }
    }
}

TEST(BackendSrpClient, RandomStepOneMakesAMatchingPublicValue) {
    SrpClientStep1Result s1 = Brenx_SrpClient1();
    SrpClientStep1Result again = backend_lib::srpClientStep1(s1.a);
    EXPECT_EQ(textOf(s1.a_pub, s1.a_pub_len), textOf(again.a_pub, again.a_pub_len));
    EXPECT_GE(s1.a_pub_len, 600u);
    EXPECT_LE(s1.a_pub_len, 683u);
}

// Exchanges run the steps on their own threads; the first of them also makes the group.
TEST(BackendSrpClient, ConcurrentCallsGiveTheKnownValues) {
    const auto vectors = loadVectors("srp.json");
    const auto& c = vectors["login_cases"][0];
    SrpClientStep2Input in =
        stepTwoInput(stepOneWith(c["a_hex"]), c["pin_hash_hex"], c["salt_field_hex"], c["B"]);
    std::vector<SrpClientStep2Result> results(6);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&in, &result] { result = Brenx_SrpClient2(in); });
    for (auto& thread : threads) thread.join();
    for (const auto& r : results) {
        EXPECT_EQ(textOf(r.verifier, r.verifier_len), c["verifier"].get<std::string>());
        EXPECT_EQ(textOf(r.client_proof, r.client_proof_len), c["client_proof"].get<std::string>());
    }
}

using BackendSrpClientDeathTest = ::testing::Test;

// Lengths beyond their fields are a broken caller: the process ends rather than read past.
TEST(BackendSrpClientDeathTest, OverlongRecordLengthsEndTheProcess) {
    SrpClientStep2Input longUser{};
    longUser.user_len = 513;
    EXPECT_DEATH(Brenx_SrpClient2(longUser), "");
    SrpClientStep2Input longB{};
    longB.has_b_pub = 1;
    longB.b_pub_len = 687;
    EXPECT_DEATH(Brenx_SrpClient2(longB), "");
}

}  // namespace
