/*
 * demangle_t holds a readable type name: either a demangler result it owns through `allocated`, or
 * a pointer into the caller's string.
 */
#include "runtime/exceptions/demangle.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace runtime {

demangle_t::~demangle_t() { std::free(allocated); }

void demangle_t::assign(const char* type_name) {
  // A null name keeps the previous one.
  if (type_name == nullptr) return;
  std::free(allocated);
  allocated = nullptr;
  name = nullptr;
  int status = 0;
  char* readable = abi::__cxa_demangle(type_name, nullptr, nullptr, &status);
  if (status == 0 && readable != nullptr) {
    allocated = readable;
    name = readable;
    return;
  }
  // free of null does nothing, so this also covers any buffer returned with a failing status.
  std::free(readable);
  // Not a mangled name: use it as it stands, without a "struct " or "class " prefix.
  if (std::strncmp(type_name, "struct ", 7) == 0) type_name += 7;
  else if (std::strncmp(type_name, "class ", 6) == 0) type_name += 6;
  name = type_name;
}

// Takes over other's buffer without copying, and other is left empty so that its destructor frees
// nothing.
void demangle_t::assign(demangle_t&& other) noexcept {
  std::free(allocated);
  name = other.name;
  allocated = other.allocated;
  other.name = nullptr;
  other.allocated = nullptr;
}

void demangle_t::assign(const demangle_t& other) {
  std::free(allocated);
  allocated = nullptr;
  if (other.allocated != nullptr) {
    // An owned name is duplicated so that each object frees its own copy, while a borrowed pointer
    // is simply shared.
    allocated = strdup(other.allocated);
    name = allocated;
  } else {
    name = other.name;
  }
}

}  // namespace runtime
