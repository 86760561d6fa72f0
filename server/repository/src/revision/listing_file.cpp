/*
 * Streams a listing file with pread in 64 KiB pieces, splitting each piece into body bytes handed
 * to the callback and trailer bytes collected apart.
 */
#include "revision/listing_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace server::repository {
namespace {

constexpr std::size_t k_listing_piece = std::size_t(1) << 16;

}  // namespace

bool read_listing_file(int fd, std::size_t size, std::size_t trailer_size,
                       const std::function<void(runtime::lstr_t piece, runtime::lstr_t body)>& each,
                       std::string& trailer) {
  // With size 1000 and trailer 192, the body is 808 bytes: one piece passes 808 body bytes and 192
  // go to `trailer`. A trailer larger than the file leaves no body.
  const std::size_t body = size - std::min(size, trailer_size);
  std::string piece(k_listing_piece, '\0');
  trailer.clear();
  for (std::size_t at = 0; at < size;) {
    // pread at explicit offsets leaves the descriptor's file position untouched.
    const ssize_t got = ::pread(fd, piece.data(), std::min(piece.size(), size - at), static_cast<off_t>(at));
    // A result of 0 means the file is shorter than `size`, and a negative one is a failure; both
    // return false.
    if (got <= 0) return false;
    const runtime::lstr_t read(piece.data(), static_cast<std::uint32_t>(got));
    // The part of the body in this piece, then what of the trailer it holds.
    const std::size_t in_body = at < body ? std::min<std::size_t>(read.length, body - at) : 0;
    each(read, runtime::lstr_t(read.data, static_cast<std::uint32_t>(in_body)));
    trailer.append(read.data + in_body, read.length - in_body);
    at += read.length;
  }
  return true;
}

}  // namespace server::repository
