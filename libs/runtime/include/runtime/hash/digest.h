// Message digests (MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, and GOST R 34.11-94 from the
// process's GOST engine) over OpenSSL's EVP interface. A digest is fed in pieces or from a file while open, and read (raw bytes or
// lower-case hexadecimal text) once finalized; `restart` opens it again. Failures raise
// hash_exception.
#pragma once

#include "runtime/text/lstr.h"

namespace runtime::hash {

// The read side shared by digests and HMACs.
class if_digest_t {
 public:
  virtual ~if_digest_t();
  // Lower-case hexadecimal text of the digest, NUL-terminated.
  virtual const char* hex_digest() const = 0;
  virtual const unsigned char* raw_digest() const = 0;
  virtual unsigned digest_length() const = 0;
};

class if_hash_t : public if_digest_t {
 public:
  struct state_t;

  ~if_hash_t() override;

  // Adds bytes to an open digest.
  void feed(lstr_t data);
  // Finishes an open digest.
  if_hash_t& finalize();
  // Starts a new digest with the same method, from either state.
  if_hash_t& restart();
  // Adds the whole content of a file, read in 32 KiB blocks.
  if_hash_t& update_from_file(const char* path);
  // OpenSSL's short name of the method ("MD5", "SHA256", ...), "unknown" when it has none.
  const char* name() const;

  // Readers of a finalized digest.
  const char* hex_digest() const override;
  const unsigned char* raw_digest() const override;
  unsigned digest_length() const override;

 protected:
  // Stores the algorithm's counters and method into the state of the digest being built.
  using init_t = void (*)(if_hash_t& self);

  explicit if_hash_t(init_t init);
  // A copy continues from the same point (or holds the same finished digest); its own
  // statistics start at zero.
  if_hash_t(const if_hash_t& other);
  if_hash_t& operator=(const if_hash_t& other);

  static state_t& state(if_hash_t& self) { return *self.state_; }

 private:
  state_t* state_;
};

class md5_t : public if_hash_t {
 public:
  md5_t() : if_hash_t(&init) {}
  ~md5_t() override;

 private:
  static void init(if_hash_t& self);
};

class sha1_t : public if_hash_t {
 public:
  sha1_t() : if_hash_t(&init) {}
  ~sha1_t() override;

 private:
  static void init(if_hash_t& self);
};

class sha224_t : public if_hash_t {
 public:
  sha224_t() : if_hash_t(&init) {}
  ~sha224_t() override;

 private:
  static void init(if_hash_t& self);
};

class sha256_t : public if_hash_t {
 public:
  sha256_t() : if_hash_t(&init) {}
  ~sha256_t() override;

 private:
  static void init(if_hash_t& self);
};

class sha384_t : public if_hash_t {
 public:
  sha384_t() : if_hash_t(&init) {}
  ~sha384_t() override;

 private:
  static void init(if_hash_t& self);
};

class sha512_t : public if_hash_t {
 public:
  sha512_t() : if_hash_t(&init) {}
  ~sha512_t() override;

 private:
  static void init(if_hash_t& self);
};

// GOST R 34.11-94 through the GOST engine; hash_exception "GOST R34.11-94 unavailable because
// of ..." when the engine has no digest. A finalized digest is also given as eight 32-bit
// words: word i holds bytes 4i..4i+3 of the digest, least significant first.
class gost_t : public if_hash_t {
 public:
  gost_t() : if_hash_t(&init), have_words_(false) {}
  ~gost_t() override;

  // Starts a new digest; the word form of the old one goes too.
  gost_t& restart();

  // The word form of the finalized digest, computed on the first call.
  const unsigned* get_hash() const;
  void copy_to(unsigned words[8]) const;
  // The 32 digest bytes (the words least significant byte first).
  void copy_to(unsigned char bytes[32]) const;

 private:
  static void init(if_hash_t& self);

  mutable unsigned words_[8];
  mutable bool have_words_;
};

}  // namespace runtime::hash
