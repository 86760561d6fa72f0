// Helpers of the runtime's fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/exceptions/exception.h"
#include "runtime/text/lstr.h"

namespace kst_fuzz {

// What a reader raises for bad input; anything else that leaves it is a finding.
using library_error = ::exceptions::impl::exception::shell;

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline runtime::lstr_t view(const std::uint8_t* data, std::size_t size) {
  return runtime::lstr_t(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
}

}  // namespace kst_fuzz
