// State listings: the text that names a revision and lists its files, as the update network
// serves it ("state.z0", and "diff-state.z0" in the differential form) and as the repository
// keeps it beside a revision (".state-http", ".state-kscp").
//
//   header      REV "\n"            (differential: FROM "-" TO "\n"; only TO is read)
//   each line   [ACTION " "] MD5 " " SIZE " " NAME "\n"   (the last line feed may be missing)
//   trailer     the signature trailer (update network), or the MD5 of the text before it in
//               32 hexadecimal digits (inter-server form)
//
// ACTION is 0 fetch whole, 1 delete, 2 patch; MD5 is 32 hexadecimal digits, "0" for a
// directory; NAME runs to the line end, may hold blanks, and a ".z0" suffix (any case) marks
// a file the server keeps LZMA-packed. Fields are separated by exactly one blank. Two names
// equal without regard to case, a name that would leave the revision directory, a size that
// does not fit 32 bits and a digest that is not hexadecimal make the listing invalid.
#pragma once

#include <string>

#include "runtime/text/lstr.h"
#include "server/repository/entries/entry.h"
#include "server/repository/revision/revnum.h"
#include "server/repository/sign/verify_sign.h"

namespace server::repository::utils {

// Checks and strips the signature trailer, then reads the listing: the revision number goes
// to `revnum` as soon as the header is read, the entries replace `entries` only when the
// whole listing is good. parse_exception "invalid state file: %s" for a malformed listing,
// number_format_exception for a size or action that is no decimal number, the errors of
// verify_sign and of revnum_t for a bad trailer or revision text.
void upn_state_2_entries(const std::string& text, revnum_t& revnum, entry_set_t& entries, const gost_keys_t& keys,
                         bool differential);
// The inter-server form, whose trailer is an MD5 digest ("invalid state file: incorrect
// signature" when it does not match).
void intsrv_state_2_entries(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential);

// A full listing against a set of entries, as a revision is checked, without a second set when
// they agree. The trailer is checked and stripped as above (the same errors). When the lines
// are the entries one for one (each line equal to an entry in lower-case name, size and digest
// text, every entry listed once), the revision number goes to `revnum` and the answer is true;
// otherwise the listing is read into `listed` as the functions above read it (the same errors
// for a listing that is not valid) and the answer is false.
bool upn_state_matches(const std::string& text, revnum_t& revnum, const entry_set_t& entries, entry_set_t& listed,
                       const gost_keys_t& keys);
bool intsrv_state_matches(runtime::lstr_t text, revnum_t& revnum, const entry_set_t& entries, entry_set_t& listed);

}  // namespace server::repository::utils
