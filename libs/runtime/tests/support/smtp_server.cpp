#include "smtp_server.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "test_pki.h"

namespace kst_testing {

namespace {

// aiosmtpd comes with the system's python3.
std::string interpreter() { return find_program("/usr/bin/python3").empty() ? "python3" : "/usr/bin/python3"; }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string smtp_server_t::unavailable() {
  child_process_t probe({interpreter(), "-c", "import aiosmtpd"});
  return probe.wait() == 0 ? std::string() : "python3-aiosmtpd is not installed";
}

smtp_server_t::smtp_server_t(smtp_server_options_t options) {
  const std::string& d = dir_.path();
  ::mkdir((d + "/mail").c_str(), 0700);
  std::vector<std::string> argv{interpreter(), KST_TEST_SUPPORT_DIR "/smtp_server.py"};
  port_ = options.port != 0 ? options.port : free_tcp_port();
  argv.push_back(std::to_string(port_));
  argv.push_back(d + "/mail");
  if (options.smtps || options.starttls) {
    if (options.certificate.empty()) {
      cert_request_t request;
      request.common_name = "localhost";
      request.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
      const key_pair_t pair = test_ca_t::self_signed(request);
      options.certificate = pair.certificate;
      options.key = pair.key;
    }
    certificate_ = options.certificate;
    write_file(d + "/server.crt", options.certificate);
    write_file(d + "/server.key", options.key, 0600);
    argv.insert(argv.end(), {options.smtps ? "--smtps" : "--starttls", d + "/server.crt", d + "/server.key"});
  }
  if (!options.user.empty()) argv.insert(argv.end(), {"--auth", options.user + ":" + options.password});
  child_process_t::options_t run;
  run.output_file = d + "/output.log";
  process_ = child_process_t(argv, run);
  if (!process_.wait_for_tcp(port_)) {
    process_.stop();
    std::string log;
    try {
      log = read_file(d + "/output.log");
    } catch (const std::exception&) {
    }
    throw std::runtime_error("the SMTP server did not start: " + log);
  }
}

smtp_server_t::~smtp_server_t() { process_.stop(); }

std::vector<smtp_message_t> smtp_server_t::messages() const {
  std::vector<smtp_message_t> out;
  for (int n = 1;; ++n) {
    const std::string base = dir_.path() + "/mail/message-" + std::to_string(n);
    if (!exists(base + ".eml")) break;
    smtp_message_t message;
    std::istringstream envelope(read_file(base + ".env"));
    for (std::string line; std::getline(envelope, line);) {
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
