/*
 * Defines the library's logging subsystem supervisors and, in register_subsystems, arranges them
 * into a tree rooted at SS_ALL. The globals are constinit, so they hold a defined default state
 * before any dynamic initialisation runs. register_subsystems runs as a step of the load sequence
 * and gives each supervisor its parent and name. Each child is constructed from its parent object,
 * and every parent is assigned on an earlier line than its children, so reordering the assignments
 * must keep parents first.
 */
#include "network/setup/subsystems.h"

#include "setup/subsystems_internal.h"

namespace runtime::logging {

// constinit makes these constant-initialised, so code that runs during other static initialisation
// sees a defined value rather than one that depends on order; none has a parent or name until
// register_subsystems runs.
constinit subsystem_supervisor_t SS_NETWORK;
constinit subsystem_supervisor_t SS_DNS;
constinit subsystem_supervisor_t SS_TMRDEBUG;
constinit subsystem_supervisor_t SS_WiFi;
constinit subsystem_supervisor_t SS_SOCKET;
constinit subsystem_supervisor_t SS_SOCKSERV;
constinit subsystem_supervisor_t SS_SOCKCLI;
constinit subsystem_supervisor_t SS_DISCOVERY;
constinit subsystem_supervisor_t SS_DISCOSERV;
constinit subsystem_supervisor_t SS_DISCOEXPL;
constinit subsystem_supervisor_t SS_CURL;
constinit subsystem_supervisor_t SS_CURL_HTTP;
constinit subsystem_supervisor_t SS_CURL_HTTPS;
constinit subsystem_supervisor_t SS_CURL_FTP;
constinit subsystem_supervisor_t SS_CURL_FTPS;
constinit subsystem_supervisor_t SS_CURL_SFTP;
constinit subsystem_supervisor_t SS_CURL_SCP;
constinit subsystem_supervisor_t SS_CURL_FILE;
constinit subsystem_supervisor_t SS_CURL_SMB;
constinit subsystem_supervisor_t SS_CURL_SMBS;
constinit subsystem_supervisor_t SS_CURL_EMAIL;
constinit subsystem_supervisor_t SS_SSL;
constinit subsystem_supervisor_t SS_WOL;
constinit subsystem_supervisor_t SS_THRPool;
constinit subsystem_supervisor_t SS_TRDEBUG;
constinit subsystem_supervisor_t SS_REQDEBUG;
constinit subsystem_supervisor_t SS_BUFDEBUG;
constinit subsystem_supervisor_t SS_NETLRTRANSFORM;
constinit subsystem_supervisor_t SS_NETLRTRANSPORT;
constinit subsystem_supervisor_t SS_NGHTTP2;

}  // namespace runtime::logging

namespace network::detail {

// Network hangs under SS_ALL. Socket, Discovery and cURL are second-level nodes with their own
// children, and every other entry is a direct child of Network, so short child names such as
// "HTTP" get their context from the hierarchy.
void register_subsystems() {
  using runtime::logging::subsystem_supervisor_t;
  namespace l = runtime::logging;
  l::SS_NETWORK = subsystem_supervisor_t(l::SS_ALL, "Network");
  l::SS_DNS = subsystem_supervisor_t(l::SS_NETWORK, "DNS");
  l::SS_TMRDEBUG = subsystem_supervisor_t(l::SS_NETWORK, "Timer/Debug");
  l::SS_WiFi = subsystem_supervisor_t(l::SS_NETWORK, "WiFi");
  l::SS_SOCKET = subsystem_supervisor_t(l::SS_NETWORK, "Socket");
  // Socket/Server and Socket/Client take SS_SOCKET, assigned on the line above, as their parent.
  l::SS_SOCKSERV = subsystem_supervisor_t(l::SS_SOCKET, "Socket/Server");
  l::SS_SOCKCLI = subsystem_supervisor_t(l::SS_SOCKET, "Socket/Client");
  l::SS_DISCOVERY = subsystem_supervisor_t(l::SS_NETWORK, "Discovery");
  // Both discovery children need SS_DISCOVERY to be assigned first.
  l::SS_DISCOSERV = subsystem_supervisor_t(l::SS_DISCOVERY, "Discovery/Server");
  l::SS_DISCOEXPL = subsystem_supervisor_t(l::SS_DISCOVERY, "Discovery/Explorer");
  l::SS_CURL = subsystem_supervisor_t(l::SS_NETWORK, "cURL");
  // Every protocol entry from here to EMAIL takes SS_CURL, assigned on the line before, as its
  // parent.
  l::SS_CURL_HTTP = subsystem_supervisor_t(l::SS_CURL, "HTTP");
  l::SS_CURL_HTTPS = subsystem_supervisor_t(l::SS_CURL, "HTTPS");
  l::SS_CURL_FTP = subsystem_supervisor_t(l::SS_CURL, "FTP");
  l::SS_CURL_FTPS = subsystem_supervisor_t(l::SS_CURL, "FTPS");
  l::SS_CURL_SFTP = subsystem_supervisor_t(l::SS_CURL, "SFTP");
  l::SS_CURL_SCP = subsystem_supervisor_t(l::SS_CURL, "SCP");
  l::SS_CURL_FILE = subsystem_supervisor_t(l::SS_CURL, "FILE");
  l::SS_CURL_SMB = subsystem_supervisor_t(l::SS_CURL, "SMB");
  l::SS_CURL_SMBS = subsystem_supervisor_t(l::SS_CURL, "SMBS");
  l::SS_CURL_EMAIL = subsystem_supervisor_t(l::SS_CURL, "EMAIL");
  // From here on, each entry returns to Network as its parent.
  l::SS_SSL = subsystem_supervisor_t(l::SS_NETWORK, "SSL");
  l::SS_WOL = subsystem_supervisor_t(l::SS_NETWORK, "WakeOnLAN");
  l::SS_THRPool = subsystem_supervisor_t(l::SS_NETWORK, "ThreadPool");
  l::SS_TRDEBUG = subsystem_supervisor_t(l::SS_NETWORK, "Transport/Debug");
  l::SS_REQDEBUG = subsystem_supervisor_t(l::SS_NETWORK, "Request/Debug");
  l::SS_BUFDEBUG = subsystem_supervisor_t(l::SS_NETWORK, "Buffer/Debug");
  l::SS_NETLRTRANSFORM = subsystem_supervisor_t(l::SS_NETWORK, "Transformation");
  l::SS_NETLRTRANSPORT = subsystem_supervisor_t(l::SS_NETWORK, "Transport");
  l::SS_NGHTTP2 = subsystem_supervisor_t(l::SS_NETWORK, "NGHTTP2");
}

}  // namespace network::detail
