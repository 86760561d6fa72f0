/*
 * Converts configuration text to stored values and back. Keyword settings (update mode, protocol,
 * certificate mode, SSH mode, job period, weekday) are stored as the index of their word in a
 * keyword list from the repository module, matched without regard to case. The *_text functions
 * map an index back to its word. An unknown word or an out-of-range index throws
 * std::runtime_error naming the kind and the value. The file also parses integers, host:port
 * pairs, server URLs and user:password pairs for the rest of the loader.
 */
#include "loader/converters.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "internet/http/url_parts.h"
#include "network/address/host_port.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/text/lstr.h"
#include "server/repository/module/globals.h"

namespace loader {

namespace {

namespace keywords = server::repository::keywords;

constexpr const char* invalid_bool = "Invalid boolean value";
constexpr const char* invalid_mode = "Invalid update mode";
constexpr const char* invalid_proto = "Invalid update protocol";
constexpr const char* invalid_cert_mode = "Invalid SSL mode";
constexpr const char* invalid_ssh_mode = "Invalid SSH mode";

[[noreturn]] void invalid(const char* what, const std::string& value) {
  throw std::runtime_error(std::string(what) + " \"" + value + "\"");
}

// A word's value is its index in its keyword list.
std::int32_t index_of(std::span<const std::string> words, const std::string& text, const char* what) {
  // This is a linear scan that stops at the first match, so a word listed twice always gives its
  // lower index.
  for (std::size_t i = 0; i < words.size(); ++i)
    if (equal_ic(text, words[i])) return static_cast<std::int32_t>(i);
  // invalid() never returns, so the function needs no return statement here.
  invalid(what, text);
}

const char* word_of(std::span<const std::string> words, std::int32_t value, const char* what) {
  // The range is checked before indexing. For example, value 5 against a three-word list throws
  // with "5" as the value text.
  if (value < 0 || static_cast<std::size_t>(value) >= words.size()) invalid(what, std::to_string(value));
  return words[static_cast<std::size_t>(value)].c_str();
}

}  // namespace

bool to_bool(const std::string& text) {
  if (equal_ic(text, keywords::yes)) return true;
  if (equal_ic(text, keywords::no)) return false;
  invalid(invalid_bool, text);
}

// The returned pointer refers into the keyword string itself and stays valid for as long as that
// string does.
const char* bool_text(bool value) { return (value ? keywords::yes : keywords::no).c_str(); }

std::int32_t to_mode(const std::string& text) {
  // "repo" is accepted as one more spelling of repository mode, besides the words in the list.
  if (equal_ic(text, "repo")) return mode_repository;
  return index_of(keywords::modes, text, invalid_mode);
}

const char* mode_text(std::int32_t mode) { return word_of(keywords::modes, mode, invalid_mode); }

std::int32_t to_proto(const std::string& text) { return index_of(keywords::protocols, text, invalid_proto); }
const char* proto_text(std::int32_t proto) { return word_of(keywords::protocols, proto, invalid_proto); }

std::int32_t to_cert_mode(const std::string& text) { return index_of(keywords::cert_modes, text, invalid_cert_mode); }
const char* cert_mode_text(std::int32_t mode) { return word_of(keywords::cert_modes, mode, invalid_cert_mode); }

std::int32_t to_ssh_mode(const std::string& text) { return index_of(keywords::ssh_modes, text, invalid_ssh_mode); }
const char* ssh_mode_text(std::int32_t mode) { return word_of(keywords::ssh_modes, mode, invalid_ssh_mode); }

std::int32_t to_job_period(const std::string& text) {
  return index_of(keywords::job_periods, text, "Invalid job period");
}

std::int32_t to_weekday(const std::string& text) { return index_of(keywords::week_days, text, "Invalid day of week"); }

std::int32_t to_int(const std::string& text, std::size_t* pos, int base) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The caller's errno is saved and restored afterwards. It is cleared first so that an ERANGE
  // seen below can only have come from this strtol.
  const int saved = errno;
  errno = 0;
  const long value = std::strtol(begin, &end, base);
  const bool overflow = errno == ERANGE;
  errno = saved;
  // If no digits were consumed, this throws std::invalid_argument with the same message text
  // std::stoi uses.
  if (end == begin) throw std::invalid_argument("invalid stoi argument");
  // long may be wider than 32 bits. In that case "3000000000" fits in a long without ERANGE but
  // still exceeds INT_MAX, so the bounds are checked as well.
  if (overflow || value < INT_MIN || value > INT_MAX) throw std::out_of_range("stoi argument out of range");
  // The count includes any leading white space and sign that strtol consumed.
  if (pos != nullptr) *pos = static_cast<std::size_t>(end - begin);
  return static_cast<std::int32_t>(value);
}

bool equal_ic(const std::string& a, const std::string& b) { return runtime::lstr_t(a).ic_eq(b); }

std::pair<std::int32_t, std::string> split_host_port(const std::string& text, std::int32_t port_default) {
  // Empty text returns the default port and an empty host without any parsing.
  if (text.empty()) return {port_default, text};
  network::host_port_t parsed;
  try {
    parsed = network::parse_host_port(runtime::lstr_t(text));
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    // The parser's own exception kind is turned into std::invalid_argument, so callers need only
    // the standard exception types.
    throw std::invalid_argument(e.what());
  }
  // If the port is missing, the default is used. A port that is present goes through std::stoi,
  // which can throw.
  return {parsed.port.empty() ? port_default : std::stoi(parsed.port), parsed.host};
}

std::string server_error(const std::string& text) { return network::url_parts_t(runtime::lstr_t(text)).error; }

std::pair<std::string, std::string> split_user_password(const std::string& text) {
  // The text is split at the first colon, so a password may contain colons: "u:p:q" gives ("u",
  // "p:q"). Text with no colon gives an empty password.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, std::string()};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace loader
