/*
 * Keeps a week of time slots as a bit array, one bit per slot of Minutes minutes, packed into
 * 32-bit words. init fills it from a string of '0' and '1' characters, or from an infinity or NaN
 * word that means every slot; to_string writes the '0'/'1' form back. calc_point turns a day, hour
 * and minute into the slot index that set, clear and is_set take, and each of these checks the
 * index first. Bits past the last slot are kept clear, so equality, is_set(), is_clear() and the
 * bitwise operators can work on whole words.
 */
#include "protocol/timemap/timemap.h"

#include "runtime/exceptions/kinds.h"

namespace network::proto::timemap {
namespace {

using ::exceptions_namespace::BUG_exception;

// Texts that mark every point.
constexpr runtime::lstr_t k_all_words[] = {"+inf", "inf", "-inf", "+nan", "nan", "-nan"};

// Compares two strings ignoring ASCII letter case only; other bytes must match exactly, and
// strings of different length never match.
bool ascii_ic_eq(runtime::lstr_t a, runtime::lstr_t b) {
  if (a.length != b.length) return false;
  for (std::uint32_t i = 0; i < a.length; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a.data[i]) != lower(b.data[i])) return false;
  }
  return true;
}

}  // namespace

template <int Minutes>
void impl<Minutes>::init(runtime::lstr_t text) {
  // A shorter text is allowed: the slots it does not reach stay clear.
  if (text.length > points) BUG_exception::raise("map length %u greater than %u limit", text.length, points);
  // Any of these words, in any letter case, such as "INF", sets every slot instead of being read
  // as bits.
  for (const runtime::lstr_t& word : k_all_words) {
    if (ascii_ic_eq(text, word)) {
      clear(true);
      return;
    }
  }
  clear(false);
  for (std::uint32_t p = 0; p < text.length; ++p) {
    const char c = text.data[p];
    // Slot p is bit p % 32 of word p / 32, so slot 37 is bit 5 of word 1.
    if (c == '1')
      bits_[p / 32] |= 1u << (p % 32);
    else if (c != '0')
      BUG_exception::raise("invalid character %%%02x at position %u", static_cast<unsigned char>(c), p);
  }
}

template <int Minutes>
std::string impl<Minutes>::to_string() const {
  std::string out;
  to_string(out);
  return out;
}

template <int Minutes>
void impl<Minutes>::to_string(std::string& out) const {
  out.reserve(out.size() + points);
  for (unsigned p = 0; p < points; ++p) out += _is_set(static_cast<int>(p)) ? '1' : '0';
}

template <int Minutes>
int impl<Minutes>::calc_point(int day, int hour, int minute) {
  // The unsigned casts also reject negative values, because they wrap to large numbers.
  if (static_cast<unsigned>(day) > 6) BUG_exception::raise("invalid day %d", day);
  if (static_cast<unsigned>(hour) > 23) BUG_exception::raise("invalid hour %d", hour);
  if (static_cast<unsigned>(minute) > 59) BUG_exception::raise("invalid minute %d", minute);
  // Minutes from the start of day 0, divided down to a slot: day 1 at 02:30 with 15-minute slots
  // gives (30 + 120 + 1440) / 15 = 106.
  return (minute + hour * 60 + day * 1440) / Minutes;
}

template <int Minutes>
void impl<Minutes>::check_point(int point) const {
  if (static_cast<unsigned>(point) >= points)
    BUG_exception::raise("point %u greater than %u limit", static_cast<unsigned>(point), points);
}

template <int Minutes>
void impl<Minutes>::set(int point) {
  check_point(point);
  bits_[point / 32] |= 1u << (point % 32);
}

template <int Minutes>
void impl<Minutes>::clear(int point) {
  check_point(point);
  bits_[point / 32] &= ~(1u << (point % 32));
}

template <int Minutes>
void impl<Minutes>::clear(bool all) noexcept {
  for (std::uint32_t& word : bits_) word = all ? ~0u : 0u;
  // The bits beyond the last point stay clear, so that whole words compare.
  if constexpr (points % 32 != 0) bits_[words - 1] &= (1u << (points % 32)) - 1;
}

template <int Minutes>
bool impl<Minutes>::is_set(int point) const {
  check_point(point);
  // _is_set skips the range check that was just done.
  return _is_set(point);
}

template <int Minutes>
bool impl<Minutes>::is_set() const noexcept {
  // Whole-word equality with an all-set map holds only because the bits past the last slot are
  // clear in both maps.
  return *this == impl(true);
}

template <int Minutes>
bool impl<Minutes>::is_clear() const noexcept {
  return *this == impl(false);
}

template <int Minutes>
impl<Minutes> impl<Minutes>::operator~() const noexcept {
  // XOR with an all-set map flips each slot; if that map keeps its tail bits clear, the result
  // keeps them clear too.
  return impl(true) ^= *this;
}

template <int Minutes>
impl<Minutes>& impl<Minutes>::operator&=(const impl& other) noexcept {
  for (unsigned i = 0; i < words; ++i) bits_[i] &= other.bits_[i];
  return *this;
}

template <int Minutes>
impl<Minutes>& impl<Minutes>::operator|=(const impl& other) noexcept {
  for (unsigned i = 0; i < words; ++i) bits_[i] |= other.bits_[i];
  return *this;
}

template <int Minutes>
impl<Minutes>& impl<Minutes>::operator^=(const impl& other) noexcept {
  for (unsigned i = 0; i < words; ++i) bits_[i] ^= other.bits_[i];
  return *this;
}

template <int Minutes>
bool impl<Minutes>::operator==(const impl& other) const noexcept {
  for (unsigned i = 0; i < words; ++i)
    if (bits_[i] != other.bits_[i]) return false;
  return true;
}

// Only the 15-minute map is compiled here; any other Minutes value would need its own
// instantiation.
template class impl<15>;

}  // namespace network::proto::timemap
