// The scanner of value lists shared by the INI reader and the flat configuration format:
// commas and white space separate values, double quotes group (no escape character).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"

namespace ini::detail {

// White space as the C library's isspace sees it in the default locale.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls emit(std::string&&) for every value the text ends, in order: bare values (never
// empty), quoted values (possibly empty), and the value pending at the end of the text.
template <class Emit>
void scan_values(const runtime::lstr_t& text, Emit&& emit) {
  enum { between, bare, quoted } state = between;
  std::string value;
  auto end_value = [&] {
    emit(std::move(value));
    value.clear();
    state = between;
  };
  for (std::uint32_t i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    switch (state) {
      case between:
        if (c == '"') {
          state = quoted;
        } else if (c != ',' && !is_space(c)) {
          value.push_back(c);
          state = bare;
        }
        break;
      case bare:
        if (c == ',' || is_space(c))
          end_value();
        else
          value.push_back(c);
        break;
      case quoted:
        if (c == '"')
          end_value();
        else
          value.push_back(c);
        break;
    }
  }
  if (state != between) end_value();
}

}  // namespace ini::detail
