// Encoding of GOST R 34.10-2001 public keys as the GOST engine writes them (RFC 4491): algorithm
// 811 with parameters (curve, hash and cipher parameter sets), and the point as an OCTET STRING
// of x then y, little-endian.
#pragma once

#include <openssl/asn1.h>
#include <openssl/ec.h>

namespace gost::detail {

constexpr int public_octets_size = 66;

// The key's parameters as an ASN1_STRING holding the DER SEQUENCE; null when the key's group is
// not the system's curve.
ASN1_STRING* encode_key_params(EC_KEY* key);

// DER OCTET STRING of the public point.
bool encode_public_octets(const EC_KEY* key, unsigned char out[public_octets_size]);

// A public key from the parts of a SubjectPublicKeyInfo: the parameters (type and value of the
// algorithm's parameter) and the key octets. The curve must be the system's; the key's parameter
// record takes the hash and cipher parameter sets found. Null on any mismatch.
EC_KEY* decode_public(int ptype, const void* pval, const unsigned char* octets, int length);

}  // namespace gost::detail
