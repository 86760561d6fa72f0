/*
 * Wraps an OpenSSL BIGNUM in a value type whose arithmetic stays within 128 bits. Each number owns
 * one BIGNUM, which is freed on destruction and left null by a move. Whole-number add, sub, mul,
 * exp and left shift reduce modulo `maximum` (2^128 − 1) through BN_mod_* calls, each with its own
 * context. The word forms use plain OpenSSL word calls and then normalize; division, remainder and
 * right shift are not reduced. Bitwise operations split magnitudes into little-endian 32-bit
 * words, combine them and write them back, and every OpenSSL failure becomes a bignum_exception
 * carrying the pending SSL error text.
 */
#include "runtime/big/number.h"

#include "big/access.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/ssl/ssl_utils.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace runtime::big {

namespace {

// Turns the pending OpenSSL error into a bignum_exception naming the operation.
[[noreturn]] void fail(const char* operation) {
  exceptions_namespace::bignum_exception::raise("unable to complete '%s' operation because of %s",
                                                operation, runtime::ssl::ssl_error().c_str());
}

// OpenSSL calls here report success as 1; any other result, 0 included, is treated as failure.
void check(int result, const char* operation) {
  if (result != 1) fail(operation);
}

BIGNUM* new_bignum(const char* operation) {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) fail(operation);
  return bn;
}

// A big-number context for one operation.
class context {
 public:
  context() : ctx_(BN_CTX_new()) {
    if (ctx_ == nullptr)
      exceptions_namespace::bignum_exception::raise("no enough memory for number context");
  }
  ~context() { BN_CTX_free(ctx_); }
  context(const context&) = delete;
  context& operator=(const context&) = delete;
  operator BN_CTX*() const { return ctx_; }

 private:
  BN_CTX* ctx_;
};

// Every modular operation reduces by maximum, 2^128 − 1, so BN_mod_* results lie below it.
const BIGNUM* modulus() { return number_access::bn(maximum); }

// After a word operation: a negative value is an error unless its magnitude exceeds the
// maximum (then only the magnitude is reduced); a value above the maximum is reduced.
void normalize(BIGNUM* v) {
  const BIGNUM* m = modulus();
  // Example: 0 sub(1) gives −1, whose magnitude 1 is not above the maximum, so it raises; a
  // negative magnitude above the maximum is reduced with the sign cleared for BN_mod and set again
  // afterwards.
  if (BN_is_negative(v)) {
    BN_set_negative(v, 0);
    const bool reducible = BN_cmp(v, m) > 0;
    BN_set_negative(v, 1);
    if (!reducible) fail("normalize");
    context ctx;
    BN_set_negative(v, 0);
    check(BN_mod(v, v, m, ctx), "normalize");
    BN_set_negative(v, 1);
  } else if (BN_cmp(v, m) > 0) {
    // Example: maximum + 5 is 2^128 + 4, which reduces to 5; a value equal to the maximum is kept
    // as it is.
    context ctx;
    check(BN_mod(v, v, m, ctx), "normalize");
  }
}

// The magnitude as little-endian 32-bit words.
struct words_t {
  std::uint32_t word[16];
  unsigned count;
};

// The operations keep values within 128 bits; anything longer than 16 words reads as zero words
// rather than overrunning the buffer.
words_t words_of(const BIGNUM* v) {
  words_t w{};
  // The word count rounds the bit length up: a 33-bit value takes 2 words and zero takes none.
  w.count = std::min<unsigned>((BN_num_bits(v) + 31) / 32, 16);
  unsigned char bytes[sizeof w.word] = {};
  // BN_bn2lebinpad writes exactly count * 4 bytes, low byte first, padding the top with zeros.
  BN_bn2lebinpad(v, bytes, static_cast<int>(w.count * 4));
  for (unsigned i = 0; i < w.count; ++i)
    w.word[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
  return w;
}

void set_words(BIGNUM* v, const words_t& w, const char* operation) {
  unsigned char bytes[sizeof w.word];
  for (unsigned i = 0; i < w.count; ++i)
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(w.word[i] >> (8 * b));
  // Only count * 4 bytes are read, so count 0 yields zero; the result is never negative.
  if (BN_lebin2bn(bytes, static_cast<int>(w.count * 4), v) == nullptr) fail(operation);
}

template <typename Op>
void bitwise(BIGNUM* a, const BIGNUM* b, Op op, const char* operation) {
  words_t x = words_of(a);
  const words_t y = words_of(b);
  const unsigned n = std::max(x.count, y.count);
  // The shorter operand is padded with zero words. Example: OR of 0xFF (1 word) and 0x100000000 (2
  // words) gives words 0xFF and 1, that is 0x1000000FF; the sign of either input is dropped.
  for (unsigned i = 0; i < n; ++i)
    x.word[i] = op(i < x.count ? x.word[i] : 0u, i < y.count ? y.word[i] : 0u);
  x.count = n;
  set_words(a, x, operation);
}

}  // namespace

number::number() : bn_(new_bignum("set_to_zero")) {}

number::number(w word) : bn_(new_bignum("set_word")) {
  // The destructor does not run when a constructor throws, so the BIGNUM is freed here before
  // raising.
  if (BN_set_word(bn_, word.value) != 1) {
    BN_free(bn_);
    fail("set_word");
  }
}

number::number(const number& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) fail("copy");
}

number::number(number&& other) noexcept : bn_(other.bn_) { other.bn_ = nullptr; }

number::~number() { BN_free(bn_); }

number& number::operator=(const number& other) { return assign(other); }

// Swapping hands the old BIGNUM to `other`, whose destructor frees it.
number& number::operator=(number&& other) noexcept {
  swap(other);
  return *this;
}

void number::swap(number& other) noexcept { std::swap(bn_, other.bn_); }

number& number::assign(const number& other) {
  if (this != &other) {
    // A moved-from target has no BIGNUM, so one is allocated before copying.
    if (bn_ == nullptr) bn_ = new_bignum("copy");
    if (BN_copy(bn_, other.bn_) == nullptr) fail("copy");
  }
  return *this;
}

number& number::assign(std::uint32_t word) {
  if (bn_ == nullptr) bn_ = new_bignum("set_word");
  check(BN_set_word(bn_, word), "set_word");
  return *this;
}

// The in-place forms pass *this as both the result and the first operand of the three-operand
// form.
number& number::add(const number& b) {
  add(*this, *this, b);
  return *this;
}
number& number::sub(const number& b) {
  sub(*this, *this, b);
  return *this;
}
number& number::mul(const number& b) {
  mul(*this, *this, b);
  return *this;
}

void number::add(number& r, const number& a, const number& b) {
  context ctx;
  check(BN_mod_add(r.bn_, a.bn_, b.bn_, modulus(), ctx), "add");
}

void number::sub(number& r, const number& a, const number& b) {
  context ctx;
  // BN_mod_sub returns a non-negative result: 3 − 5 gives 2^128 − 3.
  check(BN_mod_sub(r.bn_, a.bn_, b.bn_, modulus(), ctx), "sub");
}

void number::mul(number& r, const number& a, const number& b) {
  context ctx;
  check(BN_mod_mul(r.bn_, a.bn_, b.bn_, modulus(), ctx), "mul");
}

void number::exp(number& r, const number& a, const number& b) {
  context ctx;
  check(BN_mod_exp(r.bn_, a.bn_, b.bn_, modulus(), ctx), "exp");
}

number& number::add(std::uint32_t word) {
  // Plain word addition can pass the maximum, and normalize folds it back, so maximum add(1) gives
  // 1.
  check(BN_add_word(bn_, word), "add_word");
  normalize(bn_);
  return *this;
}

number& number::sub(std::uint32_t word) {
  check(BN_sub_word(bn_, word), "sub_word");
  normalize(bn_);
  return *this;
}

number& number::mul(std::uint32_t word) {
  check(BN_mul_word(bn_, word), "mul_word");
  normalize(bn_);
  return *this;
}

number& number::div(const number& b) {
  div(*this, *this, b);
  return *this;
}

void number::div(number& r, const number& a, const number& b) {
  context ctx;
  // Only the truncated quotient is kept, and it is not reduced; a zero divisor makes BN_div fail
  // and raise.
  check(BN_div(r.bn_, nullptr, a.bn_, b.bn_, ctx), "div");
}

number& number::div(std::uint32_t word) {
  // BN_div_word leaves the quotient in place and returns the remainder, or all ones on error such
  // as a zero divisor.
  if (BN_div_word(bn_, word) == static_cast<BN_ULONG>(-1)) fail("div_word");
  return *this;
}

number& number::rem(const number& b) {
  rem(*this, *this, b);
  return *this;
}

void number::rem(number& r, const number& a, const number& b) {
  context ctx;
  check(BN_div(nullptr, r.bn_, a.bn_, b.bn_, ctx), "rem");
}

number& number::rem(std::uint32_t word) {
  // The value is replaced by its remainder: 17 rem(5) gives 2.
  const BN_ULONG remainder = BN_mod_word(bn_, word);
  if (remainder == static_cast<BN_ULONG>(-1)) fail("mod_word");
  check(BN_set_word(bn_, remainder), "set_word");
  return *this;
}

number& number::lshift(unsigned bits) {
  context ctx;
  // Shifting modulo 2^128 − 1 carries bits past bit 127 round to the bottom: 2^127 shifted by 1
  // gives 1.
  check(BN_mod_lshift(bn_, bn_, static_cast<int>(bits), modulus(), ctx), "lshift");
  return *this;
}

number number::lessless(unsigned bits) const {
  number r;
  context ctx;
  check(BN_mod_lshift(r.bn_, bn_, static_cast<int>(bits), modulus(), ctx), "lshift");
  return r;
}

number& number::rshift(unsigned bits) {
  // Right shifts are not reduced; bits shifted out are lost.
  check(BN_rshift(bn_, bn_, static_cast<int>(bits)), "rshift");
  return *this;
}

number number::greatgreat(unsigned bits) const {
  number r;
  check(BN_rshift(r.bn_, bn_, static_cast<int>(bits)), "rshift");
  return r;
}

number& number::band(const number& b) {
  bitwise(bn_, b.bn_, [](std::uint32_t x, std::uint32_t y) { return x & y; }, "set_word");
  return *this;
}

number& number::bor(const number& b) {
  bitwise(bn_, b.bn_, [](std::uint32_t x, std::uint32_t y) { return x | y; }, "set_word");
  return *this;
}

number& number::bxor(const number& b) {
  bitwise(bn_, b.bn_, [](std::uint32_t x, std::uint32_t y) { return x ^ y; }, "set_word");
  return *this;
}

// Only the words the value occupies are inverted: 5 (one word) gives 0xFFFFFFFA, and zero, with no
// words, stays 0.
number number::neg() const {
  words_t x = words_of(bn_);
  for (unsigned i = 0; i < x.count; ++i) x.word[i] = ~x.word[i];
  number r;
  set_words(r.bn_, x, "set_word");
  return r;
}

number number::minus() const {
  number r(*this);
  BN_set_negative(r.bn_, !BN_is_negative(bn_));
  return r;
}

bool number::eq(const number& b) const { return BN_cmp(bn_, b.bn_) == 0; }
bool number::great(const number& b) const { return BN_cmp(bn_, b.bn_) > 0; }
bool number::greateq(const number& b) const { return BN_cmp(bn_, b.bn_) >= 0; }
bool number::less(const number& b) const { return BN_cmp(bn_, b.bn_) < 0; }
bool number::lesseq(const number& b) const { return BN_cmp(bn_, b.bn_) <= 0; }
bool number::eq(std::uint32_t word) const { return BN_is_word(bn_, word) == 1; }
bool number::is_zero() const { return BN_is_zero(bn_) == 1; }

std::uint32_t number::word_value() const {
  // Up to 64 bits, BN_get_word returns the whole value and the cast keeps its low 32 bits; longer
  // values take the remainder by 2^32, the same low 32 bits of the magnitude. Example: 0x100000005
  // gives 5.
  if (BN_num_bits(bn_) <= 64) return static_cast<std::uint32_t>(BN_get_word(bn_));
  return static_cast<std::uint32_t>(BN_mod_word(bn_, static_cast<BN_ULONG>(1) << 32));
}

void number::dump(char* buffer, unsigned size) const {
  // Zero prints as "0"; the buffer fits 16 words of 8 hex digits plus the terminator.
  char text[sizeof(words_t::word) * 2 + 1] = "0";
  std::size_t length = 1;
  if (!BN_is_zero(bn_)) {
    const words_t x = words_of(bn_);
    // Words go out lowest first, 8 upper-case digits each: 0x100000002 dumps as
    // "0000000200000001".
    for (unsigned i = 0; i < x.count; ++i)
      std::snprintf(text + 8 * i, sizeof text - 8 * i, "%08X", static_cast<unsigned>(x.word[i]));
    length = 8 * x.count;
  }
  // The text is cut to size − 1 characters and then terminated.
  const std::size_t n = std::min<std::size_t>(length, size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

max_number::max_number() : number(w{0xFFFFFFFFu}) {
  // Three rounds of shifting by 32 and adding 0xFFFFFFFF extend the first word to four all-ones
  // words: 128 one bits, 2^128 − 1.
  for (int i = 0; i < 3; ++i) {
    check(BN_lshift(number_access::bn(*this), number_access::bn(*this), 32), "lshift");
    check(BN_add_word(number_access::bn(*this), 0xFFFFFFFFu), "set_word");
  }
}

// Built right after the load-time set-up and ahead of every other static object of the library,
// so that any of them may use big numbers.
__attribute__((init_priority(102))) const max_number maximum;

}  // namespace runtime::big
