// The process-wide OpenSSL engine "gost": the GOST R 34.11-94 digest, the GOST 28147-89 MAC
// and the GOST 28147-89 ciphers (CFB and counter mode) with the system's S-box, and the
// GOST R 34.10-2001 key methods. It is built once while the library loads and lives until the
// library is unloaded; every GOST operation of the system reaches OpenSSL through it, passing
// engine() together with md() or cipher() to the OpenSSL call that selects an algorithm.
#pragma once

#include <string>

// OpenSSL's types by their structure tags (ENGINE, EVP_MD, EVP_CIPHER), so that this header
// does without OpenSSL's own headers.
extern "C" {
struct engine_st;
struct evp_md_st;
struct evp_cipher_st;
}

namespace runtime::gost {

class engine_t {
 public:
  virtual ~engine_t();
  engine_t(const engine_t&) = delete;
  engine_t& operator=(const engine_t&) = delete;

  // The process-wide engine; BUG_exception "assertion failed: engine::impl" when there is none
  // (before the load-time set-up or after the unload).
  static engine_t& instance();
  // Builds the process-wide engine unless it exists. Never throws: a failed build leaves an
  // engine whose error() says why and whose methods are null.
  static void create_instance() noexcept;
  // Drops the process-wide engine and OpenSSL's global state (library unload).
  static void destroy_instance() noexcept;

  engine_st* engine();
  // GOST R 34.11-94 digest (object 809); null when the build failed.
  const evp_md_st* md() const;
  // GOST 28147-89 MAC (object 815); null when the build failed.
  const evp_md_st* mac() const;
  // GOST 28147-89 in CFB mode (object 813); null when the build failed.
  const evp_cipher_st* cipher() const;
  // Empty after a successful build, else "unable to initialize GOST engine because of ...".
  std::string error() const;

 protected:
  engine_t() = default;
};

}  // namespace runtime::gost
