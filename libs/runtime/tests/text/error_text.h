// The message of the error of kind Kind that `f` raises, or "(no error)".
#pragma once

#include <string>

template <class Kind, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const typename Kind::shell& e) {
    return e.what();
  }
  return "(no error)";
}
