// Classification of product identifiers, the certificate bundle paths of the host, and the
// result that stops a rotation over update servers. Identifiers compare exactly.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

class server_t;

namespace server::repository::utils {

// A product name that may name a directory: ASCII letters, digits, '.', '_' and '-' only, and
// neither empty nor "." or "..". Product names from files and from the update network pass
// this before they are used.
bool is_product_word(runtime::lstr_t name) noexcept;
// "20-kstagent", or a product of Lua bases.
bool is_lua_product(const std::string& name);
// "10-kstgatedb" or "10-kstspamdb".
bool is_lua_product_bases(const std::string& name);
// "10-kstbases", "10-kstgatedb", "10-kstspamdb" or "20-kstandroid11".
bool is_product_bases(runtime::lstr_t name);
// "20-kstagent" or "40-kstproxy".
bool is_product_components(runtime::lstr_t name);
// The text begins with "win/" in any letter case.
bool is_lua_bases_config(const std::string& text);

// Full paths of the bundles in the host's etc directory: trusted roots
// ("http-root-certs.pem"), revoked certificates ("http-root-certs.clr") and the update
// servers' own certificates ("http-update-certs.pem").
std::string cert_file(const server_t& host);
std::string cert_file_revoked(const server_t& host);
std::string kestrel_cert_file(const server_t& host);

// No further server is tried after this result: an interruption.
bool is_stop_result(int code) noexcept;

}  // namespace server::repository::utils
