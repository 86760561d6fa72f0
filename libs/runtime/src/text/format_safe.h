// A text with every "%" doubled, so that it can stand inside a printf format.
#pragma once

#include <string>

namespace runtime::text_detail {

inline std::string format_safe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace runtime::text_detail
