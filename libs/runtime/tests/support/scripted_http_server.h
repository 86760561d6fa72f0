// A python3 HTTP server whose answers the test chooses (scripted_http_server.py beside this
// file): redirect chains, error answers, endless and stalling bodies, Basic authentication.
// It records every request, so tests see the request lines and header lines in their order.
//
//   kst_testing::scripted_http_server_t server({
//       {"/f", {{.status = 503}, {.body = "data"}}},   // 503 first, then 200 with a body
//   });
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct scripted_answer_t {
  int status = 200;
  std::string status_text;                                   // empty: the standard text
  std::vector<std::pair<std::string, std::string>> headers;  // in order; values may be empty; "{port}" in
                                                             // a value stands for the server's port
  std::string body;                                          // one line of text
  int repeat = 1;                                            // the body repeated so many times
  bool endless = false;                                      // the body never ends
  int stall_after = -1;                                      // body bytes before the server goes silent...
  double stall_seconds = 0;                                  // ...for so long
  std::string basic_auth;                                    // "user:password"; other requests get 401
  bool no_length = false;                                    // no Content-Length, the connection closes
};

struct scripted_request_t {
  std::string method;
  std::string path;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::size_t body_length = 0;

  // The first value of a header (name in any case); empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class scripted_http_server_t {
 public:
  // Answers by request path (with its query); "*" serves every other path. The answers of a
  // path are given in turn, the last one again and again; a path without answers gets 404.
  using script_t = std::map<std::string, std::vector<scripted_answer_t>>;

  // Throws std::runtime_error when python3 is missing or the server does not start.
  explicit scripted_http_server_t(const script_t& script);
  ~scripted_http_server_t();
  scripted_http_server_t(const scripted_http_server_t&) = delete;
  scripted_http_server_t& operator=(const scripted_http_server_t&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // Every request received so far, in order.
  std::vector<scripted_request_t> requests() const;

 private:
  temp_dir_t dir_{"kst-scripted-http"};
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing
