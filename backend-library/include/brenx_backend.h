/* The backend library behind a flat C interface.
 *
 * Byte buffers go in as pointer + 64-bit length; records are fixed-size, passed and returned by
 * value, and texts inside them carry a separate length (no terminator, zero bytes behind it).
 * Nothing one side allocates is freed by the other, except the request handle. No function
 * throws. Every function may be called from any thread. */
#ifndef BRENX_BACKEND_H
#define BRENX_BACKEND_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRENX_BACKEND_API __attribute__((visibility("default")))
#else
#define BRENX_BACKEND_API
#endif

/* Capacities of the record fields. */
#define BRENX_HASH_SIZE 64
#define BRENX_URL_DATA_SALT_SIZE 16
#define BRENX_SRP_SECRET_SIZE 64
#define BRENX_SRP_NUMBER_TEXT_CAPACITY 686
#define BRENX_SRP_USER_CAPACITY 512
#define BRENX_SRP_PROOF_TEXT_CAPACITY 89
#define BRENX_SRP_NUMBER_SIZE 512
#define BRENX_SRP_SERVER_DATA_SIZE 576

typedef struct PasswordHashResult {
    uint8_t ok; /* 1 when the hash was computed, 0 when the inputs were refused */
    uint8_t hash[BRENX_HASH_SIZE]; /* all zero when ok is 0 */
} PasswordHashResult;

typedef struct Sha512Digest {
    uint8_t digest[BRENX_HASH_SIZE];
} Sha512Digest;

typedef struct UrlDataBlock {
    uint8_t salt[BRENX_URL_DATA_SALT_SIZE];
    uint8_t payload[BRENX_HASH_SIZE]; /* the pin hash, in clear or enciphered */
} UrlDataBlock;

typedef struct SrpClientStep1Result {
    uint8_t a[BRENX_SRP_SECRET_SIZE]; /* the client's secret ephemeral value, big-endian */
    uint64_t a_pub_len;
    uint8_t a_pub[BRENX_SRP_NUMBER_TEXT_CAPACITY]; /* Base64 of A */
} SrpClientStep1Result;

typedef struct SrpClientStep2Input {
    SrpClientStep1Result step1;
    uint8_t user[BRENX_SRP_USER_CAPACITY];
    uint32_t user_len; /* at most 512 */
    uint8_t password[BRENX_HASH_SIZE];
    uint8_t salt[BRENX_HASH_SIZE];
    uint8_t has_b_pub;
    uint64_t b_pub_len;                            /* at most 686 */
    uint8_t b_pub[BRENX_SRP_NUMBER_TEXT_CAPACITY]; /* Base64 of B */
} SrpClientStep2Input;

typedef struct SrpClientStep2Result {
    SrpClientStep2Input input;
    uint64_t verifier_len;
    uint8_t verifier[BRENX_SRP_NUMBER_TEXT_CAPACITY]; /* Base64 of v */
    uint8_t has_client_proof;
    uint64_t client_proof_len;
    uint8_t client_proof[BRENX_SRP_PROOF_TEXT_CAPACITY]; /* Base64 of M1 */
} SrpClientStep2Result;

typedef struct SrpServerStep1Input {
    uint8_t verifier[BRENX_SRP_NUMBER_SIZE]; /* v, big-endian */
    uint8_t unused[BRENX_SRP_NUMBER_SIZE];   /* not read by step 1 */
} SrpServerStep1Input;

typedef struct SrpServerStep1Result {
    uint8_t b_pub[BRENX_SRP_NUMBER_SIZE]; /* B's minimal bytes first, then zero */
    uint8_t b[BRENX_SRP_SECRET_SIZE];
} SrpServerStep1Result;

typedef struct SrpServerStep2Input {
    uint8_t verifier[BRENX_SRP_NUMBER_SIZE];
    uint8_t a_pub[BRENX_SRP_NUMBER_SIZE]; /* A, big-endian */
    uint8_t b[BRENX_SRP_SECRET_SIZE];
    uint8_t client_proof[BRENX_HASH_SIZE]; /* M1 */
} SrpServerStep2Input;

typedef struct SrpServerStep2Result {
    uint8_t failed;
    uint8_t data[BRENX_SRP_SERVER_DATA_SIZE]; /* 512 zero bytes + M2, or the error text */
} SrpServerStep2Result;

/* Library-owned request handle; read it only through the getters below. */
typedef struct DBRequest DBRequest;

/* Base64 in the URL-safe alphabet, no padding; strict decoding. 0 on failure or empty input. */
BRENX_BACKEND_API uint64_t Brenx_Base64Encode(const uint8_t* data, uint64_t data_len, uint8_t* out,
                                              uint64_t out_capacity);
BRENX_BACKEND_API uint64_t Brenx_Base64Decode(const uint8_t* text, uint64_t text_len, uint8_t* out,
                                              uint64_t out_capacity);

BRENX_BACKEND_API PasswordHashResult Brenx_CalculatePasswordHash(const uint8_t* password,
                                                                 uint64_t password_len,
                                                                 const uint8_t* salt,
                                                                 uint64_t salt_len);
BRENX_BACKEND_API Sha512Digest Brenx_Sha512(const uint8_t* data, uint64_t data_len);

/* The URL-data cipher; encrypting draws a fresh salt and ignores the given one. */
BRENX_BACKEND_API UrlDataBlock Brenx_EncryptUrlData(const uint8_t* key, uint64_t key_len,
                                                    UrlDataBlock block);
BRENX_BACKEND_API UrlDataBlock Brenx_DecryptUrlData(const uint8_t* key, uint64_t key_len,
                                                    UrlDataBlock block);

/* SRP-6a login: the two client steps, and two server steps for a counterpart. */
BRENX_BACKEND_API SrpClientStep1Result Brenx_SrpClient1(void);
BRENX_BACKEND_API SrpClientStep2Result Brenx_SrpClient2(SrpClientStep2Input input);
BRENX_BACKEND_API SrpServerStep1Result Brenx_SrpStep1(SrpServerStep1Input input);
BRENX_BACKEND_API SrpServerStep2Result Brenx_SrpStep2(SrpServerStep2Input input);

/* One HTTPS POST. Returns null only when url or body is not UTF-8 (previous then stays the
 * caller's); otherwise a handle, success or not, and previous has been taken over. context is not
 * read. remote with family 0 means: resolve the URL's host. credential is the Basic authorization
 * "user:password" (NUL-terminated; null counts as empty); it is sent and never logged. */
BRENX_BACKEND_API DBRequest* Brenx_DBRequest(DBRequest* previous, void* context, const char* url,
                                             const char* body, uint64_t body_limit,
                                             struct sockaddr_storage remote,
                                             const char* credential);
BRENX_BACKEND_API uint8_t Brenx_DBRequest_Success(const DBRequest* request);
BRENX_BACKEND_API struct sockaddr_storage Brenx_DBRequest_Remote(const DBRequest* request);
BRENX_BACKEND_API uint16_t Brenx_DBRequest_HTTPCode(const DBRequest* request);
BRENX_BACKEND_API uint64_t Brenx_DBRequest_ResponceLen(const DBRequest* request);
BRENX_BACKEND_API uint64_t Brenx_DBRequest_Responce(const DBRequest* request, uint8_t* out,
                                                    uint64_t out_capacity);
BRENX_BACKEND_API uint64_t Brenx_DBRequest_ErrorLen(const DBRequest* request);
BRENX_BACKEND_API uint64_t Brenx_DBRequest_Error(const DBRequest* request, uint8_t* out,
                                                 uint64_t out_capacity);
BRENX_BACKEND_API void Brenx_DBRequest_Free(DBRequest* request);

#ifdef __cplusplus
}
#endif

#endif
