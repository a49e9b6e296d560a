/* The WireGuard protocol engine behind a flat C interface.
 *
 * One tunnel talks to one peer. Every operation writes into a caller buffer (the node passes
 * 65,600 bytes) and returns what the caller has to do with it. Nothing here throws; all calls on
 * one tunnel come from one thread at a time. */
#ifndef BRENX_WG_H
#define BRENX_WG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a call produced in the caller's buffer. */
enum brenx_wg_result_kind {
    BRENX_WG_DONE = 0,              /* nothing to do */
    BRENX_WG_WRITE_TO_NETWORK = 1,  /* a WireGuard message to send to the peer */
    BRENX_WG_ERROR = 2,             /* size holds the error number (enum brenx_wg_error) */
    BRENX_WG_WRITE_TO_TUNNEL_IPV4 = 4,
    BRENX_WG_WRITE_TO_TUNNEL_IPV6 = 6
};

/* Why a call failed. The message (or packet) is dropped; the tunnel stays usable. */
enum brenx_wg_error {
    BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL = 1,
    BRENX_WG_ERR_INCORRECT_PACKET_LENGTH = 2, /* wrong size for the message type */
    BRENX_WG_ERR_UNEXPECTED_PACKET = 3,       /* a response or cookie reply nobody waits for */
    BRENX_WG_ERR_WRONG_PACKET_TYPE = 4,
    BRENX_WG_ERR_WRONG_INDEX = 5,             /* names no session or handshake of this tunnel */
    BRENX_WG_ERR_WRONG_KEY = 6,               /* another static key, or a low-order point */
    BRENX_WG_ERR_INVALID_TAI64N = 7,          /* not used: a bad timestamp fails its tag */
    BRENX_WG_ERR_WRONG_TAI64N = 8,            /* initiation not newer than the last accepted */
    BRENX_WG_ERR_INVALID_MAC = 9,             /* mac1 wrong: not made for our public key */
    BRENX_WG_ERR_INVALID_AEAD_TAG = 10,
    BRENX_WG_ERR_INVALID_COUNTER = 11,        /* behind the replay window, or past the limit */
    BRENX_WG_ERR_DUPLICATE_COUNTER = 12,      /* a replayed transport message */
    BRENX_WG_ERR_INVALID_PACKET = 13,         /* empty packet, or decrypted data that is not IP */
    BRENX_WG_ERR_NO_CURRENT_SESSION = 14,     /* not used: packets wait for a session */
    BRENX_WG_ERR_CONNECTION_EXPIRED = 15,     /* session too old, or handshake given up (tick) */
    BRENX_WG_ERR_UNDER_LOAD = 16,             /* initiations from the peer more often than 50/s */
    BRENX_WG_ERR_RESERVED_BYTES_NOT_ZERO = 17,
    BRENX_WG_ERR_INTERNAL = 18 /* out of memory, or the crypto library failed */
};

typedef struct brenx_wg_result {
    int32_t kind;   /* enum brenx_wg_result_kind */
    size_t size;    /* bytes written, or the error number for BRENX_WG_ERROR */
} brenx_wg_result;

typedef struct brenx_wg_key {
    uint8_t bytes[32];
} brenx_wg_key;

typedef struct brenx_wg_tunnel brenx_wg_tunnel;

/* Creates a tunnel from the own private key and the peer's public key, both as standard Base64
 * texts of 32 bytes. preshared_key may be null. keepalive_seconds 0 turns persistent keepalive
 * off. Returns null when a key is unusable. */
brenx_wg_tunnel* brenx_wg_tunnel_new(const char* own_private_key, const char* peer_public_key,
                                     const char* preshared_key, uint16_t keepalive_seconds,
                                     uint32_t index);
/* Frees the tunnel and wipes its keys. Null is ignored. */
void brenx_wg_tunnel_free(brenx_wg_tunnel* tunnel);

/* Encrypts an IP packet for the peer (or queues it and starts a handshake). */
brenx_wg_result brenx_wg_encrypt(brenx_wg_tunnel* tunnel, const uint8_t* packet, uint32_t size,
                                 uint8_t* dst, uint32_t dst_capacity);
/* Processes a message received from the peer. A message whose three reserved header bytes are
 * not zero is refused. Packets that encrypt queued while no session existed come out once the
 * handshake completes: the first as the answer to the handshake response, the rest one per
 * later decrypt, tick or encrypt call (a packet given to encrypt meanwhile waits behind them). */
brenx_wg_result brenx_wg_decrypt(brenx_wg_tunnel* tunnel, const uint8_t* message, uint32_t size,
                                 uint8_t* dst, uint32_t dst_capacity);
/* Runs the timers: handshake retries, rekeying, keepalives, expiry. */
brenx_wg_result brenx_wg_tick(brenx_wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_capacity);

/* Installs the log hook, called on the calling thread with NUL-terminated lines. Each line has a
 * fixed 28-character prefix before the message and ends with a newline. Null removes it. */
void brenx_wg_set_log_hook(void (*hook)(const char* line));

brenx_wg_key brenx_wg_generate_private_key(void);
brenx_wg_key brenx_wg_public_key(brenx_wg_key private_key);
/* Standard padded Base64 text of the key; release it with brenx_wg_string_free. Null on
 * allocation failure. */
char* brenx_wg_key_to_base64(brenx_wg_key key);
void brenx_wg_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
