// Switches of the internet clients, read once while the library loads. A switch is on when
// its variable is present, whatever its value.
#pragma once

namespace network {

namespace http::debug {
extern bool g_debug_flag;           // KSTCSD_DEBUG_HTTP: traces of the transfer client and TLS
extern bool g_debug_x509_flag;      // KSTCSD_DEBUG_HTTP_x509: certificate listings
extern bool g_show_secure_headers;  // KSTCSD_SHOW_SECURE_HEADERS: secure header lines shown in traces
}  // namespace http::debug

namespace http {
extern bool use_compression;  // false with KSTCSD_HTTP_NOCOMP: no compressed content, no SSH compression
}  // namespace http

namespace debug {
extern bool CURL_WRT;  // KSTCSD_CURL_WRITER_DEBUG: traces of the download writers
}  // namespace debug

namespace ssh {
extern bool DEBUG;       // KSTCSD_SSH_DEBUG
extern bool DEBUG_DEEP;  // KSTCSD_SSH_DEBUG_DEEP
}  // namespace ssh

}  // namespace network
