// The outcome that every callback of the SSH client receives: an empty message is success,
// any other text says what failed.
//
// Every message is normalised: trailing line ends and full stops go and the first letter is
// made small, so that "Connection refused.\r\n" reads "connection refused". A text that would
// normalise to nothing reads "unknown error", never as success.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace network::ssh {

struct error {
  std::string message;

  error() = default;  // success
  explicit error(std::string&& text);
  // The text of the code's category for its value.
  explicit error(const std::error_code& code);
  // The C library's text of an errno value followed by " (errno=N)"; "no errors detected" for 0.
  explicit error(int value);
};

// The callback of connect and disconnect, shared by every step of one attempt.
using sh_connect_handler = std::shared_ptr<std::function<void(const error&)>>;

// Calls the callback that the handle holds, at most once: the function is taken out of the
// handle before the call. An empty handle or function is not called.
void eval(sh_connect_handler& handler, const error& e);
// Calls the function when it is not empty.
void eval(std::function<void(const error&)>& handler, const error& e);

}  // namespace network::ssh
