/*
 * Reads and appends space-separated tokens using a cursor. get_string and get_number take the
 * token at pos and move pos past its single trailing space. set_string and set_number append
 * without any separator, leaving the spaces to the caller.
 */
#include "protocol/records/serialize.h"

#include <typeinfo>

#include "records/token_number.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"

namespace network::proto {

namespace serialize {

void get_string(const std::string& text, unsigned& pos, std::string& out) {
  if (pos >= text.size()) ::exceptions_namespace::parse_exception::raise("EOS before string detected");
  std::size_t end = text.find(' ', pos);
  // A space at pos means an empty token, as with a leading space or two spaces in a row.
  if (end == pos) ::exceptions_namespace::parse_exception::raise("empty quotted string");
  if (end == std::string::npos) end = text.size();
  const runtime::lstr_t token(text.data() + pos, static_cast<std::uint32_t>(end - pos));
  // Moves past one space only. For "3 a" and pos 0, the token is "3" and pos becomes 2; the last
  // token leaves pos at the text's size.
  pos = static_cast<unsigned>(end < text.size() ? end + 1 : end);
  runtime::dequote_string(token, out);
}

unsigned long long get_number(const std::string& text, unsigned& pos) {
  std::string token;
  get_string(text, pos, token);
  try {
    // A value beyond 64 bits fails the conversion and is raised again as a parse exception.
    return token_number(token, 64, typeid(unsigned long long));
  } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
    ::exceptions_namespace::parse_exception::raise_because(e, "unable to convert \"%s\" to number", token.c_str());
  }
}

void set_string(std::string& text, const std::string& value) {
  runtime::quote_string(value.data(), static_cast<unsigned>(value.size()), text);
}

void set_number(std::string& text, unsigned long long value) { runtime::add_number_to_string(value, text); }

}  // namespace serialize

std::string quote(const char* begin, const char* end) {
  std::string out;
  runtime::quote_string(begin, static_cast<unsigned>(end - begin), out);
  return out;
}

std::string dequote(const runtime::lstr_t& token) {
  std::string out;
  runtime::dequote_string(token, out);
  return out;
}

}  // namespace network::proto
