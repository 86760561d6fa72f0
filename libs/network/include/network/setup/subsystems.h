// The logging subsystems of the network stack, registered while the network core library
// loads, parents before children, in the order below (which fixes their identifiers). The
// internet and protocol libraries log through theirs too. A subsystem without a parent named
// below lies under "Network".
#pragma once

#include "runtime/logging/subsystem.h"

namespace runtime::logging {

extern subsystem_supervisor_t SS_NETWORK;         // "Network", under the root
extern subsystem_supervisor_t SS_DNS;             // "DNS"
extern subsystem_supervisor_t SS_TMRDEBUG;        // "Timer/Debug"
extern subsystem_supervisor_t SS_WiFi;            // "WiFi"
extern subsystem_supervisor_t SS_SOCKET;          // "Socket"
extern subsystem_supervisor_t SS_SOCKSERV;        // "Socket/Server", under "Socket"
extern subsystem_supervisor_t SS_SOCKCLI;         // "Socket/Client", under "Socket"
extern subsystem_supervisor_t SS_DISCOVERY;       // "Discovery"
extern subsystem_supervisor_t SS_DISCOSERV;       // "Discovery/Server", under "Discovery"
extern subsystem_supervisor_t SS_DISCOEXPL;       // "Discovery/Explorer", under "Discovery"
extern subsystem_supervisor_t SS_CURL;            // "cURL"
extern subsystem_supervisor_t SS_CURL_HTTP;       // "HTTP", under "cURL"
extern subsystem_supervisor_t SS_CURL_HTTPS;      // "HTTPS", under "cURL"
extern subsystem_supervisor_t SS_CURL_FTP;        // "FTP", under "cURL"
extern subsystem_supervisor_t SS_CURL_FTPS;       // "FTPS", under "cURL"
extern subsystem_supervisor_t SS_CURL_SFTP;       // "SFTP", under "cURL"
extern subsystem_supervisor_t SS_CURL_SCP;        // "SCP", under "cURL"
extern subsystem_supervisor_t SS_CURL_FILE;       // "FILE", under "cURL"
extern subsystem_supervisor_t SS_CURL_SMB;        // "SMB", under "cURL"
extern subsystem_supervisor_t SS_CURL_SMBS;       // "SMBS", under "cURL"
extern subsystem_supervisor_t SS_CURL_EMAIL;      // "EMAIL", under "cURL"
extern subsystem_supervisor_t SS_SSL;             // "SSL"
extern subsystem_supervisor_t SS_WOL;             // "WakeOnLAN"
extern subsystem_supervisor_t SS_THRPool;         // "ThreadPool"
extern subsystem_supervisor_t SS_TRDEBUG;         // "Transport/Debug"
extern subsystem_supervisor_t SS_REQDEBUG;        // "Request/Debug"
extern subsystem_supervisor_t SS_BUFDEBUG;        // "Buffer/Debug"
extern subsystem_supervisor_t SS_NETLRTRANSFORM;  // "Transformation"
extern subsystem_supervisor_t SS_NETLRTRANSPORT;  // "Transport"
extern subsystem_supervisor_t SS_NGHTTP2;         // "NGHTTP2"

}  // namespace runtime::logging
