#include "server/repository/state/state_listing.h"

#include <cstdint>
#include <typeinfo>
#include <unordered_set>

#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"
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
  for (std::uint32_t i = 0; i < md5.length; ++i) {
    if (from_hex_dig(static_cast<unsigned char>(md5.data[i])) < 0) return false;
  }
  return true;
}

struct header_errors_t {
  const char* from;  // empty text before '-'
  const char* to;    // empty text after it, or an empty full header
};

void parse_listing(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential,
                   const header_errors_t& errors) {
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

  entry_set_t parsed;
  std::unordered_set<std::string> names;
  while (text.length != 0) {
    entry_t::action_t action = entry_t::act_none;
    if (differential) {
      std::uint64_t value = 0;
      if (!read_decimal(text.word(' ', false), entry_t::act_patch, value)) invalid("field 'action' is incorrect");
      action = static_cast<entry_t::action_t>(value);
    }
    const runtime::lstr_t md5 = text.word(' ', false);
    if (md5.length != 32 && md5.length != 1) invalid("field 'file-md5' is incorrect");
    const runtime::lstr_t size_text = text.word(' ', false);
    if (size_text.length == 0) invalid("field 'file-size' is incorrect");
    std::string name = text.word('\n', false).to_string();
    bool z0 = false;
    if (runtime::lstr_t(name).ends_ic(".z0")) {
      name.resize(name.size() - 3);
      z0 = true;
    }
    if (name.empty()) invalid("field 'file-name' is incorrect");
    // Checks beyond the shape of a line: the fields must be usable as they are.
    if (!good_digest(md5)) invalid("field 'file-md5' is incorrect");
    std::uint64_t size = 0;
    if (!read_decimal(size_text, UINT32_MAX, size)) invalid("field 'file-size' is incorrect");
    if (!is_confined_name(name)) invalid("field 'file-name' is incorrect");

    std::string lower = unicode::lower_string(name);
    if (names.count(lower) != 0) {
      parse_exception::raise("invalid state file: same files with different cases \"%s\" -> \"%s\"", name.c_str(),
                             lower.c_str());
    }
    names.insert(lower);
    // The name is final here (its ".z0" already gone): the entry takes it as it is.
    // Listings are mostly in name order: the end is the usual place.
    parsed.insert(parsed.end(), std::make_shared<entry_t>(runtime::sh_string_t(), std::move(name), md5.to_string(),
                                                          static_cast<std::uint32_t>(size), z0, action,
                                                          std::move(lower), false, true));
  }
  entries = std::move(parsed);
}

}  // namespace

void upn_state_2_entries(const std::string& text, revnum_t& revnum, entry_set_t& entries, const gost_keys_t& keys,
                         bool differential) {
  runtime::lstr_t view(text);
  verify_sign(view, keys);
  parse_listing(view, revnum, entries, differential, {"field 'revision' is incorrect", "field 'revision' is incorrect"});
}

void intsrv_state_2_entries(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential) {
  const std::uint32_t trailer = text.length < 32 ? text.length : 32;
  text.length -= trailer;
  runtime::hash::md5_t digest;
  digest.feed(text);
  if (!runtime::lstr_t(digest.finalize().hex_digest()).ic_eq(runtime::lstr_t(text.data + text.length, trailer))) {
    invalid("incorrect signature");
  }
  parse_listing(text, revnum, entries, differential,
                differential ? header_errors_t{"field 'revision1' is incorrect", "field 'revision2' is incorrect"}
                             : header_errors_t{"field 'revision' is incorrect", "field 'revision' is incorrect"});
}

}  // namespace server::repository::utils
