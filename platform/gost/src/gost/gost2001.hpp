// GOST R 34.10-2001 helpers shared by the signature, key-transport and ASN.1 code.
#pragma once

#include <openssl/ec.h>

namespace gost::detail {

// A point as the GOST engine encodes it: x then y, 32 bytes each, least significant byte first.
bool point_to_le(const EC_GROUP* group, const EC_POINT* point, unsigned char out[64]);

// The point of a 64-byte encoding; null when it is not a point of the group.
EC_POINT* point_from_le(const EC_GROUP* group, const unsigned char in[64]);

// VKO GOST R 34.10-2001 (RFC 4357, 5.2): the 32-byte key-encryption key shared by the private key
// of `own` and the public point `peer` for the 8-byte UKM (a little-endian number, not zero).
bool vko(const EC_KEY* own, const EC_POINT* peer, const unsigned char ukm[8],
         unsigned char kek[32]);

// The 64-byte signature form: s then r, 32 bytes each, big-endian.
bool pack_signature(const ECDSA_SIG* sig, unsigned char out[64]);
ECDSA_SIG* unpack_signature(const unsigned char in[64]);

}  // namespace gost::detail
