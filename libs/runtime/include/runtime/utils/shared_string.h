// Shared handles of strings: copies share one string, a move takes it over.
#pragma once

#include <memory>
#include <string>

namespace runtime {

using sh_string_t = std::shared_ptr<const std::string>;

}  // namespace runtime
