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

#include <cstddef>
#include <string>
#include <vector>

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
// What tells state listings, and the packed bodies they come in, apart: the SHA-256 of the
// bytes, in hexadecimal.
std::string listing_digest(const std::string& text);

// The inter-server form, whose trailer is an MD5 digest ("invalid state file: incorrect
// signature" when it does not match).
void intsrv_state_2_entries(runtime::lstr_t text, revnum_t& revnum, entry_set_t& entries, bool differential);

// A full listing (its trailer left out) read against a set of entries a piece at a time, as a
// revision is checked, with no entries of its own. The lines are the entries when each line is
// read as the functions above read it and equals an entry in lower-case name, size and digest
// text, and every entry is listed once. Anything else, a line the functions above would refuse
// included, ends the agreement, and tells nothing of what is wrong: the listing is then read
// whole to know.
class listing_check_t {
 public:
  // The entries stay as they are while the check lives.
  explicit listing_check_t(const entry_set_t& entries);
  // The next piece of the text; lines may run across pieces.
  void feed(runtime::lstr_t piece);
  // Once the text is all fed: whether its lines are the entries; `revnum` then gets the
  // revision number of its header.
  bool matched(revnum_t& revnum);

 private:
  void line(runtime::lstr_t text);

  const entry_set_t& entries_;
  std::vector<bool> named_;  // the entries a line has named
  std::string partial_;      // the start of a line that runs on in the next piece
  revnum_t revnum_;
  std::size_t next_ = 0;  // where the next line's entry is looked for first
  std::size_t lines_ = 0;
  bool header_ = false;
  bool good_ = true;
};

}  // namespace server::repository::utils
