#include "NoiseHandshake.h"

#include <cstring>

#include "ChaChaPoly.h"
#include "Messages.h"

namespace brenx::wg {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// TAI64 labels seconds from 1970 offset by 2^62 plus the 10 s TAI-UTC difference of 1970.
constexpr uint64_t kTai64Base = 0x400000000000000aULL;

Bytes Text(const char* text) {
    return Bytes(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

Bytes At(const uint8_t* message, std::size_t offset, std::size_t size) {
    return Bytes(message + offset, size);
}

void MixHash(Hash& hash, Bytes data) { hash = Blake2s({hash, data}); }

void Tai64n(uint8_t out[kTimestampSize], Nanos wall) {
    uint64_t seconds = kTai64Base + wall / kSecond;
    uint32_t nanos = static_cast<uint32_t>(wall % kSecond);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
}

// The response half both sides compute: mixes the responder's ephemeral, the two DH results
// and the (all-zero) preshared key; leaves the key that seals the empty payload.
bool MixResponse(Hash& chaining, Hash& hash, const Key& responder_ephemeral, const Key& ee,
                 const Key& se, const Key& preshared_key, Key& key) {
    Hash next{};
    Kdf(chaining, responder_ephemeral, &next);
    MixHash(hash, responder_ephemeral);
    Kdf(next, ee, &chaining);
    Kdf(chaining, se, &next);
    Hash tau{}, k{};
    Kdf(next, preshared_key, &chaining, &tau, &k);
    MixHash(hash, tau);
    std::memcpy(key.data(), k.data(), kKeySize);
    Wipe(next), Wipe(tau), Wipe(k);
    return true;
}

}  // namespace

void SessionKeys::Clear() {
    Wipe(send);
    Wipe(receive);
}

NoiseHandshake::NoiseHandshake(const Key& own_private, const Key& peer_public,
                               const Key& preshared_key)
    : own_private_(own_private), peer_public_(peer_public), preshared_key_(preshared_key) {
    own_public_ = X25519PublicKey(own_private_);
    usable_ = X25519(static_shared_, own_private_, peer_public_);
    initial_chaining_ = Blake2s({Text(kConstruction)});
    Hash base = Blake2s({initial_chaining_, Text(kIdentifier)});
    initial_hash_to_peer_ = Blake2s({base, peer_public_});
    initial_hash_to_us_ = Blake2s({base, own_public_});
}

NoiseHandshake::~NoiseHandshake() {
    Reset();
    Wipe(own_private_);
    Wipe(static_shared_);
    Wipe(preshared_key_);
}

void NoiseHandshake::Reset() {
    state_ = State::kNone;
    Wipe(hash_), Wipe(chaining_), Wipe(ephemeral_private_), Wipe(remote_ephemeral_);
}

bool NoiseHandshake::CreateInitiation(uint8_t* message, uint32_t sender_index) {
    WriteHeader(message, MessageType::kInitiation);
    WriteLe32(message + initiation::kSender, sender_index);
    chaining_ = initial_chaining_;
    hash_ = initial_hash_to_peer_;
    ephemeral_private_ = GeneratePrivateKey();
    Key ephemeral_public = X25519PublicKey(ephemeral_private_);
    std::memcpy(message + initiation::kEphemeral, ephemeral_public.data(), kKeySize);
    MixHash(hash_, ephemeral_public);
    Kdf(chaining_, ephemeral_public, &chaining_);

    Key es{}, ss = static_shared_;
    X25519(es, ephemeral_private_, peer_public_);  // usable_ guarantees a good peer key
    Hash key{};
    Kdf(chaining_, es, &chaining_, &key);
    bool ok = AeadSeal(key, 0, own_public_, hash_, message + initiation::kStatic);
    MixHash(hash_, At(message, initiation::kStatic, kKeySize + kTagSize));
    Kdf(chaining_, ss, &chaining_, &key);
    uint8_t timestamp[kTimestampSize];
    Tai64n(timestamp, WallNow());
    ok = ok && AeadSeal(key, 0, Bytes(timestamp, kTimestampSize), hash_,
                        message + initiation::kTimestamp);
    MixHash(hash_, At(message, initiation::kTimestamp, kTimestampSize + kTagSize));
    Wipe(es), Wipe(ss), Wipe(key);
    if (!ok) {
        Reset();
        return false;
    }
    local_index_ = sender_index;
    state_ = State::kInitiationSent;
    return true;
}

// What reading an initiation yields before it is accepted; wiped however reading ends.
struct NoiseHandshake::OpenedInitiation {
    Hash chaining{};
    Hash hash{};
    Key ephemeral{};
    uint8_t timestamp[kTimestampSize] = {};
    ~OpenedInitiation() { Wipe(chaining), Wipe(hash), Wipe(timestamp, sizeof timestamp); }
};

// The initiator's half of the Noise pattern, read back: its ephemeral, its static key (which
// must be the peer's), and its timestamp.
HandshakeError NoiseHandshake::OpenInitiation(const uint8_t* message, OpenedInitiation& o) const {
    const Bytes sealed_static = At(message, initiation::kStatic, kKeySize + kTagSize);
    const Bytes sealed_timestamp = At(message, initiation::kTimestamp, kTimestampSize + kTagSize);
    o.chaining = initial_chaining_;
    o.hash = initial_hash_to_us_;
    std::memcpy(o.ephemeral.data(), message + initiation::kEphemeral, kKeySize);
    MixHash(o.hash, o.ephemeral);
    Kdf(o.chaining, o.ephemeral, &o.chaining);
    Key es{}, peer_static{};
    Hash key{};
    HandshakeError error = 0;
    if (!X25519(es, own_private_, o.ephemeral)) {
        error = BRENX_WG_ERR_WRONG_KEY;
    } else {
        Kdf(o.chaining, es, &o.chaining, &key);
        if (!AeadOpen(key, 0, sealed_static, o.hash, peer_static.data()))
            error = BRENX_WG_ERR_INVALID_AEAD_TAG;
        else if (!ConstantTimeEqual(peer_static.data(), peer_public_.data(), kKeySize))
            error = BRENX_WG_ERR_WRONG_KEY;
    }
    if (error == 0) {
        MixHash(o.hash, sealed_static);
        Kdf(o.chaining, static_shared_, &o.chaining, &key);
        if (!AeadOpen(key, 0, sealed_timestamp, o.hash, o.timestamp))
            error = BRENX_WG_ERR_INVALID_AEAD_TAG;
        MixHash(o.hash, sealed_timestamp);
    }
    Wipe(es), Wipe(key);
    return error;
}

HandshakeError NoiseHandshake::ConsumeInitiation(const uint8_t* message, Nanos now) {
    OpenedInitiation opened;
    if (HandshakeError error = OpenInitiation(message, opened); error != 0) return error;
    // A replayed initiation, or an older one arriving late, would restart the peer's session.
    if (std::memcmp(opened.timestamp, latest_timestamp_, kTimestampSize) <= 0)
        return BRENX_WG_ERR_WRONG_TAI64N;
    if (consumed_any_ && now - last_initiation_consumed_ < kInitiationInterval)
        return BRENX_WG_ERR_UNDER_LOAD;
    std::memcpy(latest_timestamp_, opened.timestamp, kTimestampSize);
    last_initiation_consumed_ = now;
    consumed_any_ = true;
    chaining_ = opened.chaining, hash_ = opened.hash, remote_ephemeral_ = opened.ephemeral;
    remote_index_ = ReadLe32(message + initiation::kSender);
    state_ = State::kInitiationConsumed;
    return 0;
}

HandshakeError NoiseHandshake::CreateResponse(uint8_t* message, uint32_t sender_index,
                                              SessionKeys& keys) {
    if (state_ != State::kInitiationConsumed) return BRENX_WG_ERR_UNEXPECTED_PACKET;
    WriteHeader(message, MessageType::kResponse);
    WriteLe32(message + response::kSender, sender_index);
    WriteLe32(message + response::kReceiver, remote_index_);
    Key ephemeral_private = GeneratePrivateKey();
    Key ephemeral_public = X25519PublicKey(ephemeral_private);
    std::memcpy(message + response::kEphemeral, ephemeral_public.data(), kKeySize);
    Key ee{}, se{}, key{};
    bool ok = X25519(ee, ephemeral_private, remote_ephemeral_) &&
              X25519(se, ephemeral_private, peer_public_) &&
              MixResponse(chaining_, hash_, ephemeral_public, ee, se, preshared_key_, key) &&
              AeadSeal(key, 0, Bytes(), hash_, message + response::kEmpty);
    Wipe(ephemeral_private), Wipe(ee), Wipe(se), Wipe(key);
    if (ok) {
        keys.local_index = sender_index;
        keys.remote_index = remote_index_;
        DeriveKeys(chaining_, false, keys);
    }
    Reset();
    return ok ? 0 : BRENX_WG_ERR_WRONG_KEY;  // a low-order ephemeral from the initiator
}

HandshakeError NoiseHandshake::ConsumeResponse(const uint8_t* message, SessionKeys& keys) {
    if (state_ != State::kInitiationSent) return BRENX_WG_ERR_UNEXPECTED_PACKET;
    if (ReadLe32(message + response::kReceiver) != local_index_) return BRENX_WG_ERR_WRONG_INDEX;
    Key ephemeral{};
    std::memcpy(ephemeral.data(), message + response::kEphemeral, kKeySize);
    Hash chaining = chaining_, hash = hash_;
    Key ee{}, se{}, key{};
    uint8_t empty[1];
    HandshakeError error = 0;
    if (!X25519(ee, ephemeral_private_, ephemeral) || !X25519(se, own_private_, ephemeral))
        error = BRENX_WG_ERR_WRONG_KEY;
    else if (!MixResponse(chaining, hash, ephemeral, ee, se, preshared_key_, key) ||
             !AeadOpen(key, 0, At(message, response::kEmpty, kTagSize), hash, empty))
        error = BRENX_WG_ERR_INVALID_AEAD_TAG;
    if (error == 0) {
        keys.local_index = local_index_;
        keys.remote_index = ReadLe32(message + response::kSender);
        DeriveKeys(chaining, true, keys);
        Reset();
    }
    Wipe(chaining), Wipe(hash), Wipe(ee), Wipe(se), Wipe(key);
    return error;
}

void NoiseHandshake::DeriveKeys(const Hash& chaining_key, bool initiator, SessionKeys& keys) const {
    Hash first{}, second{};
    Kdf(chaining_key, Bytes(), &first, &second);
    keys.initiator = initiator;
    keys.send = initiator ? first : second;
    keys.receive = initiator ? second : first;
    Wipe(first), Wipe(second);
}

}  // namespace brenx::wg
