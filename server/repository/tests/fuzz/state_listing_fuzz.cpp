// The state listing reader on arbitrary text. The input gets the inter-server trailer (its
// MD5) so that every input reaches the parser; the first byte chooses the differential form. A
// listing is read or refused with parse_exception, the number conversion's error for a size or
// action that is no decimal number, or the revision number's repository_exception. A full
// listing is also read a piece at a time against the entries of the whole reading: the two
// readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/state/state_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool differential = (data[0] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  runtime::hash::md5_t digest;
  digest.feed(text);
  text += digest.finalize().hex_digest();
  server::repository::revnum_t revnum;
  server::repository::entry_set_t entries;
  bool parsed = false;
  try {
    server::repository::utils::intsrv_state_2_entries(text, revnum, entries, differential);
    parsed = true;
  } catch (const exceptions_namespace::parse_exception::shell&) {
  } catch (const exceptions_namespace::number_format_exception::shell&) {
  } catch (const exceptions_namespace::repository_exception::shell&) {
  }
  if (!differential) {
    // Read a piece at a time against the entries the whole reading gave, the listing agrees
    // with them exactly when it was read into some; one that was refused agrees with none.
    server::repository::utils::listing_check_t check(entries);
    const std::size_t piece = 1 + data[0] / 2 % 61;
    const std::size_t body = size - 1;
    for (std::size_t at = 0; at < body; at += piece) {
      check.feed(runtime::lstr_t(text.data() + at, static_cast<std::uint32_t>(std::min(piece, body - at))));
    }
    server::repository::revnum_t listed;
    const bool matched = check.matched(listed);
    if (matched != (parsed && !entries.empty()) || (matched && listed != revnum)) __builtin_trap();
  }
  return 0;
}
