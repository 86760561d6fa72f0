/*
 * Reads and writes the argument text of the APPCONTROL command: exactly four space-separated
 * parameters. The first three are unsigned 32-bit numbers and the last is quoted text; the third
 * number packs three flags into its low bits. deserialize and serialize are inverses, except that
 * bits above the third in that number are dropped.
 */
#include "protocol/records/appctl.h"

#include <typeinfo>

#include "protocol/records/errors.h"
#include "protocol/records/params.h"
#include "records/token_number.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"

namespace network::proto::appctl {
namespace {

constexpr const char* k_command = "APPCONTROL";

// The parameter as an unsigned 32-bit number; a value beyond 32 bits does not convert.
std::uint32_t number32(const std::string& param, const char* what) {
  try {
    // "4294967296" converts, but it exceeds 32 bits, so token_number raises and the message names
    // the parameter.
    return static_cast<std::uint32_t>(token_number(param, 32, typeid(std::uint32_t)));
  } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
    exceptions_namespace::text_protocol_error::raise_because(e, "invalid %s in command %s", what, k_command);
  }
}

}  // namespace

void db_generate_params_t::deserialize(const runtime::lstr_t& params) {
  const std::vector<std::string> split =
      split_and_dequote_params(boost::iterator_range<const char*>(params.data, params.data + params.length), true);
  deserialize(split.begin(), split.end());
}

void db_generate_params_t::deserialize(std::vector<std::string>::const_iterator first,
                                       std::vector<std::string>::const_iterator last) {
  // wanted2 is not consulted for exactly; any count other than four raises a text protocol error.
  check_param_number(4, static_cast<unsigned>(last - first), "APPCONTROL:Arguments", exactly, 0);
  flags = number32(first[0], "Flags");
  file_masks = number32(first[1], "FileMasks");
  const std::uint32_t hashes = number32(first[2], "UseHashes");
  // Bits 0, 1 and 2 set the three flags. For 9 (binary 1001) only use_hashes0 is set, so serialize
  // writes it back as 1.
  use_hashes0 = (hashes & 1) != 0;
  use_hashes1 = (hashes & 2) != 0;
  use_hashes2 = (hashes & 4) != 0;
  text = first[3];
}

std::string db_generate_params_t::serialize() const {
  std::string out;
  runtime::add_number_to_string(flags, out);
  out += ' ';
  runtime::add_number_to_string(file_masks, out);
  out += ' ';
  runtime::add_number_to_string((use_hashes2 ? 4u : 0u) | (use_hashes1 ? 2u : 0u) | (use_hashes0 ? 1u : 0u), out);
  out += ' ';
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

}  // namespace network::proto::appctl
