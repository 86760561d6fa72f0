/*
 * Starts smtp_server.py under python3 with a mail directory, optional TLS files and credentials,
 * and takes the port from the server's own output. messages() reads back what the server stored, a
 * .eml file with the data and a .env file with the envelope per message, numbered from 1.
 */
#include "smtp_server.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "local_peer.h"
#include "test_pki.h"

namespace kst_testing {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string smtp_server_t::unavailable() {
  // The probe exits with 0 only when python3 can import aiosmtpd.
  child_process_t probe({k_python, "-c", "import aiosmtpd"});
  return probe.wait() == 0 ? std::string() : "python3-aiosmtpd is not installed";
}

smtp_server_t::smtp_server_t(smtp_server_options_t options) {
  const std::string& d = dir_.path();
  ::mkdir((d + "/mail").c_str(), 0700);
  std::vector<std::string> argv{k_python, KST_TEST_SUPPORT_DIR "/smtp_server.py"};
  argv.push_back(std::to_string(options.port));
  argv.push_back(d + "/mail");
  // Certificate files are written for either TLS mode; when both flags are set, --smtps is passed.
  if (options.smtps || options.starttls) {
    write_server_files(d, options.certificate, options.key);
    certificate_ = read_file(d + "/server.crt");
    argv.insert(argv.end(), {options.smtps ? "--smtps" : "--starttls", d + "/server.crt", d + "/server.key"});
  }
  if (!options.user.empty()) argv.insert(argv.end(), {"--auth", options.user + ":" + options.password});
  if (options.ipv6) argv.emplace_back("--ipv6");
  child_process_t::options_t how;
  how.output_file = d + "/output.log";
  process_ = child_process_t(argv, how);
  // The port is read from the server's output, so a port of 0 still yields the real one.
  port_ = wait_for_port_line("the SMTP server", process_, how.output_file);
}

smtp_server_t::~smtp_server_t() { process_.stop(); }

std::vector<smtp_message_t> smtp_server_t::messages() const {
  std::vector<smtp_message_t> out;
  // Messages are read in number order until the first missing .eml; with message-1 and message-2
  // present and message-3 absent, two are returned.
  for (int n = 1;; ++n) {
    const std::string base = dir_.path() + "/mail/message-" + std::to_string(n);
    if (!exists(base + ".eml")) break;
    smtp_message_t message;
    std::istringstream envelope(read_file(base + ".env"));
    for (std::string line; std::getline(envelope, line);) {
      // The envelope holds one FROM line, one TO line per recipient and an AUTH line when a login
      // took place.
      if (line.rfind("FROM ", 0) == 0) message.from = line.substr(5);
      else if (line.rfind("TO ", 0) == 0) message.to.push_back(line.substr(3));
      else if (line.rfind("AUTH ", 0) == 0) message.login = line.substr(5);
    }
    message.data = read_file(base + ".eml");
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace kst_testing
