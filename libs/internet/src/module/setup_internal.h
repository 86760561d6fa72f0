// What the load-time set-up leaves for the clients: the default time limit and the share
// handle of the transfer library.
#pragma once

#include <cstdint>
#include <string>

typedef void CURLSH;

namespace network::detail {

// KSTCSD_HTTP_TIMEOUT in seconds (30 when absent or not a number).
extern std::uint32_t default_timeout;
// The process-wide share handle (TLS sessions); null when it could not be made.
CURLSH* curl_share() noexcept;
// The transfer library's version text with its protocols in brackets, made at load.
const std::string& client_version();

}  // namespace network::detail
