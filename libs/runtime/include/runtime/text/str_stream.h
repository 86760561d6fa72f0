// String building with <<: each operator appends its right-hand side to a std::string and
// returns the string, so that
//   using namespace runtime::str::stream;
//   msg << "read " << count << " bytes from " << name;
// builds a message without a stream object. The appends are done out of line.
#pragma once

#include <string>
#include <type_traits>

#include "runtime/text/lstr.h"
#include "runtime/text/number.h"

namespace runtime::str::stream {

namespace internal {
void append(std::string& out, char c);
void append(std::string& out, const char* text);  // NUL-terminated; nothing for a null pointer
void append(std::string& out, const char* data, unsigned length);
void pop_back(std::string& out);  // `out` must not be empty
void reserve(std::string& out, unsigned capacity);
void resize(std::string& out, unsigned size);  // new bytes are NUL
}  // namespace internal

inline std::string& operator<<(std::string& out, char c) {
  internal::append(out, c);
  return out;
}

inline std::string& operator<<(std::string& out, const char* text) {
  internal::append(out, text);
  return out;
}

inline std::string& operator<<(std::string& out, const std::string& text) {
  internal::append(out, text.data(), static_cast<unsigned>(text.size()));
  return out;
}

inline std::string& operator<<(std::string& out, const lstr_t& text) {
  internal::append(out, text.data, text.length);
  return out;
}

// Numbers in decimal (floating values as add_number_to_string writes them).
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline std::string& operator<<(std::string& out, T value) {
  add_number_to_string(value, out);
  return out;
}

}  // namespace runtime::str::stream
