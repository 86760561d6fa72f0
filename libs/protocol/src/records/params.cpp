/*
 * Helpers for text command parameters: splitting a parameter string into dequoted tokens and
 * checking how many were received. The caller chooses the operation that counts are checked
 * against. Errors are raised as text protocol errors, with messages built using plural_suffix.
 */
#include "protocol/records/params.h"

#include <cstddef>

#include "protocol/records/errors.h"
#include "runtime/text/lstr.h"
#include "runtime/text/quote.h"
#include "unicode/unicode.h"

namespace network::proto {

std::vector<std::string> split_and_dequote_params(const boost::iterator_range<const char*>& params, bool fix_utf8) {
  std::vector<std::string> out;
  runtime::lstr_t rest(params.begin(), static_cast<std::uint32_t>(params.size()));
  // Spaces are trimmed from both ends before splitting; an empty input gives an empty vector.
  runtime::lstr_t::drop(rest, ' ');
  runtime::lstr_t::r_drop(rest, ' ');
  while (rest.length != 0) {
    // The loop ends only because word takes the token off the front of rest; drop then skips the
    // spaces before the next token.
    const runtime::lstr_t token = rest.word(' ', false);
    runtime::dequote_string(token, out.emplace_back());
    // Invalid UTF-8 is replaced after dequoting, so the replacement applies to the decoded text.
    if (fix_utf8) unicode::replace_invalid_utf8(out.back());
    runtime::lstr_t::drop(rest, ' ');
  }
  return out;
}

void check_param_number(unsigned wanted, unsigned received, const char* command, check_param_number_operation operation,
                        unsigned wanted2) {
  using exceptions_namespace::text_protocol_error;
  const auto w = static_cast<std::size_t>(wanted);
  const auto r = static_cast<std::size_t>(received);
  switch (operation) {
    case exactly:
      if (received != wanted)
        text_protocol_error::raise("command %s wants %zu parameter%s instead of %zu received", command, w,
                                   plural_suffix(wanted, "s", ""), r);
      return;
    case at_least:
      if (received < wanted)
        text_protocol_error::raise("command %s wants at least %zu parameter%s instead of %zu received", command, w,
                                   plural_suffix(wanted, "s", ""), r);
      return;
    case one_of:
      // wanted2 is read only here. With wanted 2, wanted2 4 and 3 received, the command is
      // refused.
      if (received != wanted && received != wanted2)
        text_protocol_error::raise("command %s wants %zu or %zu parameters instead of %zu received", command, w,
                                   static_cast<std::size_t>(wanted2), r);
      return;
    case no_more_than:
      if (received > wanted)
        text_protocol_error::raise("command %s wants no more than %zu parameters instead of %zu received", command, w,
                                   r);
      return;
  }
  // Reached only for an operation value outside the four handled cases.
  text_protocol_error::raise("invalid parameters of \"%s\" command because of unknown operation %u specified", command,
                             static_cast<unsigned>(operation));
}

const char* plural_suffix(unsigned count, const char* plural, const char* singular) {
  // A count of 1 takes the singular form; 0 and every other count take the plural, as in "wants 0
  // parameters".
  return count == 1 ? singular : plural;
}

}  // namespace network::proto
