#include "stream/error_map.h"

#include <asio/error.hpp>
#include <asio/socket_base.hpp>

#include <cerrno>
#include <initializer_list>

namespace network::stream::detail {

namespace {

struct meaning {
  win_error windows;
  std::initializer_list<std::error_code> codes;
};

std::error_code sys(int value) { return {value, std::system_category()}; }

const meaning table[] = {
    {win_error::file_not_found, {asio::error::eof, sys(ECONNREFUSED)}},
    // With sem_timeout, the accept failures after which accept(2) asks to try again at once.
    {win_error::netname_deleted, {sys(ECONNRESET), sys(ECONNABORTED), sys(EPROTO), sys(ENETDOWN), sys(ENETUNREACH),
                                  sys(EHOSTDOWN), sys(EHOSTUNREACH), sys(ENONET), sys(ENOPROTOOPT), sys(EOPNOTSUPP)}},
    {win_error::broken_pipe, {sys(EPIPE)}},
    {win_error::sem_timeout, {sys(ETIMEDOUT), sys(EINTR)}},
    {win_error::operation_aborted, {sys(ECANCELED)}},
    {win_error::wsa_emfile, {sys(EMFILE), sys(ENFILE)}},
    {win_error::wsa_would_block, {sys(EAGAIN), sys(EWOULDBLOCK)}},
    {win_error::wsa_connection_aborted, {sys(ECONNABORTED)}},
    {win_error::wsa_connection_reset, {sys(ECONNRESET)}},
};

}  // namespace

bool means(const std::error_code& code, win_error error) noexcept {
  for (const meaning& m : table) {
    if (m.windows != error) continue;
    for (const std::error_code& c : m.codes)
      if (c == code) return true;
  }
  return false;
}

int max_listen_backlog() noexcept { return asio::socket_base::max_listen_connections; }

}  // namespace network::stream::detail
