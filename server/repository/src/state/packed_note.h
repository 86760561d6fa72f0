// The note a revision keeps of the packed body its state listing came in: ".state-z0" beside
// ".state-http", one line
//
//   PACKED " " LISTING "\n"
//
// with the listing_digest of the body ("state.z0") as the update network served it and of the
// listing it unpacked to. A later update that is served the same body again need not unpack it
// to know it is the listing the revision was checked against.
#pragma once

#include <string>

namespace server::repository::utils {

inline constexpr const char* k_packed_note_file = ".state-z0";

// Writes the note into `directory`: `packed` is the body's digest, `listing` the unpacked text
// (errors propagate).
void write_packed_note(const std::string& directory, const std::string& packed, const std::string& listing);

// The body's digest that the note in `directory` gives for the listing whose digest is
// `listing`; empty when there is no note, it cannot be read, is not of the form above or is of
// another listing.
std::string read_packed_note(const std::string& directory, const std::string& listing);

}  // namespace server::repository::utils
