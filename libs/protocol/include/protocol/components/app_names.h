// Display names of the suite's components, by their numeric component id.
#pragma once

#include <cstdint>

namespace kestrel32 {

struct kst_app_name_t {
  std::uint32_t id;
  const char* name;
};

// One row per known component id, each id once.
extern const kst_app_name_t kst_app_names_array[];
extern const std::uint32_t kst_app_names_len;  // 107

// The display name of a component; "Anti-Virus Kestrel" for an id without a row.
const char* component_name(unsigned id);

}  // namespace kestrel32
