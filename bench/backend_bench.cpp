// Costs of the backend library's work per login: the pin hash and the URL-data transform (one
// Argon2d derivation each), the two SRP client steps, and the Base64/SHA-512 helpers.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "brenx_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
void measure(const char* name, int rounds, Work work) {
    work();  // first call pays one-time set-up (the SRP group, algorithm fetches)
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) work();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %10.3f ms/call  (%d calls)\n", name, seconds * 1e3 / rounds, rounds);
}

}  // namespace

int main() {
    const uint8_t password[] = "correct horse battery";
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    measure("pin hash (Argon2d 32 MiB, 2 passes)", 10,
            [&] { Brenx_CalculatePasswordHash(password, sizeof password - 1, salt, sizeof salt); });

    const uint8_t key[] = "Q7vK2mXp9LwT4sHd";
    UrlDataBlock block{};
    measure("URL-data encrypt", 10, [&] { block = Brenx_EncryptUrlData(key, 16, block); });

    SrpClientStep1Result step1{};
    measure("SRP client step 1", 50, [&] { step1 = Brenx_SrpClient1(); });

    SrpClientStep2Input input{};
    input.step1 = step1;
    std::memset(input.password, 0x5A, sizeof input.password);
    std::memset(input.salt, 0xA5, 16);
    measure("SRP client step 2, verifier only", 50, [&] { Brenx_SrpClient2(input); });

    SrpServerStep1Input server{};
    SrpClientStep2Result verifier = Brenx_SrpClient2(input);
    std::vector<uint8_t> v(512);
    uint64_t vLen =
        Brenx_Base64Decode(verifier.verifier, verifier.verifier_len, v.data(), v.size());
    std::memcpy(server.verifier + (512 - vLen), v.data(), vLen);
    SrpServerStep1Result b = Brenx_SrpStep1(server);
    input.has_b_pub = 1;
    input.b_pub_len = Brenx_Base64Encode(b.b_pub, 512, input.b_pub, sizeof input.b_pub);
    measure("SRP client step 2, with proof", 50, [&] { Brenx_SrpClient2(input); });

    std::vector<uint8_t> data(64 * 1024, 0x42), text(data.size() * 4 / 3 + 4);
    measure("Base64 encode 64 KiB", 2000,
            [&] { Brenx_Base64Encode(data.data(), data.size(), text.data(), text.size()); });
    measure("SHA-512 of 64 KiB", 2000, [&] { Brenx_Sha512(data.data(), data.size()); });
    return 0;
}
