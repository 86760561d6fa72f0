// GOST R 34.10-2001 keys of the system: a key pair, or its public half, on the system's curve,
// kept as an OpenSSL EC key and as arrays of eight 32-bit words (word 0 the least significant).
// It reads and writes the text key files, signs and checks 32-byte GOST R 34.11-94 digests, and
// appends and checks the 108-byte signature block at the end of a signed file.
//
// Key files: lines ended by a single line feed.
//   public:  "; Kestrel (R) Public key file", "; Do not edit!", the UUID, x, y, "; ***EOF***"
//   private: "; Kestrel (R) Private key file", "; Do not edit!", the UUID, d[, x, y], "; ***EOF***"
// Numbers are 64 hexadecimal digits, word 0 first, each word as 8 digits with the most
// significant first; writers use upper case, readers take either case; a file may be gzip
// compressed. Private key files are created readable by their owner only.
//
// Signed-file block (appended): "TSOG", s, r and the digest of the data before the block (each
// 32 bytes big-endian), the version bytes 01 01 01 01, "GOST".
//
// Failures raise gost_key_exception unless said otherwise. An object is used by one thread at a
// time, or read-only (check, make_evp_pkey, the text writers) by several.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/ssl/ssl_utils.h"
#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"
#include "runtime/utils/moveable_res.h"

namespace runtime::security {

namespace gost {

// The curve y^2 = x^3 - 3x + b over the prime field p, with the generator (x, y) of order q.
extern const unsigned gost_2001_pcurve[8];
extern const unsigned gost_2001_qcurve[8];
extern const unsigned gost_2001_bcurve[8];
extern const unsigned gost_2001_xcurve[8];
extern const unsigned gost_2001_ycurve[8];

// Turns the five arrays into the process's OpenSSL numbers (at load); throws gost_key_exception.
void init_curve_bignums();

namespace stat {
namespace check {
extern runtime::atomic::value64u_t calls, time;
}
namespace sign {
extern runtime::atomic::value64u_t calls, time;
}
namespace key {
extern runtime::atomic::value64u_t calls, time;
}
}  // namespace stat

}  // namespace gost

class gost_certificate_t;  // runtime/crypto/gost_cert.h
namespace signature {
struct stream_key_t;  // runtime/crypto/gost_message.h
}

class gost_signature_t {
 public:
  using evp_pkey_holder_t =
      utils::moveable_res_t<evp_pkey_st*, void, 0, void (*)(evp_pkey_st*), &ssl::EVP_PKEY_free_wrap>;

  // An empty key.
  gost_signature_t() noexcept;
  // A public point given as word arrays (kind 2); a null UUID text leaves the UUID empty.
  gost_signature_t(const unsigned x[8], const unsigned y[8], const std::string& uuid);
  gost_signature_t(const unsigned x[8], const unsigned y[8], const char* uuid);
  // The public key of a certificate with the certificate's UUID (kind 1); a certificate without
  // a key is refused.
  explicit gost_signature_t(const gost_certificate_t& certificate);
  ~gost_signature_t();
  gost_signature_t(const gost_signature_t&) = delete;
  gost_signature_t& operator=(const gost_signature_t&) = delete;

  // Forgets the private scalar and the OpenSSL key; the rest stays.
  void clean();
  // The same object, or equal public points (compared in constant time).
  bool operator==(const gost_signature_t& other) const;
  // 0 empty; 1 public key; 2 public point from arrays, or private scalar alone; 3 key pair.
  int kind() const noexcept { return kind_; }

  // Generates a new key pair with a new UUID; returns 1.
  unsigned create_key();

  // Signs a digest (word form) into r and s; returns 1.
  unsigned sign(const unsigned digest[8], unsigned r[8], unsigned s[8]);
  // 0 when (r, s) is a valid signature of the digest under the public key, else 1.
  int check(const unsigned digest[8], const unsigned r[8], const unsigned s[8]) const;

  // Signs the file's content and appends the signature block; returns the result of sign.
  unsigned sign_file(lstr_t path);
  // 0 valid; 1 no block or a damaged one; 2 the digest differs; 3 the signature is invalid.
  int check_file(lstr_t path);
  int check_file(const void* data, std::size_t size);

  void load_pub(lstr_t path);
  void load_pri(lstr_t path);
  void load_pub_buf(lstr_t text);
  void load_pri_buf(lstr_t text);
  void save_pub(lstr_t path) const;
  void save_pri(lstr_t path, bool compress) const;
  // The key as source text of a class with built-in key values.
  void save_pub_as_class(lstr_t path) const;
  void save_pri_as_class(lstr_t path) const;
  // Append the key-file text to `out`.
  void pub_as_string(std::string& out) const;
  void pri_as_string(std::string& out) const;

  // Appends 64 upper-case hexadecimal digits, word 0 first.
  static void unsigned_arr8_as_string(const unsigned a[8], std::string& out);
  // The inverse; `length` must be 64.
  static void unsigned_arr8_from_string(unsigned a[8], const char* text, int length);

  // An OpenSSL GOST R 34.10-2001 key over a copy of the EC key; BUG_exception on failure.
  evp_pkey_holder_t make_evp_pkey() const;

  // Encryption to this key (runtime/crypto/gost_message.h): a message of `size` bytes (at most
  // 2^31 - 1), or a new random stream key, in the system's block formats; and their decryption
  // with this key's private half. `out_size` receives the length of the result.
  std::unique_ptr<unsigned char[]> encrypt(const void* data, unsigned size, unsigned& out_size) const;
  std::unique_ptr<unsigned char[]> decrypt(const void* data, unsigned size, unsigned& out_size) const;
  std::unique_ptr<unsigned char[]> encrypt_key(signature::stream_key_t& key, unsigned& out_size) const;
  void decrypt_key(const void* data, unsigned size, signature::stream_key_t& key) const;

 protected:
  // Builds or refreshes the EC key from upubX, upubY and ud.
  void store();

 private:
  // Sets upubX and upubY from the public point of the EC key.
  void read_public_point();
  // Whether the public point of the EC key is d·G of its private scalar.
  bool pair_matches() const;

  ec_key_st* key_;

 public:
  std::string uuid;
  unsigned ud[8];
  unsigned upubX[8];
  unsigned upubY[8];
  // Work arrays: a digest and the two signature halves, filled by sign_file and check_file or
  // by callers before check.
  unsigned udigest[8];
  unsigned usignR[8];
  unsigned usignS[8];

 private:
  int kind_;
};

using sh_gost_signature_t = std::shared_ptr<gost_signature_t>;

}  // namespace runtime::security
