// runtime::lstr_t: a non-owning view of a run of bytes.
//
// The view is two fields, a 32-bit length and then a pointer to the first byte; it owns
// nothing, the bytes need not be NUL-terminated and may hold any value. Views are passed by
// value or by const reference across every library, so the field order is fixed.
//
// Bytes compare as unsigned values. Case-insensitive operations compare the images of the
// bytes through the process-wide upper-case table; the tables map ASCII letters until
// build_case_tables() refills their high half for the local 8-bit code page.
//
// Searches that find nothing return 0xFFFFFFFF.
//
// Tokenisers (word, r_word, word_word, ...) change the view they are called on and return
// the piece they took as a view into the same bytes. When a required delimiter is missing
// the token has length 0 and null data; an empty token that was really found has non-null
// data.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

class lstr_t {
 public:
  uint32_t length;
  const char* data;

  constexpr lstr_t() noexcept : length(0), data(nullptr) {}
  constexpr lstr_t(const char* p, uint32_t n) noexcept : length(n), data(p) {}
  constexpr lstr_t(const char* s) noexcept : length(s_len(s)), data(s) {}  // NOLINT: implicit by design
  lstr_t(const std::string& s) noexcept  // NOLINT: implicit by design; `s` must outlive the view
      : length(static_cast<uint32_t>(s.size())), data(s.data()) {}

  // Length of a NUL-terminated string; 0 for a null pointer.
  static constexpr uint32_t s_len(const char* s) noexcept {
    return s != nullptr ? static_cast<uint32_t>(std::char_traits<char>::length(s)) : 0;
  }

  // Comparison: -1, 0 or 1; a proper prefix is less than the longer view.
  int cmp(const lstr_t& other) const noexcept;
  int ic_cmp(const lstr_t& other) const noexcept;
  bool eq(const lstr_t& other) const noexcept;
  bool ic_eq(const lstr_t& other) const noexcept;
  bool lt(const lstr_t& other) const noexcept;
  bool ic_lt(const lstr_t& other) const noexcept;

  // An empty argument always matches.
  bool starts(const lstr_t& prefix) const noexcept;
  bool starts_ic(const lstr_t& prefix) const noexcept;
  bool ends(const lstr_t& suffix) const noexcept;
  bool ends_ic(const lstr_t& suffix) const noexcept;
  bool contain(const lstr_t& what) const noexcept;
  bool contain_ic(const lstr_t& what) const noexcept;
  bool contain(char c) const noexcept;
  // Some byte of `set` occurs in the view; false for an empty set.
  bool contain_one(lstr_t set) const noexcept;
  // Digits only (at least one), optionally after one leading '+' or '-' unless `no_sign`.
  bool is_number(bool no_sign) const noexcept;

  // NUL-terminated strings through the upper-case table; a string that ends first is less.
  static int strcasecmp(const char* a, const char* b) noexcept;
  static int strncasecmp(const char* a, const char* b, unsigned n) noexcept;

  // Positions from 0, or 0xFFFFFFFF.
  uint32_t find(char c) const noexcept;
  uint32_t r_find(char c) const noexcept;
  // First occurrence of a substring; 0xFFFFFFFF also for an empty or a longer argument.
  uint32_t find_word(const lstr_t& what) const noexcept;
  uint32_t find_word_ic(const lstr_t& what) const noexcept;

  // Trimming in place; only front drops move the data pointer.
  static void drop(lstr_t& view, char c) noexcept;
  static void drop(lstr_t& view, const lstr_t& set) noexcept;
  static void r_drop(lstr_t& view, char c) noexcept;
  static void r_drop(lstr_t& view, const lstr_t& set) noexcept;
  // The view without leading and trailing bytes of consts::lstr_WS.
  lstr_t trim() const noexcept;

  std::string to_string() const;
  std::string to_lower_string() const;
  std::string to_upper_string() const;
  static char lc(char c) noexcept { return static_cast<char>(lower_.map[static_cast<unsigned char>(c)]); }
  static char uc(char c) noexcept { return static_cast<char>(upper_.map[static_cast<unsigned char>(c)]); }

  // h = h * 31 + byte, from 0 (32-bit) or from 0x0003FFFFFFFFFFE5 (64-bit).
  uint32_t calc_hash32() const noexcept;
  uint64_t calc_hash64() const noexcept;

  // Strict conversion of the whole view (base 0: "0x" hexadecimal, leading "0" octal, else
  // decimal; 8, 10 or 16 otherwise). Values wrap modulo 2^64 and the narrower results keep
  // their low 32 bits. Raise number_format_exception on a bad text.
  int toi(unsigned base) const;
  long long to64(unsigned base) const;
  unsigned long toul(unsigned base) const;
  unsigned long long tou64(unsigned base) const;
  // Lenient decimal conversion with fraction and exponent.
  double tod() const;

  // Refills the high half (0x80..0xFF) of both case tables for the local code page; called
  // after the process locale has been set.
  static void build_case_tables();

  // Tokenisers taking from the front.
  lstr_t word(char delimiter, bool required) noexcept;
  lstr_t word(const lstr_t& set, bool required) noexcept;
  lstr_t word(unsigned n) noexcept;
  lstr_t word_by_eol(bool required) noexcept;
  lstr_t word_word(const lstr_t& delimiter, bool required) noexcept;
  lstr_t word_word_ic(const lstr_t& delimiter, bool required) noexcept;
  // Tokenisers taking from the back.
  lstr_t r_word(char delimiter, bool required) noexcept;
  lstr_t r_word(const lstr_t& set, bool required) noexcept;
  lstr_t r_word_word(const lstr_t& delimiter, bool required) noexcept;
  lstr_t r_word_word_ic(const lstr_t& delimiter, bool required) noexcept;
  // Drops n words separated by `c` from the front of `view`.
  static void skip_words(lstr_t& view, unsigned n, char c) noexcept;

  // Splitting appends the pieces to `out` without clearing it. Provided for std::vector,
  // std::deque and std::list of lstr_t (character and set forms) and of std::string
  // (character form), and std::set<std::string> (character form). An empty set stands for
  // consts::lstr_WS.
  template <class Container>
  void split(Container& out, char delimiter, bool skip_leading) const;
  template <class Container>
  void split(Container& out, const lstr_t& set, bool skip_leading) const;
  // Number of pieces that split with this set would append.
  unsigned splited_words(const lstr_t& set, bool skip_leading) const noexcept;

 private:
  struct case_table {
    unsigned char map[256];
  };
  static case_table upper_;
  static case_table lower_;
};

namespace consts {
extern const lstr_t lstr_WS;  // " \t\r\n\f\v"
extern const lstr_t lstr_true;
extern const lstr_t lstr_false;
extern const lstr_t lstr_empty_md5_hash;  // MD5 of no bytes, lower-case hexadecimal
}  // namespace consts

namespace path {
extern const lstr_t lstr_onedot;  // "."
extern const lstr_t lstr_dotdot;  // ".."
}  // namespace path

}  // namespace runtime

namespace nonunicode {
// Case-insensitive comparison of two NUL-terminated wide strings: negative, 0 or positive.
int str_cmp_ic(const wchar_t* a, const wchar_t* b);
}  // namespace nonunicode
