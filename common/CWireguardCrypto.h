#pragma once

#include <string>

#include "brenx_wg.h"

// The node's X25519 keys, made and written as text by the WireGuard engine.
class CWireguardCrypto {
public:
    using Key = brenx_wg_key;

    static Key GeneratePrivateKey();
    static Key GetPublicKey(Key& privateKey);
    // The engine's Base64 text of the key; empty when the engine gives none.
    static std::string KeyToBase64(Key& key);
};
