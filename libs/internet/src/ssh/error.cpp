/*
 * Turns the SSH client's failures into short texts and calls completion handlers. normalise trims
 * trailing newlines, carriage returns and full stops and lowercases the first letter. An error is
 * built from a text, an error_code or an errno value, and each ends up normalised. The code
 * helpers give fixed errno values in the system category. eval runs a shared handler at most once.
 */
#include "internet/ssh/error.h"

#include <cerrno>
#include <utility>

#include "module/traces.h"
#include "runtime/text/format.h"
#include "runtime/text/lstr.h"
#include "ssh/impl.h"

namespace network::ssh {

namespace {

// Normalises the text; a text that normalising empties says that something failed.
std::string normalised(std::string&& text) {
  // A non-empty text such as "." that trims to nothing becomes "unknown error". An empty input
  // stays empty.
  const bool failure = !text.empty();
  normalise(text);
  if (failure && text.empty()) text = "unknown error";
  return std::move(text);
}

}  // namespace

void normalise(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (!text.empty()) text.front() = runtime::lstr_t::lc(text.front());
}

std::error_code timeout_code() noexcept { return {ETIMEDOUT, std::system_category()}; }
std::error_code cancelled_code() noexcept { return {ECONNABORTED, std::system_category()}; }
std::error_code no_direction_code() noexcept { return {EINVAL, std::system_category()}; }
std::error_code pending_code() noexcept { return {EFAULT, std::system_category()}; }

std::string describe(const std::error_code& code) {
  std::string text = code.message();
  normalise(text);
  return text;
}

error::error(std::string&& text) : message(normalised(std::move(text))) {}

error::error(const std::error_code& code) : message(normalised(code.message())) {}

error::error(int value) {
  // The saver puts the thread's own error back when it goes.
  runtime::error_saver_t saver;
  // The given value is swapped into the saver so that get_std_error formats it rather than the
  // thread's current error.
  const int own = saver.std_error;
  saver.std_error = value;
  message = normalised(get_std_error(saver));
  saver.std_error = own;
}

void eval(sh_connect_handler& handler, const error& e) {
  detail::ssh_trace("ssh::eval phandler=%p", static_cast<void*>(handler.get()));
  if (!handler) return;
  detail::ssh_trace("ssh::eval fhandler=%p", static_cast<void*>(handler.get()));
  // The function is moved out and cleared before the call. A second eval, even one made from
  // inside the handler, then finds it empty, so the handler runs once.
  std::function<void(const error&)> call = std::move(*handler);
  *handler = nullptr;
  if (call) call(e);
}

void eval(std::function<void(const error&)>& handler, const error& e) {
  detail::ssh_trace("ssh::eval fhandler=%p", static_cast<void*>(&handler));
  // Unlike the shared form, this form does not clear the handler, so it can run again.
  if (handler) handler(e);
}

}  // namespace network::ssh
