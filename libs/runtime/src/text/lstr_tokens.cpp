// Tokenising and splitting of views. Every token is a view into the bytes of the view it was
// taken from; the exact edge behaviour (missing delimiter, delimiter at the far end, empty
// pieces) is what callers rely on when they parse incomplete protocol lines.
#include <deque>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"
#include "text/lstr_internal.h"

namespace runtime {

namespace {

using text_detail::ic_same;
using text_detail::k_not_found;

// Last occurrence of `what` (non-empty) in `in`, or k_not_found.
uint32_t r_find_word(const lstr_t& in, const lstr_t& what, bool ic) noexcept {
  if (what.length > in.length) return k_not_found;
  for (uint32_t i = in.length - what.length + 1; i != 0; --i) {
    const char* p = in.data + (i - 1);
    if (ic ? ic_same(p, what.data, what.length) : std::char_traits<char>::compare(p, what.data, what.length) == 0)
      return i - 1;
  }
  return k_not_found;
}

// The delimiter is absent: a required one leaves the view as it is and gives the null token;
// otherwise the whole view is the token and the view is left empty at its end (front forms)
// or at its start (back forms).
lstr_t absent(lstr_t& view, bool required, bool at_end) noexcept {
  if (required) return lstr_t();
  const lstr_t token = view;
  view = lstr_t(at_end ? view.data + view.length : view.data, 0);
  return token;
}

// Token before a delimiter found at `pos` whose bytes end at `after`.
lstr_t cut_front(lstr_t& view, uint32_t pos, uint32_t after) noexcept {
  const lstr_t token(view.data, pos);
  view = lstr_t(view.data + after, view.length - after);
  return token;
}

// Token after a delimiter that starts at `start` and ends just before `pos`.
lstr_t cut_back(lstr_t& view, uint32_t start, uint32_t pos) noexcept {
  const lstr_t token(view.data + pos, view.length - pos);
  view = lstr_t(view.data, start);
  return token;
}

lstr_t word_by_set(lstr_t& view, const lstr_t& set, bool required) noexcept {
  if (view.length == 0) return lstr_t();
  if (set.length == 0) return absent(view, required, true);
  const text_detail::byte_set bytes(set);
  uint32_t pos = 0;
  while (pos < view.length && !bytes.has(view.data[pos])) ++pos;
  if (pos == view.length) return absent(view, required, true);
  uint32_t after = pos + 1;
  while (after < view.length && bytes.has(view.data[after])) ++after;
  if (after == view.length && required) {
    // The run of delimiters reaches the end: nothing follows, so the delimiter does not
    // count; the view keeps only the token's bytes for the next attempt.
    view.length = pos;
    return lstr_t();
  }
  return cut_front(view, pos, after);
}

lstr_t front_word_word(lstr_t& view, const lstr_t& delimiter, bool required, bool ic) noexcept {
  if (delimiter.length == 0) return absent(view, false, true);
  const uint32_t pos = ic ? view.find_word_ic(delimiter) : view.find_word(delimiter);
  if (pos == k_not_found) return absent(view, required, true);
  return cut_front(view, pos, pos + delimiter.length);
}

lstr_t back_word_word(lstr_t& view, const lstr_t& delimiter, bool required, bool ic) noexcept {
  if (delimiter.length == 0) return absent(view, false, false);
  const uint32_t pos = r_find_word(view, delimiter, ic);
  if (pos == k_not_found) return absent(view, required, false);
  return cut_back(view, pos, pos + delimiter.length);
}

template <class Container>
void push(Container& out, const lstr_t& token) {
  using value_type = typename Container::value_type;
  if constexpr (std::is_same_v<value_type, lstr_t>) {
    out.push_back(token);
  } else if constexpr (std::is_same_v<Container, std::set<std::string>>) {
    out.insert(token.to_string());
  } else {
    out.push_back(token.to_string());
  }
}

const lstr_t& effective_set(const lstr_t& set) noexcept { return set.length != 0 ? set : consts::lstr_WS; }

}  // namespace

lstr_t lstr_t::word(char delimiter, bool required) noexcept {
  if (length == 0) return lstr_t();
  const uint32_t pos = find(delimiter);
  if (pos == k_not_found) return absent(*this, required, true);
  return cut_front(*this, pos, pos + 1);
}

lstr_t lstr_t::word(const lstr_t& set, bool required) noexcept { return word_by_set(*this, set, required); }

lstr_t lstr_t::word(unsigned n) noexcept {
  const uint32_t k = n < length ? n : length;
  return cut_front(*this, k, k);
}

lstr_t lstr_t::word_by_eol(bool required) noexcept { return word_by_set(*this, lstr_t("\r\n", 2), required); }

lstr_t lstr_t::word_word(const lstr_t& delimiter, bool required) noexcept {
  return front_word_word(*this, delimiter, required, false);
}

lstr_t lstr_t::word_word_ic(const lstr_t& delimiter, bool required) noexcept {
  return front_word_word(*this, delimiter, required, true);
}

lstr_t lstr_t::r_word(char delimiter, bool required) noexcept {
  if (length == 0) return lstr_t();
  const uint32_t pos = r_find(delimiter);
  if (pos == k_not_found) return absent(*this, required, false);
  return cut_back(*this, pos, pos + 1);
}

lstr_t lstr_t::r_word(const lstr_t& set, bool required) noexcept {
  if (length == 0) return lstr_t();
  if (set.length == 0) return absent(*this, required, false);
  const text_detail::byte_set bytes(set);
  uint32_t end = length;  // one past the last delimiter byte
  while (end != 0 && !bytes.has(data[end - 1])) --end;
  if (end == 0) return absent(*this, required, false);
  uint32_t start = end - 1;
  while (start != 0 && bytes.has(data[start - 1])) --start;
  if (start == 0 && required) {
    // The run reaches the start: nothing stands before it, so the delimiter does not count.
    data += end;
    length -= end;
    return lstr_t();
  }
  return cut_back(*this, start, end);
}

lstr_t lstr_t::r_word_word(const lstr_t& delimiter, bool required) noexcept {
  return back_word_word(*this, delimiter, required, false);
}

lstr_t lstr_t::r_word_word_ic(const lstr_t& delimiter, bool required) noexcept {
  return back_word_word(*this, delimiter, required, true);
}

void lstr_t::skip_words(lstr_t& view, unsigned n, char c) noexcept {
  for (; n != 0; --n) {
    drop(view, c);
    if (view.length == 0) return;
    const uint32_t pos = view.find(c);
    const uint32_t after = pos == k_not_found ? view.length : pos + 1;
    view = lstr_t(view.data + after, view.length - after);
    if (view.length == 0) return;
  }
}

template <class Container>
void lstr_t::split(Container& out, char delimiter, bool skip_leading) const {
  lstr_t rest = *this;
  if (skip_leading) drop(rest, delimiter);
  while (rest.length != 0) push(out, rest.word(delimiter, false));
}

template <class Container>
void lstr_t::split(Container& out, const lstr_t& set, bool skip_leading) const {
  const lstr_t& delimiters = effective_set(set);
  lstr_t rest = *this;
  if (skip_leading) drop(rest, delimiters);
  while (rest.length != 0) push(out, rest.word(delimiters, false));
}

unsigned lstr_t::splited_words(const lstr_t& set, bool skip_leading) const noexcept {
  const lstr_t& delimiters = effective_set(set);
  lstr_t rest = *this;
  if (skip_leading) drop(rest, delimiters);
  unsigned n = 0;
  for (; rest.length != 0; ++n) rest.word(delimiters, false);
  return n;
}

// The containers the split family serves.
template void lstr_t::split(std::deque<std::string>&, char, bool) const;
template void lstr_t::split(std::deque<lstr_t>&, const lstr_t&, bool) const;
template void lstr_t::split(std::deque<lstr_t>&, char, bool) const;
template void lstr_t::split(std::list<std::string>&, char, bool) const;
template void lstr_t::split(std::list<lstr_t>&, const lstr_t&, bool) const;
template void lstr_t::split(std::list<lstr_t>&, char, bool) const;
template void lstr_t::split(std::set<std::string>&, char, bool) const;
template void lstr_t::split(std::vector<std::string>&, char, bool) const;
template void lstr_t::split(std::vector<lstr_t>&, const lstr_t&, bool) const;
template void lstr_t::split(std::vector<lstr_t>&, char, bool) const;

}  // namespace runtime
