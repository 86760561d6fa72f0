/* GOST primitives library (kstcrypto-gost).
 *
 * The GOST 28147-89 block cipher, the GOST R 34.11-94 hash and GOST R 34.10-2001 signatures,
 * written over OpenSSL's BIGNUM and EC, and an OpenSSL ENGINE that offers them to the rest of
 * the system: the digest (object 809), the MAC (815), the cipher in CFB mode (813) and in
 * counter mode (814), and public-key and ASN.1 methods for GOST R 34.10-2001 keys (811).
 *
 * Parameters. The cipher and the hash share one S-box, that of id-GostR3411-94-CryptoProParamSet
 * (RFC 4357); keys live on the curve of id-GostR3410-2001-CryptoPro-A-ParamSet. Both are known to
 * OpenSSL under their published object identifiers already, so the library registers two object
 * identifiers of its own (under the system's private arc) that name "the system's parameter set"
 * and "the system's curve"; their object numbers are whatever OpenSSL hands out at run time and
 * are read through kst_gost_paramset_nid() and kst_gost_curve_nid().
 *
 * Conventions shared with the OpenSSL GOST engine: a 32-byte digest becomes the number e by
 * reading its bytes as a little-endian number; a 64-byte signature is s then r, each 32 bytes
 * big-endian; a public key is encoded as an OCTET STRING of x then y, each 32 bytes
 * little-endian.
 *
 * All functions have C linkage and may be called from any thread; the functions that take a
 * state work on that state only.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL types, declared as OpenSSL's own headers declare them. */
typedef struct engine_st ENGINE;
typedef struct ec_key_st EC_KEY;
typedef struct ec_group_st EC_GROUP;
typedef struct ECDSA_SIG_st ECDSA_SIG;
struct st_dynamic_fns;

#if defined(__GNUC__)
#define KST_GOST_API __attribute__((visibility("default")))
#else
#define KST_GOST_API
#endif

/* The engine's id. */
#define KST_GOST_ENGINE_ID "gost"

/* EVP_MD_CTX_ctrl command that keys the MAC (object 815): p1 = 32, p2 = the 32-byte key.
 * Call it after the digest initialisation and before the first update. */
#define KST_GOST_MD_CTRL_SET_KEY (0x1000 + 3)

/* ---- State layouts ------------------------------------------------------------------------ */

/* The S-box expanded into four tables of 256 entries, rows S8..S1 paired:
 *   t87[i] = (S8[i >> 4] * 16 + S7[i & 15]) << 24
 *   t65[i] = (S6[i >> 4] * 16 + S5[i & 15]) << 16
 *   t43[i] = (S4[i >> 4] * 16 + S3[i & 15]) << 8
 *   t21[i] =  S2[i >> 4] * 16 + S1[i & 15]
 * The substitution step looks up the four bytes of its 32-bit input (most significant byte in
 * t87) and rotates the combined word left by 11 bits. */
typedef struct kst_gost89_tables {
  uint32_t t87[256];
  uint32_t t65[256];
  uint32_t t43[256];
  uint32_t t21[256];
} kst_gost89_tables;

/* Cipher state: the key schedule written by kst_gost89_set_key, then the expanded S-box that the
 * owner copies in from kst_gost89_sbox_tables(). */
typedef struct kst_gost89_state {
  uint32_t k[16];
  kst_gost89_tables sbox;
} kst_gost89_state;

/* Context data of the engine's cipher methods (813, 814). `count` is 0 until the first block of
 * gamma is made after the IV was set, then grows by 8 a block, cycling through 8..1024 (the
 * CryptoPro key-meshing counter); the counter mode encrypts the IV when it is 0. The key-meshing
 * flag is kept for the layout: with this S-box (that of the hash parameter set) neither the
 * OpenSSL GOST engine nor libgcrypt meshes keys, and neither does this library, whatever the flag
 * says. */
typedef struct kst_gost89_cipher_data {
  int paramset;
  int count;
  int key_meshing;
  kst_gost89_state state;
} kst_gost89_cipher_data;

/* GOST R 34.11-94 hash state (112 bytes). The pending bytes of an incomplete block are the first
 * (length % 32) bytes of `block`. */
typedef struct kst_gost94_hash_state {
  uint64_t length;          /* bytes hashed so far */
  kst_gost89_state* cipher; /* cipher state used by the step function */
  unsigned char h[32];      /* chaining value */
  unsigned char sum[32];    /* sum of the message blocks modulo 2^256 */
  unsigned char block[32];  /* pending bytes */
} kst_gost94_hash_state;

/* Context data of the engine's digest method (809). Its initialisation zeroes `hash`, copies the
 * S-box tables into `cipher.sbox` and points `hash.cipher` at `cipher`. */
typedef struct kst_gost94_md_data {
  kst_gost94_hash_state hash;
  kst_gost89_state cipher;
} kst_gost94_md_data;

/* Context data of the engine's MAC method (815). Its initialisation copies the S-box tables
 * into `state.sbox` and zeroes everything after `state`; KST_GOST_MD_CTRL_SET_KEY then keys it. */
typedef struct kst_gost89_mac_data {
  kst_gost89_state state;
  unsigned char buffer[8];  /* running MAC value */
  unsigned char partial[8]; /* bytes not yet folded in */
  uint32_t blocks;          /* blocks folded in */
  uint32_t pending;         /* bytes in `partial` */
  uint32_t key_set;         /* nonzero once keyed */
} kst_gost89_mac_data;

/* A GOST key's parameter record, kept as EC_KEY ex-data under kst_gost2001_params_index().
 * Every EC_KEY created after the index exists gets one (both sets kst_gost_paramset_nid());
 * EC_KEY_dup copies it. */
typedef struct kst_gost2001_params {
  int hash_paramset;
  int cipher_paramset;
} kst_gost2001_params;

/* ---- The eight operations ----------------------------------------------------------------- */

/* Encrypts one 64-bit block (bytes 0..3 and 4..7 are the two halves, little-endian). `in` and
 * `out` may be the same array. */
KST_GOST_API void kst_gost89_encrypt_block(const kst_gost89_state* state, const unsigned char in[8],
                                           unsigned char out[8]);

/* Decrypts one 64-bit block; `in` and `out` may be the same array. */
KST_GOST_API void kst_gost89_decrypt_block(const kst_gost89_state* state, const unsigned char in[8],
                                           unsigned char out[8]);

/* Key schedule: keys `state` with a 32-byte key (eight little-endian 32-bit words). */
KST_GOST_API void kst_gost89_set_key(kst_gost89_state* state, const unsigned char key[32]);

/* Binds a fresh ENGINE: id (must be KST_GOST_ENGINE_ID or null), name, the digests, ciphers and
 * public-key methods. `fns` may be null; when given, its static state must be this process's
 * OpenSSL (ENGINE_get_static_state()), whose memory functions are then already in use.
 * Returns nonzero on success. */
KST_GOST_API int kst_gost_bind_engine(ENGINE* engine, const char* id,
                                      const struct st_dynamic_fns* fns);

/* Generates a key pair on the group already set on `key`: a private scalar in [1, q-1] and the
 * matching public point. Returns nonzero on success. */
KST_GOST_API int kst_gost2001_generate_key(EC_KEY* key);

/* Signs a 32-byte digest (dlen must be 32) with the private key of `key`. Returns a new
 * signature (r, s) that the caller frees with ECDSA_SIG_free, or null on failure. */
KST_GOST_API ECDSA_SIG* kst_gost2001_sign(const unsigned char* dgst, int dlen, EC_KEY* key);

/* Verifies (r, s) for a 32-byte digest under the public key of `key`. Returns 1 when the
 * signature is valid and 0 in every other case, errors included. */
KST_GOST_API int kst_gost2001_verify(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig,
                                     EC_KEY* key);

/* The EC_KEY ex-data index of the parameter record (kst_gost2001_params), or -1 when OpenSSL
 * refused to create it. */
KST_GOST_API int kst_gost2001_params_index(void);

/* ---- Constants ---------------------------------------------------------------------------- */

/* Object number of the system's GOST parameter set (S-box of the cipher and the hash). */
KST_GOST_API int kst_gost_paramset_nid(void);

/* Object number of the system's GOST R 34.10-2001 curve. */
KST_GOST_API int kst_gost_curve_nid(void);

/* A new group of the system's curve, with the curve name kst_gost_curve_nid(); the caller frees
 * it with EC_GROUP_free. Null on failure. */
KST_GOST_API EC_GROUP* kst_gost2001_new_group(void);

/* The expanded S-box. */
KST_GOST_API const kst_gost89_tables* kst_gost89_sbox_tables(void);

#ifdef __cplusplus
} /* extern "C" */
#endif
