// Started by the tests: fetches one file over HTTPS with one client after another, all in this
// one process, and writes each client's verdict on a line of its own into the output file
// ("accepted", the status and the body, or "refused"). What one client leaves in the process
// (TLS sessions) is what the next one may meet.
//
//   kst-internet-tls-clients-probe <output> <address> <path> <mode>,<CA bundle>,<revocation list> ...
#include <cstdio>
#include <exception>
#include <string>

#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "network/exceptions/kinds.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <output> <address> <path> <mode>,<ca>,<crl> ...\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  for (int i = 4; i < argc; ++i) {
    const std::string spec = argv[i];
    const std::size_t first = spec.find(',');
    const std::size_t second = first == std::string::npos ? first : spec.find(',', first + 1);
    if (second == std::string::npos) {
      std::fprintf(stderr, "bad client \"%s\"\n", argv[i]);
      std::fclose(out);
      return 2;
    }
    const std::string ca = spec.substr(first + 1, second - first - 1);
    const std::string crl = spec.substr(second + 1);
    try {
      network::http_t client({}, nullptr, 0);
      client.use_proto(network::net_proto::https);
      client.max_retry(1);
      client.ssl_mode(network::cert_mode(runtime::lstr_t(spec.substr(0, first))), ca.c_str(), crl.c_str());
      network::http_string_writer_t body;
      client.talk(body, runtime::lstr_t(argv[2]), runtime::lstr_t(argv[3]));
      std::fprintf(out, "accepted %d %s\n", client.result.code, body.data.c_str());
    } catch (const exceptions_namespace::SSL_exception::shell&) {
      std::fprintf(out, "refused\n");
    } catch (const std::exception& e) {
      std::fprintf(out, "failed %s\n", e.what());
    }
  }
  return std::fclose(out) == 0 ? 0 : 2;
}
