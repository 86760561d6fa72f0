/*
 * Builds the parser's error text lazily and quotes argument texts that hold blanks or double
 * quotes.
 */
#include "cmdline/locals.h"

#include <string_view>
#include <utility>

namespace runtime::cmdline::locals {

error::error(std::string message, std::string argument)
    : message_(std::move(message)), argument_(std::move(argument)) {}

const char* error::what() const noexcept {
  if (!text_.empty()) return text_.c_str();
  // Building the text can throw bad_alloc, which must not escape a noexcept what(), so the fixed
  // text is returned then.
  try {
    std::string text = "error \"" + message_ + "\" detected";
    if (!argument_.empty()) text += " while parsing string \"" + argument_ + "\"";
    text_ = std::move(text);
    return text_.c_str();
  } catch (...) {
    return "nested error";
  }
}

void raise(std::string message, const runtime::lstr_t& argument) {
  throw error(std::move(message), argument.to_string());
}

void append_quoted(std::string& out, const runtime::lstr_t& text) {
  const std::string_view view(text.data, text.length);
  if (view.find_first_of(" \t\r\n\f\v\"") == std::string_view::npos) {
    out += view;
    return;
  }
  out += '"';
  // Example: say "hi" is written as "say \"hi\"".
  for (const char c : view) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace runtime::cmdline::locals
