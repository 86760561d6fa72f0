#include "stream/error_map.h"

#include <asio/error.hpp>
#include <asio/socket_base.hpp>

#include <cerrno>
#include <initializer_list>

namespace network::stream::detail {

namespace {

struct meaning {
  win_error windows;
  std::initializer_list<int> errnos;  // system errors of these numbers
  bool eof;                           // and asio's end of file
};

const meaning table[] = {
    {win_error::file_not_found, {ECONNREFUSED}, true},
    // With sem_timeout, the accept failures after which accept(2) asks to try again at once.
    {win_error::netname_deleted,
     {ECONNRESET, ECONNABORTED, EPROTO, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH, ENONET, ENOPROTOOPT,
      EOPNOTSUPP},
     false},
    {win_error::broken_pipe, {EPIPE}, false},
    {win_error::sem_timeout, {ETIMEDOUT, EINTR}, false},
    {win_error::operation_aborted, {ECANCELED}, false},
    {win_error::wsa_emfile, {EMFILE, ENFILE}, false},
    {win_error::wsa_would_block, {EAGAIN, EWOULDBLOCK}, false},
    {win_error::wsa_connection_aborted, {ECONNABORTED}, false},
    {win_error::wsa_connection_reset, {ECONNRESET}, false},
};

// asio reports system errors in a category of its own; the standard one counts the same.
bool is_system(const std::error_code& code) noexcept {
  return code.category() == asio::error::get_system_category() || code.category() == std::system_category();
}

}  // namespace

bool means(const std::error_code& code, win_error error) noexcept {
  for (const meaning& m : table) {
    if (m.windows != error) continue;
    if (m.eof && code == asio::error::eof) return true;
    if (!is_system(code)) return false;
    for (const int value : m.errnos)
      if (code.value() == value) return true;
  }
  return false;
}

int max_listen_backlog() noexcept { return asio::socket_base::max_listen_connections; }

}  // namespace network::stream::detail
