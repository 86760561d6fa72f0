// Percent quoting: any run of bytes becomes one token without blanks or line breaks (the
// parameters of text protocols travel in it), a lighter form that escapes only blanks and
// the percent sign, and quoted-printable decoding.
#pragma once

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

#include <array>
#include <string>

namespace runtime {

// Calls, input bytes and thread CPU time of quoting and dequoting.
namespace quote::stat {
namespace quote {
extern atomic::value64u_t calls, size, time;
}
namespace dequote {
extern atomic::value64u_t calls, size, time;
}
}  // namespace quote::stat

namespace quotes {

// The quoted form of one byte: its length (1 to 3) and the text.
struct qs_entry {
  unsigned char length;
  char text[3];
};

// Indexed by the unsigned byte.
extern const std::array<qs_entry, 256> qs_tab;
// The pair and empty forms, each a 2-byte text in a 4-byte slot.
extern const char qs_pz[4];  // "%Z": empty input
extern const char qs_pl[4];  // "%L": CR LF
extern const char qs_pm[4];  // "%M": comma and blank

}  // namespace quotes

// Appends the quoted form of the bytes to `out`.
void quote_string(const char* data, unsigned length, std::string& out);
// Writes the quoted form without a NUL and returns its length; `out` holds
// max(3 * length, 2) bytes.
unsigned quote_string(const char* data, unsigned length, char* out);
// Replaces `out` with the decoded bytes; raises quoted_format_exception on a malformed
// escape, leaving in `out` what was decoded before it.
void dequote_string(lstr_t text, std::string& out);

// Blanks become "%S", the percent sign "%P"; empty input gives "%Z".
std::string quote_spaces(lstr_t text);
// The lenient inverse of quote_spaces: unknown escapes stay as they are.
std::string dequote_spaces(lstr_t text);

// Decodes quoted-printable text; never raises (soft line breaks are not treated specially).
std::string d_decode_qp(lstr_t text);

}  // namespace runtime
