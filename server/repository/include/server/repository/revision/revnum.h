// Revision numbers: the text a revision is named by, and the two numbers it is ordered by.
//
// Accepted texts, digits only, by length:
//   up to 3    a legacy number ("100"): date part = the value, version part 0;
//   4 to 10    Unix time in seconds (low 32 bits, signed): date part = its YYYYMMDDhhmmss,
//              version part = the given one, or 60 x 10^14 when that is 0;
//   14         YYYYMMDDhhmmss: date part = the value, version part = the given one;
//   17         VVV + YYYYMMDDhhmmss: date part = value mod 10^14, version part = the rest.
// Any other length raises repository_exception "incorrect revision number ... unknown format";
// any byte that is not a digit raises number_format_exception.
//
// Revision numbers order by version part, then date part; the text takes no part in it.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"
#include "runtime/time/timestamp.h"

namespace server::proto {
class client_t;
}  // namespace server::proto

namespace server::repository {

class revnum_t {
 public:
  // Text forms of as_string.
  enum fmt_t : int {
    fmt_full = 0,  // version part + date part: the 17-digit identifier of remote paths
    fmt_date = 1,  // the date part
    fmt_unix = 2,  // the date part as Unix time in seconds
  };

  // Chooses between the forms of a client by its protocol version.
  using client_pred_t = bool (*)(const proto::client_t* client);

  static constexpr std::uint64_t k_version_unit = 100000000000000ull;  // 10^14

  // Constants: "100", and the latest timestamp with version 999, which orders after every
  // revision number of a smaller version.
  static const revnum_t rev_100;
  static const revnum_t rev_max;

  revnum_t() noexcept = default;
  revnum_t(std::uint64_t number, std::uint64_t version_base) noexcept : number(number), version_base(version_base) {}
  revnum_t(runtime::lstr_t text, std::uint64_t version_base);
  // The timestamp's date and time; version part 120 x 10^14 when 0 is given. The text is "120"
  // followed by the 14 date digits whatever version part is given.
  revnum_t(runtime::timestamp_t time, std::uint64_t version_base);
  revnum_t(const revnum_t&) = default;
  revnum_t& operator=(const revnum_t&) = default;
  // The source keeps its numbers and is left with an empty text.
  revnum_t(revnum_t&& other) noexcept;
  revnum_t& operator=(revnum_t&& other) noexcept;

  // A date part below 1000 prints as itself whatever the format; BUG_exception
  // "unexpected revnum format #%d" for a format outside fmt_t.
  std::string as_string(int fmt) const;
  // No client or a legacy number: the date form; a client the predicate holds for: the full
  // form; a client of protocol 2.15 or later: the date form; else Unix time.
  std::string as_string(const proto::client_t* client, client_pred_t full_form) const;
  // Clients of protocol 3.1 and later, and servers of 2.32 and later, read the full form.
  std::string as_cln_string(const proto::client_t* client) const;
  std::string as_srv_string(const proto::client_t* client) const;
  // The date part as a timestamp; the zero timestamp for a legacy number.
  runtime::timestamp_t as_timestamp() const;
  std::uint64_t version() const noexcept { return version_base / k_version_unit; }
  // Whether the text makes a revision number (with version part 0).
  static bool good(const std::string& text) noexcept;

  friend bool operator==(const revnum_t& a, const revnum_t& b) noexcept {
    return a.number == b.number && a.version_base == b.version_base;
  }
  friend bool operator!=(const revnum_t& a, const revnum_t& b) noexcept { return !(a == b); }
  friend bool operator<(const revnum_t& a, const revnum_t& b) noexcept {
    return a.version_base < b.version_base || (a.version_base == b.version_base && a.number < b.number);
  }
  friend bool operator>(const revnum_t& a, const revnum_t& b) noexcept { return b < a; }

  std::string text;
  std::uint64_t number = 0;        // date part: YYYYMMDDhhmmss, or a legacy number below 1000
  std::uint64_t version_base = 0;  // version part: the version x 10^14
};

// The revision number of this build, "20210331000000" (version part 0): a load-time global of
// the library (module/globals.h) that nothing in this program reads.
extern const revnum_t build_revnum;

}  // namespace server::repository
