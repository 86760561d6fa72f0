// Shared ownership of a byte array allocated as an array and freed by its last owner; its
// pointer is the first byte.
#pragma once

#include <memory>

namespace runtime {

using shared_char_array = std::shared_ptr<char[]>;

}  // namespace runtime
