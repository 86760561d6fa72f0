/*
 * Writes and reads a one-line note pairing a packed body's digest with its listing's digest;
 * reading returns the packed digest only for a well-formed note of the expected listing.
 */
#include "state/packed_note.h"

#include <unistd.h>

#include "runtime/fs/memreader.h"
#include "runtime/text/lstr.h"
#include "server/repository/state/state_listing.h"
#include "utils/raw_files.h"

namespace server::repository::utils {
namespace {

// A listing_digest: SHA-256 in lower-case hexadecimal.
constexpr std::size_t k_digest_length = 64;

// False when fewer than 64 characters follow `at` or any is not 0-9 or a-f.
bool is_digest(const std::string& text, std::size_t at) {
  if (text.size() < at + k_digest_length) return false;
  for (std::size_t i = at; i < at + k_digest_length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void write_packed_note(const std::string& directory, const std::string& packed, const std::string& listing) {
  const std::string line = packed + " " + listing_digest(listing) + "\n";
  runtime::lstr2file(runtime::lstr_t(directory + "/" + k_packed_note_file), runtime::lstr_t(line), 0);
}

std::string read_packed_note(const std::string& directory, const std::string& listing) {
  // One line of known length: a longer file is no note, and is not read beyond it.
  std::string text(2 * k_digest_length + 3, '\0');
  const read_only_file_t note(directory + "/" + k_packed_note_file);
  if (!note.is_open()) return std::string();
  std::size_t got = 0;
  // Stops when the buffer is full, at end of file, or on a read error.
  for (ssize_t n; got < text.size() && (n = ::read(note.fd(), text.data() + got, text.size() - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const bool formed = text.size() == 2 * k_digest_length + 2 && is_digest(text, 0) && text[k_digest_length] == ' ' &&
                      is_digest(text, k_digest_length + 1) && text.back() == '\n';
  if (!formed || text.compare(k_digest_length + 1, k_digest_length, listing) != 0) return std::string();
  return text.substr(0, k_digest_length);
}

}  // namespace server::repository::utils
