/*
 * Serialises the test's script into a text file, starts scripted_http_server.py with the paths of
 * a port file, the script and a request log, and waits until the port file appears before reading
 * the port. The script text is a run of answer blocks separated by "%%" lines, each starting with
 * a PATH line. requests() re-reads the request log on every call and rebuilds the list from its
 * REQUEST, HEADER and BODY lines.
 */
#include "scripted_http_server.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include "local_peer.h"

namespace kst_testing {

namespace {

// Escapes line breaks so a body fits on one BODY line; "a\nb" becomes the four characters a,
// backslash, n, b.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string script_text(const scripted_http_server_t::script_t& script) {
  std::string text;
  for (const auto& [path, answers] : script) {
    for (const scripted_answer_t& a : answers) {
      // std::map walks the paths in sorted order, while the answers of one path keep their given
      // order.
      if (!text.empty()) text += "\n%%\n";
      text += "PATH " + path + "\n";
      // For example, status 503 with no text gives "STATUS 503", and status 404 with "Gone" gives
      // "STATUS 404 Gone".
      text += "STATUS " + std::to_string(a.status) + (a.status_text.empty() ? "" : " " + a.status_text) + "\n";
      for (const auto& [name, value] : a.headers) text += "HEADER " + name + ": " + value + "\n";
      // Fields left at their defaults (empty body, repeat 1, stall_after -1, no auth) produce no
      // line.
      if (!a.body.empty()) text += "BODY " + one_line(a.body) + "\n";
      if (a.repeat != 1) text += "REPEAT " + std::to_string(a.repeat) + "\n";
      if (a.endless) text += "ENDLESS\n";
      if (a.stall_after >= 0) text += "STALL " + std::to_string(a.stall_after) + " " + std::to_string(a.stall_seconds) + "\n";
      if (!a.basic_auth.empty()) text += "AUTH " + a.basic_auth + "\n";
      if (a.no_length) text += "NOLENGTH\n";
    }
  }
  return text + "\n";
}

}  // namespace

// Compares names without regard to case and returns the first match.
std::string scripted_request_t::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool scripted_request_t::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

scripted_http_server_t::scripted_http_server_t(const script_t& script) {
  write_file(dir_ / "script", script_text(script));
  child_process_t::options_t options;
  options.output_file = dir_ / "output.log";
  const std::string port_file = dir_ / "port";
  process_ = child_process_t({k_python, KST_TEST_SUPPORT_DIR "/scripted_http_server.py", port_file, dir_ / "script",
                              dir_ / "requests.log"},
                             options);
  // The script writes the port file once it takes connections.
  if (!process_.wait_for_file(port_file)) {
    throw std::runtime_error(start_failure("the scripted HTTP server", process_, dir_ / "output.log"));
  }
  // std::stoul throws when the port file does not start with a number.
  port_ = static_cast<unsigned short>(std::stoul(read_file(port_file)));
}

scripted_http_server_t::~scripted_http_server_t() { process_.stop(); }

std::string scripted_http_server_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<scripted_request_t> scripted_http_server_t::requests() const {
  std::vector<scripted_request_t> out;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) {
    // Each REQUEST line opens a new record. HEADER and BODY lines attach to the latest record, and
    // those before any REQUEST are skipped.
    if (line.rfind("REQUEST ", 0) == 0) {
      scripted_request_t r;
      std::istringstream words(line.substr(8));
      words >> r.method >> r.path >> r.version;
      out.push_back(r);
    } else if (line.rfind("HEADER ", 0) == 0 && !out.empty()) {
      // "HEADER Range: bytes=0-9" gives the name "Range" and the value "bytes=0-9". Without ": ",
      // the rest of the line becomes the name and the value is empty.
      const std::size_t colon = line.find(": ", 7);
      out.back().headers.emplace_back(line.substr(7, colon - 7),
                                      colon == std::string::npos ? std::string() : line.substr(colon + 2));
    } else if (line.rfind("BODY ", 0) == 0 && !out.empty()) {
      out.back().body_length = std::stoul(line.substr(5));
    }
  }
  return out;
}

}  // namespace kst_testing
