#include "server/repository/state/state_listing.h"

#include <algorithm>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "runtime/text/number.h"
#include "server/repository/entries/digest_text.h"
#include "unicode/unicode.h"

namespace server::repository::utils {
namespace {

using exceptions_namespace::parse_exception;

[[noreturn]] void invalid(const char* what) { parse_exception::raise("invalid state file: %s", what); }

// A decimal field as the strict conversion reads it: a text that is no decimal number raises
// the conversion's own number_format_exception. False when the value is beyond `limit` (at
// most 19 digits: the conversion wraps beyond 64 bits, so longer numbers are never taken).
bool read_decimal(const runtime::lstr_t& text, std::uint64_t limit, std::uint64_t& out) {
  const unsigned long long value =
      runtime::number::conversion::strong::cvt<unsigned long long>(text, 10, typeid(std::uint32_t));
  std::uint32_t first = text.length != 0 && text.data[0] == '+' ? 1 : 0;
  while (first < text.length && text.data[first] == '0') ++first;
  if (text.length - first > 19 || value > limit) return false;
  out = value;
  return true;
}

// "0" (a directory) or 32 hexadecimal digits.
bool good_digest(runtime::lstr_t md5) {
  if (md5.length == 1) return md5.data[0] == '0';
  digest_bytes_t bytes;
  std::uint32_t upper = 0;
  return digest_bytes(std::string_view(md5.data, md5.length), bytes, upper);
}

struct header_errors_t {
  const char* from;  // empty text before '-'
  const char* to;    // empty text after it, or an empty full header
};

// Reads the header line; the revision number goes to `revnum`.
void read_header(runtime::lstr_t& text, revnum_t& revnum, bool differential, const header_errors_t& errors) {
  if (differential) {
    if (text.word('-', false).length == 0) invalid(errors.from);
    const runtime::lstr_t to = text.word('\n', false);
    if (to.length == 0) invalid(errors.to);
    revnum = revnum_t(to, 0);
  } else {
    const runtime::lstr_t header = text.word('\n', false);
    if (header.length == 0) invalid(errors.to);
    revnum = revnum_t(header, 0);
  }
}

// One entry line, read and found usable.
struct line_t {
  entry_t::action_t action = entry_t::act_none;
  runtime::lstr_t md5;
  std::uint32_t size = 0;
  std::string name;  // without its ".z0"
  bool z0 = false;
  std::string lower;
};

// Reads the next line of a listing whose text is not empty yet.
void read_line(runtime::lstr_t& text, bool differential, line_t& line) {
  line.action = entry_t::act_none;
  if (differential) {
    std::uint64_t value = 0;
    if (!read_decimal(text.word(' ', false), entry_t::act_patch, value)) invalid("field 'action' is incorrect");
    line.action = static_cast<entry_t::action_t>(value);
  }
  line.md5 = text.word(' ', false);
  if (line.md5.length != 32 && line.md5.length != 1) invalid("field 'file-md5' is incorrect");
  const runtime::lstr_t size_text = text.word(' ', false);
  if (size_text.length == 0) invalid("field 'file-size' is incorrect");
  const runtime::lstr_t name = text.word('\n', false);
  line.z0 = name.ends_ic(".z0");
  line.name.assign(name.data, line.z0 ? name.length - 3 : name.length);
  if (line.name.empty()) invalid("field 'file-name' is incorrect");
  // Checks beyond the shape of a line: the fields must be usable as they are.
  if (!good_digest(line.md5)) invalid("field 'file-md5' is incorrect");
  std::uint64_t size = 0;
  if (!read_decimal(size_text, UINT32_MAX, size)) invalid("field 'file-size' is incorrect");
  line.size = static_cast<std::uint32_t>(size);
  if (!is_confined_name(line.name)) invalid("field 'file-name' is incorrect");
  line.lower = unicode::lower_string(line.name);
}

// Raises the error of the first line, in listing order, whose lower-case name an earlier line
// of `parsed` (entries in line order) has; nothing when there is none.
void raise_first_repeated(const std::vector<sh_entry_t>& parsed) {
  std::vector<std::uint32_t> lines(parsed.size());
  for (std::uint32_t k = 0; k < lines.size(); ++k) lines[k] = k;
  const auto lower = [&parsed](std::uint32_t line) { return runtime::lstr_t(parsed[line]->namelc()); };
  // Lines of one lower-case name next to each other, each run in listing order.
  std::stable_sort(lines.begin(), lines.end(),
                   [&lower](std::uint32_t a, std::uint32_t b) { return lower(a).lt(lower(b)); });
  std::uint32_t first = UINT32_MAX;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lower(lines[k - 1]).eq(lower(lines[k])) && (k < 2 || !lower(lines[k - 2]).eq(lower(lines[k])))) {
      // The second line of its name is the one a reader in order stops at.
      first = std::min(first, lines[k]);
    }
  }
  if (first == UINT32_MAX) return;
  const entry_t& entry = *parsed[first];
  parse_exception::raise("invalid state file: same files with different cases \"%s\" -> \"%s\"",
                         entry.name().c_str(), entry.namelc().c_str());
}

void parse_listing(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential,
                   const header_errors_t& errors) {
  read_header(text, revnum, differential, errors);
  // The entries in line order; whether two lines have one lower-case name is seen once the
  // lines are read, or once a line is found that cannot be: of the two faults the one of the
  // earlier line is reported, as a reader line by line would.
  std::vector<sh_entry_t> parsed;
  line_t line;
  try {
    while (text.length != 0) {
      read_line(text, differential, line);
      // The name is final here (its ".z0" already gone): the entry takes it as it is.
      parsed.push_back(std::make_shared<entry_t>(runtime::sh_string_t(), std::move(line.name), line.md5.to_string(),
                                                 line.size, line.z0, line.action, std::move(line.lower), false,
                                                 true));
    }
  } catch (const std::exception&) {
    raise_first_repeated(parsed);
    throw;
  }
  raise_first_repeated(parsed);
  entries = entry_set_t(std::move(parsed));
}

// An entry against a line: lower-case name, then size, then digest text.
int compare(const entry_t& entry, const line_t& line) {
  const int by_name = runtime::lstr_t(entry.namelc()).cmp(runtime::lstr_t(line.lower));
  if (by_name != 0) return by_name;
  if (entry.size() != line.size) return entry.size() < line.size ? -1 : 1;
  return compare(entry.digest(), std::string_view(line.md5.data, line.md5.length));
}

const header_errors_t k_upn_errors{"field 'revision' is incorrect", "field 'revision' is incorrect"};

// The trailer of the inter-server form: true when the MD5 text after the listing is its digest.
bool strip_md5_trailer(runtime::lstr_t& text) {
  const std::uint32_t trailer = text.length < 32 ? text.length : 32;
  text.length -= trailer;
  runtime::hash::md5_t digest;
  digest.feed(text);
  return runtime::lstr_t(digest.finalize().hex_digest()).ic_eq(runtime::lstr_t(text.data + text.length, trailer));
}

}  // namespace

std::string listing_digest(const std::string& text) {
  runtime::hash::sha256_t digest;
  digest.feed(runtime::lstr_t(text));
  return digest.finalize().hex_digest();
}

void upn_state_2_entries(const std::string& text, revnum_t& revnum, entry_set_t& entries, const gost_keys_t& keys,
                         bool differential) {
  runtime::lstr_t view(text);
  verify_sign(view, keys);
  parse_listing(view, revnum, entries, differential, k_upn_errors);
}

void intsrv_state_2_entries(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential) {
  if (!strip_md5_trailer(text)) invalid("incorrect signature");
  parse_listing(text, revnum, entries, differential,
                differential ? header_errors_t{"field 'revision1' is incorrect", "field 'revision2' is incorrect"}
                             : k_upn_errors);
}

listing_check_t::listing_check_t(const entry_set_t& entries) : entries_(entries), named_(entries.size()) {}

void listing_check_t::feed(runtime::lstr_t piece) {
  while (good_ && piece.length != 0) {
    const std::uint32_t end = piece.find('\n');
    if (end == 0xFFFFFFFFu) {
      partial_.append(piece.data, piece.length);
      return;
    }
    if (partial_.empty()) {
      line(runtime::lstr_t(piece.data, end));
    } else {
      partial_.append(piece.data, end);
      line(runtime::lstr_t(partial_));
      partial_.clear();
    }
    piece.data += end + 1;
    piece.length -= end + 1;
  }
}

bool listing_check_t::matched(revnum_t& revnum) {
  // The last line may end with the text.
  if (good_ && !partial_.empty()) line(runtime::lstr_t(partial_));
  partial_.clear();
  if (!good_ || !header_ || lines_ == 0 || lines_ != entries_.size()) return false;
  revnum = revnum_;
  return true;
}

void listing_check_t::line(runtime::lstr_t text) {
  // A line is read as the whole listing's reader reads it; what it would refuse, or would read
  // otherwise, ends the agreement, and the listing is then read whole.
  try {
    if (!header_) {
      if (text.length == 0) {
        good_ = false;
        return;
      }
      revnum_ = revnum_t(text, 0);
      header_ = true;
      return;
    }
    line_t line;
    read_line(text, false, line);
    // Lines in the entries' order find theirs next to the last one.
    std::size_t at = next_;
    if (at == entries_.size() || compare(*entries_[at], line) != 0) {
      const auto found = std::lower_bound(entries_.begin(), entries_.end(), line,
                                          [](const sh_entry_t& e, const line_t& l) { return compare(*e, l) < 0; });
      if (found == entries_.end() || compare(**found, line) != 0) {
        good_ = false;
        return;
      }
      at = static_cast<std::size_t>(found - entries_.begin());
    }
    // Entries of one lower-case name are neighbours: no line may have named any of them.
    std::size_t first = at;
    while (first != 0 && entries_[first - 1]->namelc() == line.lower) --first;
    for (std::size_t k = first; k != entries_.size() && entries_[k]->namelc() == line.lower; ++k) {
      if (named_[k]) {
        good_ = false;
        return;
      }
    }
    named_[at] = true;
    next_ = at + 1;
    ++lines_;
  } catch (const std::exception&) {
    good_ = false;
  }
}

}  // namespace server::repository::utils
