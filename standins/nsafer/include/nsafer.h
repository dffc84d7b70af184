/*
 * nsafer.h: the interface of the nSafer crypto module (libnsafer.so) as the
 * product uses it. This is our stand-in's header: the types, enumeration
 * values and N_ functions the product calls, written from what it relies on.
 *
 * Objects and contexts are arrays of attribute slots that the caller clears
 * to zeros and fills. Slot 0 always has type NSA_OBJECT_TYPE and points to a
 * 32-bit number: the object type for an object, the mechanism for a context.
 * A key or data object has its bytes in slot 1 (NSA_VALUE). An object whose
 * slot 1 has no value is an output object: after a successful call slot 1
 * holds the address and length of a result the module allocated, which the
 * caller releases with N_clear_object. Caller-owned values are only read
 * (except an output buffer the caller hands to N_generate_random or
 * N_publickey_export) and never freed by the module.
 *
 * An operation starts with its init call and ends with its last call
 * (N_encrypt, N_decrypt, N_digest, N_sign_final, N_verify, N_generate_random)
 * or with its first failing call. While it is open the module keeps its state
 * in the context's last slot, which callers leave empty.
 *
 * Key formats of this module: RSA public keys are DER SubjectPublicKeyInfo
 * (PKCS#1 RSAPublicKey is also read), RSA private keys DER PKCS#1 or PKCS#8;
 * an EC private key is its raw big-endian scalar, an EC public key its
 * octet-string point. Curve number 2 is P-256.
 *
 * Every function is safe to call from several threads, each with its own
 * contexts and objects.
 */
#ifndef NSAFER_H
#define NSAFER_H

#ifdef __cplusplus
extern "C" {
#endif

#define NS_API __attribute__((visibility("default")))

typedef unsigned long NS_RV;
typedef unsigned long NS_ULONG;
typedef unsigned char NS_BBOOL;

typedef enum {
  NSO_PUBLIC_KEY = 0,
  NSO_PRIVATE_KEY = 1,
  NSO_SECRET_KEY = 2,
  NSO_DATA = 3
} NSE_OBJECT_TYPE;

typedef enum {
  NSA_VALUE = 0,
  NSA_EC_NUMBER = 1,
  NSA_ECPT_FORM = 3,
  NSA_ECDH_PEERS_PUBLICKEY = 4,
  NSA_RSA_PRIME_TYPE = 8,
  NSA_RSA_BITS = 9,
  NSA_AES_IV = 11,
  NSA_OBJECT_TYPE = 18
} NSE_ATTRIBUTE_TYPE;

typedef enum {
  NSO_CTX_AES_ECB = 19,
  NSO_CTX_AES_CBC_PAD = 21,
  NSO_CTX_SHA1_HMAC = 37,
  NSO_CTX_SHA256 = 38,
  NSO_CTX_SHA512 = 42,
  NSO_CTX_MD5 = 44,
  NSO_CTX_RANDOM_X9_31 = 46,
  NSO_CTX_RSA_KEYPAIR_GEN = 49,
  NSO_CTX_RSA_PKCK_V15_ENCRYPT = 50,
  NSO_CTX_RSASSA_PKCK_SHA256 = 57,
  NSO_CTX_ECDH_DERIVE = 69
} NSE_CONTEXT_TYPE;

/* N_get_state gives 0 before N_safer_start. */
typedef enum {
  NSS_MODULE_LOADED = 1,
  NSS_MODULE_DISAPPROVAL = 2, /* every algorithm of the module */
  NSS_MODULE_APPROVAL = 3,    /* approved algorithms only (no MD5) */
  NSS_MODULE_FATAL_ERROR = 4,
  NSS_MODULE_TERMINATE = 5
} NSS_CMVP_STATE;

/* Return values; 0 is success. */
enum {
  NSR_OK = 0,
  NSR_NOT_STARTED = 0x101,
  NSR_BAD_STATE = 0x102,
  NSR_NOT_APPROVED = 0x103,
  NSR_BAD_ARGUMENT = 0x201,
  NSR_BAD_MECHANISM = 0x202,
  NSR_BAD_KEY = 0x203,
  NSR_BAD_IV = 0x204,
  NSR_BAD_LENGTH = 0x205,
  NSR_NO_OPERATION = 0x206,
  NSR_BUFFER_TOO_SMALL = 0x207,
  NSR_NOT_SEEDED = 0x208,
  NSR_CRYPTO_FAILED = 0x301,
  NSR_VERIFY_FAILED = 0x302,
  NSR_NO_MEMORY = 0x401
};

typedef struct {
  NS_ULONG type;  /* an NSE_ATTRIBUTE_TYPE */
  void* pValue;
  NS_ULONG ulValueLen;
  NS_BBOOL bSensitive;
} NS_ATTRIBUTE;

#define NS_OBJECT_SLOTS 8
#define NS_CONTEXT_SLOTS 20
typedef NS_ATTRIBUTE NS_OBJECT[NS_OBJECT_SLOTS];
typedef NS_ATTRIBUTE NS_CONTEXT[NS_CONTEXT_SLOTS];

/* Module lifecycle. N_safer_start runs the self-tests and leaves the module
 * LOADED (FATAL_ERROR if a self-test fails); starting it again changes
 * nothing. Operations run only in DISAPPROVAL or APPROVAL. */
NS_API NS_RV N_safer_start(void);
NS_API NS_ULONG N_get_state(void);
NS_API NS_RV N_change_state(NS_ULONG state);

/* AES (ECB without padding, CBC with PKCS#7 padding; key of 16, 24 or 32
 * bytes; IV in NSA_AES_IV, at least 16 bytes) and RSA PKCS#1 v1.5. */
NS_API NS_RV N_encrypt_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key);
NS_API NS_RV N_encrypt(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output);
NS_API NS_RV N_decrypt_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key);
NS_API NS_RV N_decrypt(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output);

/* SHA-256, SHA-512, MD5. */
NS_API NS_RV N_digest_init(NS_ATTRIBUTE* context);
NS_API NS_RV N_digest(NS_ATTRIBUTE* context, NS_ATTRIBUTE* input, NS_ATTRIBUTE* output);

/* HMAC-SHA1. */
NS_API NS_RV N_sign_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key);
NS_API NS_RV N_sign_update(NS_ATTRIBUTE* context, NS_ATTRIBUTE* data);
NS_API NS_RV N_sign_final(NS_ATTRIBUTE* context, NS_ATTRIBUTE* output);

/* RSA-SHA256 (PKCS#1 v1.5): data object, then the signature object. */
NS_API NS_RV N_verify_init(NS_ATTRIBUTE* context, NS_ATTRIBUTE* publicKey);
NS_API NS_RV N_verify(NS_ATTRIBUTE* context, NS_ATTRIBUTE* data, NS_ATTRIBUTE* signature);

/* The X9.31 generator (a CTR-DRBG here): seed, then fill the caller's buffer
 * in the output object's slot 1 with ulValueLen bytes. */
NS_API NS_RV N_seed_random(NS_ATTRIBUTE* context, NS_ATTRIBUTE* seed);
NS_API NS_RV N_generate_random(NS_ATTRIBUTE* context, NS_ATTRIBUTE* output);

/* RSA key pair of NSA_RSA_BITS bits into two output objects. */
NS_API NS_RV N_generate_keypair(NS_ATTRIBUTE* context, NS_ATTRIBUTE* publicKey, NS_ATTRIBUTE* privateKey);
/* The public key as SubjectPublicKeyInfo DER into the export object. */
NS_API NS_RV N_publickey_export(NS_ATTRIBUTE* exported, NS_ATTRIBUTE* publicKey);

/* ECDH: own private key object, peer's point in NSA_ECDH_PEERS_PUBLICKEY;
 * the output is the shared x coordinate. */
NS_API NS_RV N_derive_key(NS_ATTRIBUTE* context, NS_ATTRIBUTE* key, NS_ATTRIBUTE* output);

/* Releases what the module allocated into the first `slots` slots (wiping
 * it first) and clears those slots. */
NS_API NS_RV N_clear_object(NS_ATTRIBUTE* object, NS_ULONG slots);
NS_API const char* N_get_errmsg(NS_RV rv);

#ifdef __cplusplus
}
#endif

#endif /* NSAFER_H */
