// Arbitrary bytes as the records and parameters of protocol commands: an administrator's
// message, the APPCONTROL parameters, a parameter text split and dequoted, and the text as
// tokens read as numbers. A number that is accepted has the value its digits spell, counted
// here without any bound: a value that does not fit its field is never taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/records/admin_message.h"
#include "protocol/records/appctl.h"
#include "protocol/records/params.h"
#include "protocol/records/serialize.h"
#include "runtime/exceptions/exception.h"

namespace {

// The value of a number token as the token form spells it ("0x" hexadecimal, a leading 0
// octal, else decimal after an optional '+'), saturated at 2^128 - 1; the caller knows the
// token was read as a number.
unsigned __int128 spelled(const std::string& token) {
  std::size_t at = token[0] == '+' ? 1 : 0;
  unsigned radix = 10;
  if (token[0] == '0') {
    radix = token.size() >= 2 && (token[1] | 0x20) == 'x' ? 16 : 8;
    at = radix == 16 ? 2 : 1;
  }
  unsigned __int128 value = 0;
  const auto most = ~static_cast<unsigned __int128>(0);
  for (; at < token.size(); ++at) {
    const char c = token[at];
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    value = value > (most - digit) / radix ? most : value * radix + digit;
  }
  return value;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    admin_message_settings_t record(text);
    std::string out;
    record.store(out, '9');
  } catch (const exceptions::impl::exception::shell&) {
  }
  std::vector<std::string> params;
  try {
    params = network::proto::split_and_dequote_params(
        boost::iterator_range<const char*>(text.data(), text.data() + size), true);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    network::proto::appctl::db_generate_params_t record;
    record.deserialize(runtime::lstr_t(text));
    record.serialize();
    check(spelled(params[0]) == record.flags && spelled(params[1]) == record.file_masks);
    check((spelled(params[2]) & 7) == (record.use_hashes0 ? 1u : 0u) + (record.use_hashes1 ? 2u : 0u) +
                                          (record.use_hashes2 ? 4u : 0u) &&
          spelled(params[2]) >> 32 == 0);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    for (unsigned pos = 0; pos < text.size();) {
      const unsigned start = pos;
      const unsigned long long value = network::proto::serialize::get_number(text, pos);
      std::string token;
      unsigned again = start;
      network::proto::serialize::get_string(text, again, token);
      check(spelled(token) == value);
    }
  } catch (const exceptions::impl::exception::shell&) {
  }
  return 0;
}
