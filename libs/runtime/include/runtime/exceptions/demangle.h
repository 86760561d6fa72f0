// Readable names of types from their run-time type information.
#pragma once

#include <typeinfo>

namespace runtime {

class demangle_t {
 public:
  const char* name = nullptr;  // the readable name, null when there is none
  char* allocated = nullptr;   // C-heap buffer owned by the holder, or null

  demangle_t() noexcept = default;
  explicit demangle_t(const std::type_info& type) { assign(type.name()); }
  ~demangle_t();
  demangle_t(const demangle_t& other) { assign(other); }
  demangle_t(demangle_t&& other) noexcept { assign(static_cast<demangle_t&&>(other)); }
  demangle_t& operator=(const demangle_t& other) {
    if (this != &other) assign(other);
    return *this;
  }
  demangle_t& operator=(demangle_t&& other) noexcept {
    if (this != &other) assign(static_cast<demangle_t&&>(other));
    return *this;
  }

  // Sets the name from a run-time type name; null leaves the holder unchanged.
  void assign(const char* type_name);
  void assign(demangle_t&& other) noexcept;
  void assign(const demangle_t& other);
};

}  // namespace runtime
