// Helpers of the command-line tests: running a parse from a list of arguments and catching
// the error text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/cmdline/parser.h"

namespace cmdline_test {

inline runtime::cmdline::file_names parse(const runtime::cmdline::parser& p, std::vector<std::string> args) {
  std::vector<const char*> argv{"prog"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return p.parse(static_cast<int>(argv.size()), argv.data());
}

// The text of the runtime::cmdline::error that `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const runtime::cmdline::error& e) {
    return e.what();
  }
  return "no error";
}

inline std::vector<std::string> parsed_texts(const runtime::cmdline::parser& p) {
  std::vector<std::string> out;
  p.store_parsed_switches(out);
  return out;
}

inline std::vector<std::string> names(const runtime::cmdline::file_names& f) { return {f.begin(), f.end()}; }

}  // namespace cmdline_test
