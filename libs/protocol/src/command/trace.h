// The trace form of a command line whose words after the name hold secrets.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace network::proto {

// "<name> (<n> words hidden)" for a header (the line without its sequence number and CR LF).
inline std::string hidden_form(runtime::lstr_t header) {
  header = header.trim();
  const runtime::lstr_t name = header.word(' ', false);
  unsigned words = 0;
  for (;;) {
    runtime::lstr_t::drop(header, ' ');
    if (header.length == 0) break;
    header.word(' ', false);
    ++words;
  }
  return name.to_string() + " (" + std::to_string(words) + " words hidden)";
}

}  // namespace network::proto
