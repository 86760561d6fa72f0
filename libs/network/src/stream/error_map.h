// The Windows error numbers the stream sockets were written against, and what they mean here.
// One table maps each number to the error codes of this system that carry its meaning; the
// sockets ask it instead of comparing numbers.
#pragma once

#include <system_error>

namespace network::stream::detail {

enum class win_error {
  file_not_found = 2,         // as a socket error: the peer refused or ended the connection
  netname_deleted = 64,       // accept: the connection went before it was taken (retry at once)
  broken_pipe = 109,          // write: the peer is gone
  sem_timeout = 121,          // accept: a transient failure (retry at once)
  operation_aborted = 995,    // the operation was cancelled
  wsa_emfile = 10024,         // accept: no descriptor left
  wsa_would_block = 10035,    // non-blocking call with nothing to do
  wsa_connection_aborted = 10053,
  wsa_connection_reset = 10054,
};

// Whether `code` means what the Windows error meant.
bool means(const std::error_code& code, win_error error) noexcept;

// The listen backlog that Winsock's SOMAXCONN (0x7FFFFFFF) asked for: the system's maximum.
int max_listen_backlog() noexcept;

}  // namespace network::stream::detail
