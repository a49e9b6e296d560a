#include "lib/Sha512.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace backend_lib {
namespace {

struct MdContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* sha512Algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return md;
}

}  // namespace

Digest512 sha512(std::initializer_list<std::span<const uint8_t>> pieces) {
    Digest512 digest{};
    std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
    // A digest that cannot be computed would make every login value wrong; nothing sensible
    // can continue from there.
    if (!ctx || sha512Algorithm() == nullptr ||
        EVP_DigestInit_ex2(ctx.get(), sha512Algorithm(), nullptr) != 1)
        std::abort();
    for (auto piece : pieces)
        if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
            std::abort();
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size())
        std::abort();
    return digest;
}

}  // namespace backend_lib
