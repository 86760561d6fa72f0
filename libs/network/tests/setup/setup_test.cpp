/*
 * Checks the network library's start-up state. A child process runs the load probe, which reports
 * which debug switches were read from the environment. In-process tests check the signature string
 * and the logging subsystems' identifiers, names and parent chains, and static assertions check
 * the base classes of the exception kinds. The probe helper clears the switches from this process,
 * runs the child and parses its output before any switch is compared.
 */
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "network/exceptions/kinds.h"
#include "network/setup/signature.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/subsystem.h"
#include "temp_dir.h"

namespace {

// The fifteen switches the probe reports. The switch test sets each of them and expects a line for
// each in the probe's output.
const char* const k_switches[] = {
    "KSTCSD_NETWORK_PTIMER_DEBUG",  "KSTCSD_NETWORK_STIMER_DEBUG",
    "KSTCSD_NETWORK_TLS_DEBUG",     "KSTCSD_NETWORK_REQUEST_DEBUG",    "KSTCSD_TRANSPORT_LAYER_DEBUG",
    "KSTCSD_ZFILTER_DEBUG",         "KSTCSD_STREAM_BUFFER_DEBUG",      "KSTCSD_STREAM_SOCKET_DEBUG",
    "KSTCSD_STREAM_SOCKET_DEEP_DEBUG", "KSTCSD_STREAM_SOCKET_DELAY",   "KSTCSD_STREAM_ENDPOINT_WITH_PTR",
    "KSTCSD_DEBUG_DNS",             "KSTCSD_DEBUG_DNS_CACHE",          "KSTCSD_NO_REQUEST_CACHE",
    "KSTCSD_NETWORK_UDP_DEBUG",
};

// Runs the load probe with `environment` added and returns its "name=value" lines as a map.
std::map<std::string, std::string> probe(const std::vector<std::string>& environment) {
  // Clears every switch from this process's own environment, so none set outside the test is left
  // there when the probe starts.
  for (const char* name : k_switches) unsetenv(name);
  kst_testing::temp_dir_t dir("kst-net-probe");
  kst_testing::child_process_t::options_t options;
  options.environment = environment;
  // Points the variable file at a name inside the fresh temporary directory, a file that nothing
  // here creates.
  options.environment.push_back("KSTCSD_ENVVAR_FILE=" + (dir / "none.conf"));
  options.output_file = dir / "out.txt";
  kst_testing::child_process_t child({KST_NETWORK_LOAD_PROBE}, options);
  EXPECT_EQ(child.wait(), 0);
  std::map<std::string, std::string> values;
  const std::string out = kst_testing::read_file(options.output_file);
  // Splits the output on newlines, including a last line without one, and keeps only lines holding
  // '='. For example, output "A=1", newline, "B=0" gives A mapped to 1 and B to 0. A repeated name
  // keeps its last value.
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return values;
}

TEST(NetworkSetup, SwitchesAreOnWhateverTheirValue) {
  const auto off = probe({});
  std::vector<std::string> environment;
  const char* values[] = {"0", "no", "", "1"};
  std::size_t i = 0;
  // Values cycle through "0", "no", an empty one and "1" by position, so KSTCSD_NO_REQUEST_CACHE
  // at index 13 gets "no". The test still expects every switch to read as on, whatever its value.
  for (const char* name : k_switches) environment.push_back(std::string(name) + "=" + values[i++ % 4]);
  const auto on = probe(environment);
  for (const char* name : k_switches) {
    // The request cache flag is the negation of its switch.
    const bool negated = std::string(name) == "KSTCSD_NO_REQUEST_CACHE";
    // at() throws if the probe printed no line for a switch, and that fails the test as well.
    EXPECT_EQ(off.at(name), negated ? "1" : "0") << name;
    EXPECT_EQ(on.at(name), negated ? "0" : "1") << name;
  }
}

TEST(NetworkSetup, Banner) {
  EXPECT_STREQ(network_signature(),
               "Kestrel Portable Network Access Module Version 12.00.11.202103310 (master, Windows NT/x86)");
  // EXPECT_EQ on two const char* compares the pointers, so both calls must return the same buffer,
  // not merely equal text.
  EXPECT_EQ(network_signature(), network_signature());
}

// The 30 subsystems follow the runtime's in one run of identifiers, each under its parent.
TEST(NetworkSetup, LoggingSubsystemsInTheirOrder) {
  namespace l = runtime::logging;
  const struct {
    const l::subsystem_supervisor_t& subsystem;
    const char* name;
    const char* ancestors;
  } rows[] = {
      {l::SS_NETWORK, "Network", "all"},
      {l::SS_DNS, "DNS", "Network -> all"},
      {l::SS_TMRDEBUG, "Timer/Debug", "Network -> all"},
      {l::SS_WiFi, "WiFi", "Network -> all"},
      {l::SS_SOCKET, "Socket", "Network -> all"},
      {l::SS_SOCKSERV, "Socket/Server", "Socket -> Network -> all"},
      {l::SS_SOCKCLI, "Socket/Client", "Socket -> Network -> all"},
      {l::SS_DISCOVERY, "Discovery", "Network -> all"},
      {l::SS_DISCOSERV, "Discovery/Server", "Discovery -> Network -> all"},
      {l::SS_DISCOEXPL, "Discovery/Explorer", "Discovery -> Network -> all"},
      {l::SS_CURL, "cURL", "Network -> all"},
      {l::SS_CURL_HTTP, "HTTP", "cURL -> Network -> all"},
      {l::SS_CURL_HTTPS, "HTTPS", "cURL -> Network -> all"},
      {l::SS_CURL_FTP, "FTP", "cURL -> Network -> all"},
      {l::SS_CURL_FTPS, "FTPS", "cURL -> Network -> all"},
      {l::SS_CURL_SFTP, "SFTP", "cURL -> Network -> all"},
      {l::SS_CURL_SCP, "SCP", "cURL -> Network -> all"},
      {l::SS_CURL_FILE, "FILE", "cURL -> Network -> all"},
      {l::SS_CURL_SMB, "SMB", "cURL -> Network -> all"},
      {l::SS_CURL_SMBS, "SMBS", "cURL -> Network -> all"},
      {l::SS_CURL_EMAIL, "EMAIL", "cURL -> Network -> all"},
      {l::SS_SSL, "SSL", "Network -> all"},
      {l::SS_WOL, "WakeOnLAN", "Network -> all"},
      {l::SS_THRPool, "ThreadPool", "Network -> all"},
      {l::SS_TRDEBUG, "Transport/Debug", "Network -> all"},
      {l::SS_REQDEBUG, "Request/Debug", "Network -> all"},
      {l::SS_BUFDEBUG, "Buffer/Debug", "Network -> all"},
      {l::SS_NETLRTRANSFORM, "Transformation", "Network -> all"},
      {l::SS_NETLRTRANSPORT, "Transport", "Network -> all"},
      {l::SS_NGHTTP2, "NGHTTP2", "Network -> all"},
  };
  std::map<l::subsystem_t, std::string> ancestors;
  // Collects each subsystem's parent chain by id. A subsystem the listing skips gets an empty
  // string from operator[] below and fails its row.
  l::utils::show_subsys([&](l::subsystem_t id, const runtime::lstr_t&, const runtime::lstr_t& up) {
    ancestors[id] = up.to_string();
  });
  const l::subsystem_t first = l::SS_NETWORK;
  // The network block starts right after the runtime's last subsystem. Each row must then take the
  // next identifier, so the order of the rows is the order of the identifiers.
  EXPECT_EQ(first, l::SS_ENVIRON + 1);
  l::subsystem_t expected = first;
  for (const auto& row : rows) {
    EXPECT_EQ(row.subsystem.id, expected++) << row.name;
    EXPECT_EQ(l::utils::subsystem(row.subsystem), row.name);
    EXPECT_EQ(ancestors[row.subsystem], row.ancestors) << row.name;
  }
}

// The kinds sit where callers catch them.
template <class Kind, class... Ancestors>
constexpr bool under = (std::is_base_of_v<typename Ancestors::shell, typename Kind::shell> && ...);

namespace ns = exceptions_namespace;
// Each assertion folds is_base_of over the listed kinds' shell types, so every ancestor named must
// be a base of the kind's shell.
static_assert(under<ns::ip_network_format_exception, ns::ip_format_exception, ns::net_address_format_exception,
                    ns::parse_exception>);
static_assert(under<ns::spec_parse_error, ns::net_address_format_exception, ns::parse_exception>);
static_assert(under<ns::no_usable_endpoints, ns::net_address_format_exception>);
static_assert(under<ns::dns_timeout_exception, ns::dns_exception, ns::network_exception, ns::io_error_exception,
                    ns::api_exception>);
static_assert(under<ns::empty_answer_exception, ns::dns_exception>);
static_assert(under<ns::sysselect_exception, ns::dns_exception>);
static_assert(under<ns::host_not_found_exception, ns::network_exception>);
static_assert(under<ns::socket_listen_exception, ns::socket_exception, ns::network_exception>);
static_assert(under<ns::SSL_invalid_certificate_exception, ns::SSL_exception, ns::http_exception,
                    ns::network_exception>);
// Host-not-found sits under network_exception but outside the DNS kinds, so a catch of
// dns_exception does not take it.
static_assert(!std::is_base_of_v<ns::dns_exception::shell, ns::host_not_found_exception::shell>);

}  // namespace
