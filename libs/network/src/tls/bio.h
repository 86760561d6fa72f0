// The two memory BIOs of the TLS engines: the input BIO views bytes that arrived from the
// network (never copying them, never owning them), the output BIO collects the records OpenSSL
// writes into a string that the engine moves out whole.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
struct bio_st;
struct bio_method_st;
}

namespace network::tls::utils {

class bio_methods {
 public:
  // The process's methods, made when the library loads; BUG_exception "assertion failed: %s"
  // with the step that failed.
  static const bio_methods& instance();

  bio_method_st* wr_string() const noexcept { return wr_string_; }
  bio_method_st* ro_lstr() const noexcept { return ro_lstr_; }

 private:
  bio_methods();
  ~bio_methods();

  bio_method_st* wr_string_ = nullptr;
  bio_method_st* ro_lstr_ = nullptr;
};

// What an input BIO views: the bytes not read yet.
struct lstr_view {
  std::uint32_t length = 0;
  const char* data = nullptr;
};

// Points an input BIO at the caller's bytes (an empty view: none).
void view(bio_st* input, const void* data, std::uint32_t length) noexcept;
// The collected records of an output BIO.
std::string& collected(bio_st* output) noexcept;

}  // namespace network::tls::utils
