// What the switch kinds and the parser share: the thrown error and the quoting rule.
#pragma once

#include <string>

#include "runtime/cmdline/switch.h"
#include "runtime/text/lstr.h"

namespace runtime::cmdline::locals {

class error : public runtime::cmdline::error {
 public:
  error(std::string message, std::string argument);
  // Built on first use and kept; "nested error" when building it fails.
  const char* what() const noexcept override;

 private:
  std::string message_;
  std::string argument_;
  mutable std::string text_;
};

[[noreturn]] void raise(std::string message, const runtime::lstr_t& argument);

// A text holding white space or a double quote goes between double quotes, with a backslash
// before each double quote inside; any other text, an empty one too, stays as it is.
void append_quoted(std::string& out, const runtime::lstr_t& text);

}  // namespace runtime::cmdline::locals
