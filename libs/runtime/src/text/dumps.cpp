/*
 * Turns memory into printable text, either an escaped dump or hex digits, and trims and tests
 * ASCII whitespace. It also counts separated fields, reads hex digits and appends random
 * alphanumeric strings drawn from runtime::random. The grammar strings at the end are shared
 * constants.
 */
#include "runtime/text/dumps.h"

#include <cctype>

#include "runtime/random/random.h"
#include "runtime/text/number.h"

namespace {

bool is_white(unsigned char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace

std::string dump_mem(const void* data, std::size_t length) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  // Example: the three bytes 'a', '=' and a newline give "3b=?ASCII?Q?a===0A?=". The '=' is
  // doubled, and the control byte becomes '=' plus two upper-case hex digits.
  std::string out = std::to_string(length) + "b=?ASCII?Q?";
  // A lower bound only, since escapes take two or three characters.
  out.reserve(out.size() + length + 2);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = p[i];
    if (c == '=') {
      out += "==";
    } else if (c < 32 || c > 126) {
      out += '=';
      out += k_digits[c >> 4];
      out += k_digits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "?=";
  return out;
}

std::string hex_dump_just_mem(const void* data, std::size_t length, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High nibble first: 0x3C gives "3C" or "3c".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0F];
  }
  return out;
}

std::string hex_dump_mem(const void* data, std::size_t length, bool length_in_hex, bool upper_case) {
  std::string out = length_in_hex ? runtime::hex::to_string(static_cast<unsigned int>(length), false, false)
                                  : std::to_string(length);
  // Example: length 2 in decimal with bytes 0x3C 0x0A gives "2 3c0a" in lower case.
  out += ' ';
  out += hex_dump_just_mem(data, length, upper_case);
  return out;
}

void decorate_spaces(char* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (std::isspace(static_cast<unsigned char>(buffer[i]))) buffer[i] = '_';
}

template <class C>
void trim_string(std::basic_string<C>& text) {
  std::size_t end = text.size();
  while (end > 0 && is_white(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t begin = 0;
  while (begin < end && is_white(static_cast<unsigned char>(text[begin]))) ++begin;
  // The tail goes first, so begin still indexes the same character. "  ab " gives end 4 and begin
  // 2, then "ab", and an all-whitespace text becomes empty.
  text.erase(end);
  text.erase(0, begin);
}
// Only the char form is instantiated here.
template void trim_string<char>(std::string& text);

bool need_trim_string(const std::string& text) {
  return !text.empty() && (is_white(static_cast<unsigned char>(text.front())) ||
                           is_white(static_cast<unsigned char>(text.back())));
}

std::size_t how_words(const std::string& text, char separator) {
  if (text.empty()) return 0;
  // Separators plus one, so empty fields count: "a,,b" gives 3 and "," gives 2.
  std::size_t count = 1;
  for (char c : text)
    if (c == separator) ++count;
  return count;
}

int from_hex_dig(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Any other byte gives -1.
  return -1;
}

void random_string(std::string& text, int first_bound, int second_bound) {
  static constexpr char k_alphabet[] = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  constexpr std::uint32_t k_size = sizeof k_alphabet - 1;
  // The bounds may come in either order: (5, 3) gives lower 3, upper 5 and span 2, so 3 or 4
  // characters.
  const int lower = first_bound < second_bound ? first_bound : second_bound;
  const int upper = first_bound < second_bound ? second_bound : first_bound;
  // An upper bound of 0 means no characters, whatever lower is.
  if (upper == 0) return;
  const long long span = static_cast<long long>(upper) - lower;
  // Equal bounds give exactly that length; otherwise the length runs from lower to upper - 1, and
  // a non-positive result adds nothing.
  const long long length = span == 0 ? lower : lower + static_cast<long long>(runtime::random::rand() % span);
  if (length <= 0) return;
  text.reserve(text.size() + static_cast<std::size_t>(length));
  // Appends to what text already holds; the alphabet has 62 letters and digits.
  for (long long i = 0; i < length; ++i) text += k_alphabet[runtime::random::rand() % k_size];
}

namespace grammar_n {
// Singular and plural forms in pairs: s with the empty ending, was/were, is/are, has/have and
// y/ies.
const char* const str_s = "s";
const char* const str_empty = "";
const char* const str_was = "was";
const char* const str_were = "were";
const char* const str_is = "is";
const char* const str_are = "are";
const char* const str_has = "has";
const char* const str_have = "have";
const char* const str_y = "y";
const char* const str_ies = "ies";
}  // namespace grammar_n
