// The transfer library's authentication mask of the mode bits of network::auth_mode.
#pragma once

namespace network::http {

// 0 -> 0, 1 -> CURLAUTH_ANY, 2 -> CURLAUTH_ANYSAFE; otherwise bits 4 to 9 shifted down by 4
// (basic, digest, negotiate, ntlm, digest-IE, NTLM-WB) and CURLAUTH_ONLY for bit 15.
long auth_mask(unsigned long mode) noexcept;

}  // namespace network::http
