/*
 * Turns revision texts into a number and a version base, and back again. The constructor picks the
 * form by the length of the text: up to three digits is a plain number, and four to ten digits are
 * Unix seconds turned into a YYYYMMDDhhmmss date. Fourteen digits are that date itself, and
 * seventeen digits carry the version base in the digits above k_version_unit. as_string and its
 * client-aware variants print the number, the base plus the number, or Unix seconds, depending on
 * what a client reads. as_timestamp and good build on the same parsing.
 */
#include "server/repository/revision/revnum.h"

#include <utility>

#include "runtime/exceptions/kinds.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"

namespace server::repository {
namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::number_format_exception;
using exceptions_namespace::repository_exception;

// The decimal value of a text of digits only. The runtime's conversion also takes a leading
// '+' (and reads "+" alone as 0), which no revision text has.
std::uint64_t decimal(runtime::lstr_t text) {
  // Only a leading '+' is checked here, and the message reports it at position 1.
  if (text.length != 0 && text.data[0] == '+') {
    number_format_exception::raise("invalid character '+' (0x2b) in \"revnum_t\" number \"%.*s\" at position 1",
                                   static_cast<int>(text.length), text.data);
  }
  return text.tou64(10);
}

// YYYYMMDDhhmmss of a 17-digit timestamp text.
std::uint64_t date_of(const std::string& digits17) {
  if (digits17.size() <= 3) BUG_exception::raise("assertion failed: %s", "r.size() > 3");
  // Drops the last three digits, so "19700101000000000" gives 19700101000000.
  return decimal(runtime::lstr_t(digits17.data(), static_cast<std::uint32_t>(digits17.size() - 3)));
}

runtime::timestamp_t from_unix_seconds(std::int32_t seconds) {
  // Built once; adding the seconds to it gives the timestamp text that date_of cuts to fourteen
  // digits.
  static const runtime::timestamp_t epoch(std::string("19700101000000000"));
  return epoch + runtime::timegap_t(seconds, 0);
}

// The protocol versions from which each side reads the base-plus-number form; as_string(client,
// pred) is given one of these two.
bool client_reads_full_form(const proto::client_t* client) { return client->at_least(3, 1); }
bool server_reads_full_form(const proto::client_t* client) { return client->at_least(2, 32); }

}  // namespace

const revnum_t revnum_t::rev_100(runtime::lstr_t("100"), 0);
const revnum_t revnum_t::rev_max(runtime::timestamp_t::infinite(), 999 * k_version_unit);

revnum_t::revnum_t(runtime::lstr_t text, std::uint64_t version_base) : text(text.to_string()) {
  switch (text.length) {
    case 0:
    case 1:
    case 2:
    case 3:
      // Short texts are plain small numbers, and as_string prints any number below 1000 as it is,
      // whatever the format.
      number = decimal(text);
      this->version_base = 0;
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10: {
      // Only the low 32 bits are kept and read as signed, so "4294967295" becomes -1, one second
      // before the epoch.
      const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(decimal(text)));
      number = date_of(std::string(from_unix_seconds(seconds)));
      // A zero base passed in gives the default of 60 units.
      this->version_base = version_base != 0 ? version_base : 60 * k_version_unit;
      break;
    }
    case 14:
      number = decimal(text);
      this->version_base = version_base;
      break;
    case 17: {
      const std::uint64_t value = decimal(text);
      // Splits the value: the remainder below k_version_unit is the number and the rest is the
      // base, so fmt_full, base plus number, gives the whole value back.
      number = value % k_version_unit;
      this->version_base = value - number;
      break;
    }
    default:
      repository_exception::raise("incorrect revision number \"%.*s\" because of it is in unknown format",
                                  static_cast<int>(text.length), text.data);
  }
}

revnum_t::revnum_t(runtime::timestamp_t time, std::uint64_t version_base)
    : version_base(version_base != 0 ? version_base : 120 * k_version_unit) {
  const std::string digits = time;
  number = date_of(digits);
  // The text is "120" followed by the fourteen date digits, seventeen digits in all.
  text = "120" + digits.substr(0, digits.size() - 3);
}

revnum_t::revnum_t(revnum_t&& other) noexcept
    : text(std::move(other.text)), number(other.number), version_base(other.version_base) {
  // The moved-from text is emptied rather than left as the move leaves it.
  other.text.clear();
}

revnum_t& revnum_t::operator=(revnum_t&& other) noexcept {
  if (this != &other) {
    text = std::move(other.text);
    other.text.clear();
    number = other.number;
    version_base = other.version_base;
  }
  return *this;
}

std::string revnum_t::as_string(int fmt) const {
  if (number < 1000) return std::to_string(number);
  switch (fmt) {
    case fmt_full: return std::to_string(version_base + number);
    case fmt_date: return std::to_string(number);
    case fmt_unix: return std::to_string(as_timestamp().unixtime());
    default: BUG_exception::raise("unexpected revnum format #%d", fmt);
  }
}

std::string revnum_t::as_string(const proto::client_t* client, client_pred_t full_form) const {
  // Without a client, or for a small number, the date form is used.
  if (number < 1000 || client == nullptr) return as_string(fmt_date);
  if (full_form(client)) return as_string(fmt_full);
  // Clients that read neither the full form nor version 2.15's date form get Unix seconds.
  return as_string(client->at_least(2, 15) ? fmt_date : fmt_unix);
}

std::string revnum_t::as_cln_string(const proto::client_t* client) const {
  return as_string(client, &client_reads_full_form);
}

std::string revnum_t::as_srv_string(const proto::client_t* client) const {
  return as_string(client, &server_reads_full_form);
}

runtime::timestamp_t revnum_t::as_timestamp() const {
  if (number < 1000) return runtime::timestamp_t();
  // Appends three zeros to rebuild the 17-digit text that timestamp_t is built from; small numbers
  // give a default timestamp.
  return runtime::timestamp_t(std::to_string(number) + "000");
}

bool revnum_t::good(const std::string& text) noexcept {
  try {
    // The base passed is 0, and any exception the constructor raises means false.
    revnum_t probe(runtime::lstr_t(text), 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace server::repository
