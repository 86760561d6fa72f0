// The parameters of a received command: splitting and dequoting, and the check of their count.
#pragma once

#include <string>
#include <vector>

#include <boost/range/iterator_range_core.hpp>

namespace network::proto {

enum check_param_number_operation : unsigned {
  exactly = 0,
  at_least = 1,
  one_of = 2,  // `wanted` or `wanted2`
  no_more_than = 3,
};

// Splits at runs of blanks (ignoring blanks at both ends) and dequotes every parameter
// ("%Z" is an empty one); with `fix_utf8` invalid UTF-8 in a parameter is replaced.
std::vector<std::string> split_and_dequote_params(const boost::iterator_range<const char*>& params, bool fix_utf8);

// Raises text_protocol_error ("command %s wants ...") when `received` does not fit.
void check_param_number(unsigned wanted, unsigned received, const char* command, check_param_number_operation operation,
                        unsigned wanted2);

// `singular` for a count of 1, else `plural`.
const char* plural_suffix(unsigned count, const char* plural, const char* singular);

}  // namespace network::proto
