#include "CWireguardCrypto.h"

CWireguardCrypto::Key CWireguardCrypto::GeneratePrivateKey() {
    return brenx_wg_generate_private_key();
}

CWireguardCrypto::Key CWireguardCrypto::GetPublicKey(Key& privateKey) {
    return brenx_wg_public_key(privateKey);
}

std::string CWireguardCrypto::KeyToBase64(Key& key) {
    char* text = brenx_wg_key_to_base64(key);
    if (text == nullptr) return {};
    std::string result(text);
    brenx_wg_string_free(text);
    return result;
}
