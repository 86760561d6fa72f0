/*
 * Keeps a digest's text in one of three forms. Exactly 32 hex digits are held as their 16 bytes
 * plus a mask of which digits were upper-case. Shorter text is held inline, and longer text on the
 * heap with its length in upper_. The constructor picks the form from the text alone, so equal
 * texts always get the same form; size, hash, str, append_to and compare switch on kind_ to read
 * it back. Copies duplicate a heap buffer, while moves hand it over and leave the source as empty
 * short text that release() will not free.
 */
#include "server/repository/entries/digest_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace server::repository {
namespace {

// The values of the hexadecimal digits, -1 for any other byte.
constexpr auto k_digit_values = [] {
  // Built at compile time, so looking up a digit costs a single index.
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t(-1);
  }
  return values;
}();

// The cast to unsigned char sends bytes above 0x7F to indexes 128 to 255 rather than to negative
// ones.
int digit_value(char c) noexcept { return k_digit_values[static_cast<unsigned char>(c)]; }

int compare_bytes(std::string_view a, std::string_view b) noexcept {
  // char_traits<char> compares as unsigned bytes; a proper prefix is the smaller.
  const int by_bytes = a.compare(b);
  // Folds any sign and size from compare into -1, 0 or 1, the range every compare below returns.
  return by_bytes < 0 ? -1 : by_bytes > 0 ? 1 : 0;
}

// The 32 digits of a digest's bytes, digit k upper-case where bit k of `upper` is set.
void write_hex(const std::uint8_t* bytes, std::uint32_t upper, char* out) noexcept {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  for (std::size_t k = 0; k < 32; ++k) {
    // Even positions take a byte's high nibble and odd ones its low nibble: byte 0xAB gives "ab",
    // or "Ab" when bit 0 of upper is set.
    const unsigned value = k % 2 == 0 ? bytes[k / 2] >> 4 : bytes[k / 2] & 0x0F;
    out[k] = ((upper >> k) & 1) != 0 ? upper_digits[value] : lower_digits[value];
  }
}

}  // namespace

bool digest_bytes(std::string_view text, digest_bytes_t& bytes, std::uint32_t& upper) noexcept {
  // Only exactly 32 hex digits make a digest; on false, bytes and upper may be partly written.
  if (text.size() != 32) return false;
  upper = 0;
  for (std::size_t k = 0; k < 32; ++k) {
    const int value = digit_value(text[k]);
    if (value < 0) return false;
    // Records each upper-case digit so write_hex can give back the text exactly as it came.
    if (text[k] >= 'A' && text[k] <= 'F') upper |= std::uint32_t(1) << k;
    if (k % 2 == 0) {
      // An even digit overwrites its byte with the high nibble, clearing anything an earlier parse
      // left there, and the odd digit after it adds the low nibble.
      bytes[k / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      bytes[k / 2] = static_cast<std::uint8_t>(bytes[k / 2] | value);
    }
  }
  return true;
}

std::string digest_hex(const digest_bytes_t& bytes) {
  std::string out(32, '0');
  write_hex(bytes.data(), 0, out.data());
  return out;
}

digest_text_t::digest_text_t(std::string_view text) : short_{} {
  digest_bytes_t bytes;
  std::uint32_t upper = 0;
  // A 32-hex-digit text always takes this form, whatever its length would allow.
  if (digest_bytes(text, bytes, upper)) {
    std::memcpy(hex_, bytes.data(), sizeof hex_);
    upper_ = upper;
    kind_ = k_hex;
    return;
  }
  if (text.size() <= sizeof short_) {
    std::memcpy(short_, text.data(), text.size());
    length_ = static_cast<std::uint8_t>(text.size());
    kind_ = k_short;
    return;
  }
  long_ = new char[text.size()];
  std::memcpy(long_, text.data(), text.size());
  // For long text upper_ holds the length, and size, hash, copy_from and compare read it from
  // there.
  upper_ = static_cast<std::uint32_t>(text.size());
  kind_ = k_long;
}

digest_text_t::digest_text_t(const digest_text_t& other) : short_{} { copy_from(other); }

digest_text_t::digest_text_t(digest_text_t&& other) noexcept : short_{} {
  std::memcpy(short_, other.short_, sizeof short_);
  upper_ = other.upper_;
  length_ = other.length_;
  kind_ = other.kind_;
  // The source is left as an empty short text, so its destructor frees nothing this object now
  // owns.
  other.kind_ = k_short;
  other.length_ = 0;
}

digest_text_t& digest_text_t::operator=(const digest_text_t& other) {
  if (this != &other) {
    // Copies first and then moves, so a failed allocation leaves this object as it was.
    digest_text_t copy(other);
    *this = std::move(copy);
  }
  return *this;
}

digest_text_t& digest_text_t::operator=(digest_text_t&& other) noexcept {
  if (this != &other) {
    // Frees this object's own heap text before taking over the other's.
    release();
    std::memcpy(short_, other.short_, sizeof short_);
    upper_ = other.upper_;
    length_ = other.length_;
    kind_ = other.kind_;
    other.kind_ = k_short;
    other.length_ = 0;
  }
  return *this;
}

digest_text_t::~digest_text_t() { release(); }

// Resets to empty short text, so a second call frees nothing again.
void digest_text_t::release() noexcept {
  if (kind_ == k_long) delete[] long_;
  kind_ = k_short;
  length_ = 0;
}

// Expects an object that holds no heap text yet, as the copy constructor provides; it frees
// nothing that is already there.
void digest_text_t::copy_from(const digest_text_t& other) {
  if (other.kind_ == k_long) {
    long_ = new char[other.upper_];
    std::memcpy(long_, other.long_, other.upper_);
  } else {
    std::memcpy(short_, other.short_, sizeof short_);
  }
  upper_ = other.upper_;
  length_ = other.length_;
  kind_ = other.kind_;
}

void digest_text_t::hex_text(char* out) const noexcept { write_hex(hex_, upper_, out); }

std::size_t digest_text_t::size() const noexcept {
  switch (kind_) {
    case k_hex: return 32;
    case k_long: return upper_;
    default: return length_;
  }
}

std::size_t digest_text_t::hash() const noexcept {
  // FNV-1a over the bytes that hold the text, and what they stand for.
  std::uint64_t h = 0xCBF29CE484222325ull ^ kind_;
  const auto feed = [&h](const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < length; ++k) h = (h ^ bytes[k]) * 0x100000001B3ull;
  };
  switch (kind_) {
    case k_hex: {
      // The bytes of a digest are spread evenly already: two words of them and the case bits,
      // mixed once.
      std::uint64_t words[2];
      // Copied out with memcpy because hex_ need not be aligned for 64-bit reads.
      std::memcpy(words, hex_, sizeof words);
      h ^= words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull) ^ upper_;
      h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 32;
      break;
    }
    case k_long: feed(long_, upper_); break;
    default: feed(short_, length_); break;
  }
  return static_cast<std::size_t>(h);
}

std::string digest_text_t::str() const {
  std::string out;
  append_to(out);
  return out;
}

void digest_text_t::append_to(std::string& out) const {
  switch (kind_) {
    case k_hex: {
      char text[32];
      hex_text(text);
      out.append(text, sizeof text);
      break;
    }
    case k_long: out.append(long_, upper_); break;
    default: out.append(short_, length_); break;
  }
}

int compare(const digest_text_t& a, const digest_text_t& b) noexcept {
  // Any upper-case digit sends the pair through text comparison, since 'A' to 'F' sort before 'a'
  // to 'f' while the bytes carry no case.
  if (a.kind_ == digest_text_t::k_hex && b.kind_ == digest_text_t::k_hex && a.upper_ == 0 && b.upper_ == 0) {
    // Lower-case digits order as the values they stand for.
    const int by_bytes = std::memcmp(a.hex_, b.hex_, sizeof a.hex_);
    return by_bytes < 0 ? -1 : by_bytes > 0 ? 1 : 0;
  }
  // Holds b's rendered digits and must outlive view, which compare(a, view) reads.
  char text[32];
  std::string_view view;
  switch (b.kind_) {
    case digest_text_t::k_hex: b.hex_text(text); view = std::string_view(text, sizeof text); break;
    case digest_text_t::k_long: view = std::string_view(b.long_, b.upper_); break;
    default: view = std::string_view(b.short_, b.length_); break;
  }
  return compare(a, view);
}

int compare(const digest_text_t& a, std::string_view b) noexcept {
  switch (a.kind_) {
    case digest_text_t::k_hex: {
      char text[32];
      a.hex_text(text);
      // Rendered with its recorded case, so the order matches the text the digest came from.
      return compare_bytes(std::string_view(text, sizeof text), b);
    }
    case digest_text_t::k_long: return compare_bytes(std::string_view(a.long_, a.upper_), b);
    default: return compare_bytes(std::string_view(a.short_, a.length_), b);
  }
}

}  // namespace server::repository
