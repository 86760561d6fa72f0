// Unsigned numbers of up to 128 bits over an OpenSSL BIGNUM. Arithmetic with a number operand
// and left shifts work modulo `maximum` = 2^128 - 1; the word operations normalise their result
// (a value above the maximum is reduced, the maximum itself stays); division, remainder, right
// shifts and the bitwise operations do not reduce. Failures raise bignum_exception.
#pragma once

#include <cstdint>

extern "C" struct bignum_st;

namespace runtime::big {

class number {
 public:
  // The argument of the word constructor.
  struct w {
    std::uint32_t value;
  };

  number();
  number(const number& other);
  number(number&& other) noexcept;
  ~number();
  number& operator=(const number& other);
  number& operator=(number&& other) noexcept;

  // A number holding `word`: the public way to the protected word constructor.
  static number from_word(std::uint32_t word) { return number(w{word}); }

  void swap(number& other) noexcept;
  number& assign(const number& other);
  number& assign(std::uint32_t word);

  // Modulo maximum; the results never become negative.
  number& add(const number& b);
  number& sub(const number& b);
  number& mul(const number& b);
  static void add(number& r, const number& a, const number& b);
  static void sub(number& r, const number& a, const number& b);
  static void mul(number& r, const number& a, const number& b);
  static void exp(number& r, const number& a, const number& b);

  // Word operations, normalised; a negative result of `sub` is an error.
  number& add(std::uint32_t word);
  number& addone() { return add(1u); }
  number& sub(std::uint32_t word);
  number& subone() { return sub(1u); }
  number& mul(std::uint32_t word);

  // Truncated division and its remainder, without reduction.
  number& div(const number& b);
  static void div(number& r, const number& a, const number& b);
  number& div(std::uint32_t word);
  number& rem(const number& b);
  static void rem(number& r, const number& a, const number& b);
  number& rem(std::uint32_t word);

  number& lshift(unsigned bits);          // modulo maximum
  number lessless(unsigned bits) const;   // modulo maximum
  number& rshift(unsigned bits);
  number greatgreat(unsigned bits) const;

  // Bitwise over the longer of the two values, word by word.
  number& band(const number& b);
  number& bor(const number& b);
  number& bxor(const number& b);
  // One's complement over the 32-bit words that the value occupies (0 gives 0).
  number neg() const;
  // The value with its sign flipped.
  number minus() const;

  bool eq(const number& b) const;
  bool neq(const number& b) const { return !eq(b); }
  bool great(const number& b) const;
  bool greateq(const number& b) const;
  bool less(const number& b) const;
  bool lesseq(const number& b) const;
  bool eq(std::uint32_t word) const;
  bool neq(std::uint32_t word) const { return !eq(word); }
  bool is_zero() const;
  // The least significant 32-bit word of the magnitude.
  std::uint32_t word_value() const;

  // Eight upper-case hex digits per 32-bit word, least significant word first; "0" for zero.
  // At most size - 1 characters, then a NUL; `size` must be at least 1.
  void dump(char* buffer, unsigned size) const;

 protected:
  explicit number(w word);

 private:
  friend struct number_access;  // the library's own conversions reach the BIGNUM through it
  bignum_st* bn_;
};

// The type of `maximum`: constructing it makes 2^128 - 1.
struct max_number : number {
  max_number();
};

extern const max_number maximum;

}  // namespace runtime::big
