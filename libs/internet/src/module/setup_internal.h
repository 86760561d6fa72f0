// What the load-time set-up leaves for the clients: the default time limit and the share
// handles of the transfer library.
#pragma once

#include <cstdint>
#include <string>

typedef void CURLSH;

namespace network::detail {

// KSTCSD_HTTP_TIMEOUT in seconds (30 when absent or not a number).
extern std::uint32_t default_timeout;
// The process-wide share handle of the clients whose server certificates are checked by one
// policy, made on first use; null when none can be made (the client then shares nothing). A
// TLS session taken up again skips the server's certificate and its check, so clients share
// sessions only when `policy` names everything their check depends on and is the same.
CURLSH* curl_share(const std::string& policy) noexcept;
// The transfer library's version text with its protocols in brackets, made on first use.
const std::string& client_version();

}  // namespace network::detail
