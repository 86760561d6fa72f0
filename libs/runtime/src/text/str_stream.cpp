/*
 * Thin std::string operations for the stream helpers. A null text or a zero length appends
 * nothing, and resize pads new room with NUL characters.
 */
#include "runtime/text/str_stream.h"

namespace runtime::str::stream::internal {

void append(std::string& out, char c) { out.push_back(c); }

void append(std::string& out, const char* text) {
  if (text != nullptr) out.append(text);
}

void append(std::string& out, const char* data, unsigned length) {
  if (length != 0) out.append(data, length);
}

// The caller must make sure out is not empty.
void pop_back(std::string& out) { out.pop_back(); }

void reserve(std::string& out, unsigned capacity) { out.reserve(capacity); }

void resize(std::string& out, unsigned size) { out.resize(size, '\0'); }

}  // namespace runtime::str::stream::internal
