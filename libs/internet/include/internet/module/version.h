// The banner of the internet library and the versions of what it stands on.
#pragma once

#include <string>

// "Kestrel Internet Module Version ..."; the same pointer on every call.
const char* network_internet_signature();

namespace network {

namespace libcurl {
// The transfer library's version text.
const char* version();
}  // namespace libcurl

// The transfer library's version text followed by its protocols in brackets.
const std::string& http_client_version();
// The SSH library's version text.
const char* ssh_client_version();

}  // namespace network
