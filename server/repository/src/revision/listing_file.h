// A revision's kept state listing file (".state-http", ".state-kscp") read a piece at a time,
// its body apart from its trailer: the signature, or the MD5 text of the inter-server form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "runtime/text/lstr.h"

namespace server::repository {

// The trailers of the two forms: the signature, and an MD5 text.
inline constexpr std::size_t k_signature_trailer = 192;
inline constexpr std::size_t k_md5_trailer = 32;

// Reads the `size` bytes of the file open at `fd` 64 KiB at a time: `each` gets every piece read
// and the part of it that lies before the last `trailer_size` bytes of the file (the body);
// `trailer` gets those bytes. False when a read fails or the file ends before `size`.
bool read_listing_file(int fd, std::size_t size, std::size_t trailer_size,
                       const std::function<void(runtime::lstr_t piece, runtime::lstr_t body)>& each,
                       std::string& trailer);

}  // namespace server::repository
