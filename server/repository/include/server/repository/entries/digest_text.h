// The digest text of an entry, kept as it was given in little room: 32 hexadecimal digits (the
// MD5 of a file, as listings and digests write it) as their 16 bytes and the letter case of
// each digit; a text of at most 16 bytes (a directory's "0", none at all) in place; any other
// text in memory of its own. The text it gives back is the one it was made from, byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::repository {

// The 16 bytes of an MD5.
using digest_bytes_t = std::array<std::uint8_t, 16>;

// The bytes of a digest text of 32 hexadecimal digits, and in `upper` a bit k for each digit k
// that is an upper-case letter; false for any other text.
bool digest_bytes(std::string_view text, digest_bytes_t& bytes, std::uint32_t& upper) noexcept;
// The text of a digest's bytes in lower-case hexadecimal digits.
std::string digest_hex(const digest_bytes_t& bytes);

class digest_text_t {
 public:
  digest_text_t() noexcept : short_{} {}
  explicit digest_text_t(std::string_view text);
  digest_text_t(const digest_text_t& other);
  digest_text_t(digest_text_t&& other) noexcept;
  digest_text_t& operator=(const digest_text_t& other);
  digest_text_t& operator=(digest_text_t&& other) noexcept;
  ~digest_text_t();

  std::string str() const;
  // Appends the text to `out`.
  void append_to(std::string& out) const;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // The 32 hexadecimal digits of an MD5: its bytes are `bytes()`.
  bool is_md5() const noexcept { return kind_ == k_hex; }
  const std::uint8_t* bytes() const noexcept { return hex_; }
  // The text has no upper-case letter.
  bool lower_case() const noexcept { return kind_ != k_hex || upper_ == 0; }
  // A hash of the text: equal texts, equal hashes.
  std::size_t hash() const noexcept;

  // The texts byte by byte, as unsigned bytes, a proper prefix first: negative, 0 or positive.
  friend int compare(const digest_text_t& a, const digest_text_t& b) noexcept;
  friend int compare(const digest_text_t& a, std::string_view b) noexcept;
  friend bool operator==(const digest_text_t& a, const digest_text_t& b) noexcept { return compare(a, b) == 0; }
  friend bool operator==(const digest_text_t& a, std::string_view b) noexcept { return compare(a, b) == 0; }
  friend bool operator<(const digest_text_t& a, const digest_text_t& b) noexcept { return compare(a, b) < 0; }

 private:
  enum kind_t : std::uint8_t { k_short, k_hex, k_long };

  // Writes the text of a hexadecimal digest into `out` (32 bytes).
  void hex_text(char* out) const noexcept;
  void copy_from(const digest_text_t& other);
  void release() noexcept;

  union {
    std::uint8_t hex_[16];  // k_hex: the digest's bytes
    char short_[16];        // k_short: the text, `length_` bytes
    char* long_;            // k_long: the text, `upper_` bytes, owned
  };
  // k_hex: bit k set when digit k is an upper-case letter; k_long: the text's length.
  std::uint32_t upper_ = 0;
  std::uint8_t length_ = 0;  // k_short
  kind_t kind_ = k_short;
};

}  // namespace server::repository
